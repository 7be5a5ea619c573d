// Shared by the mount-table readers of the library.
#pragma once

#include <cstdio>
#include <cstring>
#include <memory>
#include <mntent.h>

namespace vorn {

// Size of the line buffer handed to getmntent_r.
inline constexpr int kMountLineBytes = 4096;
inline constexpr char kMountTable[] = "/proc/mounts";

struct MntentCloser {
    void operator()(FILE *fp) const { endmntent(fp); }
};
using MountTable = std::unique_ptr<FILE, MntentCloser>;

inline bool OptionsBeginWith(const mntent &e, const char *two)
{
    return e.mnt_opts != nullptr && std::strncmp(e.mnt_opts, two, 2) == 0;
}

inline bool IsAufs(const mntent &e)
{
    return e.mnt_type != nullptr && std::strcmp(e.mnt_type, "aufs") == 0;
}

} // namespace vorn
