// Helpers for the tests. Unit tests run inside the simulated appliance (each
// test case in its own sandbox, see sim/runner); system tests run on the host
// and start the sandbox themselves with hrxtest::Sandbox.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <syslog.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hrxtest {

// ---- Inside the sandbox -------------------------------------------------

// True when running under hrx-sandbox (it sets HRX_SANDBOX=1).
bool InSandbox();

struct SyslogEntry {
    int priority;     // facility | severity as sent; LOG_PRI(priority) is the severity
    std::string text; // the message after the "time tag[pid]: " header
};

// Every message that reached /dev/log so far, oldest first, including all that
// this process sent before the call. Empty outside the sandbox.
std::vector<SyslogEntry> Syslog();
// Just the texts of Syslog().
std::vector<std::string> SyslogTexts();
// Polls until a message whose text contains needle has arrived (true), or
// timeoutMs has passed (false). Meant for messages from other processes; the
// default is only a guard against a hang, long enough for a loaded machine.
bool SyslogWaitFor(const std::string &needle, int timeoutMs = 60000);
// Messages carry the line of the statement that logged them, which moves
// with every edit: this is text after "<head><digits>", head being e.g.
// "file.cpp:" or "Fn(", when text starts so with at least one digit; else
// nothing. The result points into text.
std::optional<std::string_view> AfterLineNumber(std::string_view text, std::string_view head);
// True when text is the updater's failure line of a program, exactly:
// "<file>:<n> <name>(<n>): failed to execute cmd=[<cmd>], ret = <ret>".
bool IsRunFailure(std::string_view text, std::string_view file, std::string_view name,
                  std::string_view cmd, int ret);

// Matching messages. Severity is LOG_PRI of the priority (LOG_ERR, ...), or
// kAnySeverity; entries are Syslog() unless a test passes others (a system
// test's RunResult::syslog).
inline constexpr int kAnySeverity = -1;
// The texts at severity, oldest first.
std::vector<std::string> TextsAt(int severity, const std::vector<SyslogEntry> &entries = Syslog());
// Of the texts at severity that begin with head and a line number, what
// follows the number (AfterLineNumber), oldest first.
std::vector<std::string> TextsAfterLineNumber(int severity, std::string_view head,
                                              const std::vector<SyslogEntry> &entries = Syslog());
// True when a message at severity is head, a line number, then exactly tail,
// for any number: LoggedAfterLineNumber(LOG_ERR, "file.cpp:", " text") or
// (LOG_ERR, "Fn(", "): text").
bool LoggedAfterLineNumber(int severity, std::string_view head, std::string_view tail,
                           const std::vector<SyslogEntry> &entries = Syslog());
// The three prefixes of corelib's holkc/log.h, for any line number. Each is
// true when a message at severity (LOG_ERR unless given; kAnySeverity for
// any) is exactly the shape with text:
// "file.cpp:<line> text" (HOLKC_LOG).
bool Logged(std::string_view file, std::string_view text, int severity = LOG_ERR,
            const std::vector<SyslogEntry> &entries = Syslog());
// "Func(<line>): text" (HOLKC_LOG_FN, HOLKC_LOG_FN_AS; "file.cpp(<line>): "
// of HOLKC_LOG_FN_FILE with the file's name for Func).
bool LoggedFn(std::string_view func, std::string_view text, int severity = LOG_ERR,
              const std::vector<SyslogEntry> &entries = Syslog());
// "file.cpp:<line>(Func) text" (HOLKC_LOG_AT).
bool LoggedAt(std::string_view file, std::string_view func, std::string_view text,
              int severity = LOG_ERR, const std::vector<SyslogEntry> &entries = Syslog());
// text without its leading "<head><digits> " ("file.cpp:12 "); text itself
// when it does not begin so.
std::string WithoutLineNumber(std::string_view text, std::string_view head);

// ---- Files (inside or outside) -------------------------------------------

