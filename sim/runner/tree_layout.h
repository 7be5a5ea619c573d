// The directories of a fixture tree T. The sandbox binds each of them from T
// over the same path of the simulated appliance ("tmp" becomes /tmp, ...).
// Shared by the runner and by the test support library, which builds T for
// host-side system tests.
#pragma once

#include <array>
#include <string_view>

namespace hrxsim {

// Made with their parents (mkdir -p).
inline constexpr std::array<std::string_view, 7> kTreeDirs = {
    "tmp", "etc.defaults", "var/log", "var/packages", "volume1", "usr/vorn/etc", "run/sim",
};

// The tree directories that the sandbox binds, with the path they get inside.
struct TreeBind {
    std::string_view inTree;
    std::string_view inSandbox;
};
inline constexpr std::array<TreeBind, 7> kTreeBinds = {{
    {"tmp", "/tmp"},
    {"etc.defaults", "/etc.defaults"},
    {"var/log", "/var/log"},
    {"var/packages", "/var/packages"},
    {"volume1", "/volume1"},
    {"usr/vorn/etc", "/usr/vorn/etc"},
    {"run", "/run"},
}};

// Files the runner keeps in T/run/sim (so /run/sim inside the sandbox).
inline constexpr std::string_view kSimDir = "run/sim";
inline constexpr std::string_view kSyslogSocket = "log.sock"; // bound at /dev/log
inline constexpr std::string_view kSyslogFile = "syslog";     // one line per message
inline constexpr std::string_view kSyslogSyncFile = "syslog.sync";
// A datagram that starts with this marker is not a log message: the runner
// appends the rest of it (a token) as a line to kSyslogSyncFile after every
// message received before it has been written.
inline constexpr std::string_view kSyslogSyncMarker = "\x01hrx-sandbox-sync ";

} // namespace hrxsim