// The whole file; "" when it cannot be read.
std::string ReadFile(const std::string &path);
// Creates or truncates path with content and mode (mode is set even when the
// file existed). Fails the current test when it cannot.
void WriteFile(const std::string &path, const std::string &content, mode_t mode = 0644);
// A new empty directory under /tmp (the sandbox's private /tmp).
std::string MakeTempDir();
bool Exists(const std::string &path);
// Removes path and everything below it (not crossing mount points).
void RemoveAll(const std::string &path);

// Runs fn with the descriptor limit set just above the lowest free
// descriptor, so that one more can be opened and no more (a pipe cannot),
// then restores the limit. Open what must stay usable (the log socket) before.
// False, after failing the current test, when the limit could not be set; fn
// has not run then.
bool WithOneDescriptorFree(const std::function<void()> &fn);

// The lines of a syslog file as the runner writes it (T/run/sim/syslog).
std::vector<SyslogEntry> ParseSyslog(const std::string &content);

// ---- On the host: system tests -------------------------------------------

struct RunResult {
    int status = -1;                 // exit status; 128+N for signal N; 125 runner failure
    std::string out;                 // standard output
    std::string err;                 // standard error
    std::vector<SyslogEntry> syslog; // messages logged during this run
};

// A fixture tree T and runs of commands in a sandbox laid over it. T is made
// by the constructor with the appliance's directories (tmp, etc.defaults,
// var/log, var/packages, volume1, usr/vorn/etc, run/sim) and removed by the
// destructor (kept when HRXTEST_KEEP is set in the environment). Runs share T,
// so a test can run the updater twice over the same state.
class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox &) = delete;
    Sandbox &operator=(const Sandbox &) = delete;

    // Host path of T.
    const std::string &Tree() const { return tree_; }
    // Host path of a path inside the sandbox that lies in T:
    // Path("/etc.defaults/VERSION") is Tree() + "/etc.defaults/VERSION".
    std::string Path(const std::string &inside) const;
    // Writes or reads a file of T by its path inside the sandbox; parent
    // directories are made.
    void Write(const std::string &inside, const std::string &content, mode_t mode = 0644);
    std::string Read(const std::string &inside) const;

    // Runner options added to every run, e.g. {"--initrd"} or
    // {"--ro-bind", stand_in, "/usr/bin/cksum"}. The build and source trees
    // are always reachable at their own paths.
    std::vector<std::string> options;
    // Fed to the command's standard input.
    std::string input;
    // When set, a run still going after this many seconds is killed (status
    // 137): a guard for runs that could hang, never a way to wait.
    int timeoutSeconds = 0;

    // Runs a program of this build (under the target's emulator in a cross
    // build) with its arguments.
    RunResult Run(const std::vector<std::string> &argv);
    // Runs a program of the build machine (/bin/sh, /bin/mount, ...).
    RunResult RunHost(const std::vector<std::string> &argv);

private:
    RunResult Launch(const std::vector<std::string> &argv, bool target);
    std::string tree_;
};

// Runs a program of the build machine outside any sandbox (argv[0] is a path)
// and collects what it prints.
RunResult RunCommand(const std::vector<std::string> &argv, const std::string &input = "");

// Where things are, for system tests.
std::string SandboxExe();     // the hrx-sandbox runner
std::string TargetEmulator(); // "" in a native build, e.g. "qemu-arm" in a cross build
std::string BinaryDir();      // top of the build tree
std::string SourceDir();      // top of the source tree

// A umask for the span of a scope: a sandbox started meanwhile, and the
// updater in it, inherit it from this process.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : before_(umask(mask)) {}
    ~ScopedUmask() { umask(before_); }
    ScopedUmask(const ScopedUmask &) = delete;
    ScopedUmask &operator=(const ScopedUmask &) = delete;

private:
    mode_t before_;
};

} // namespace hrxtest
