// Program runner, shell and mount helpers of the update flow.
#pragma once

#include <string>

#include "holkc/proc.h"

// Runs cmd through the shell. 0 when it exited with 0; -1 otherwise (also when
// it was killed by a signal) and for a null cmd. Only for fixed command lines:
// anything built from outside input runs through UPDTRun.
int UPDTExecute(const char *cmd);

// The fork flags of the core library's quiet runner (0xBB): null standard
// streams, lock files closed, only PATH, "/" as working directory, own
// session, priority 0.
inline constexpr int UPDT_QUIET_FLAGS = HOLKC_FORK_NULL_STDIO | HOLKC_FORK_CLOSE_LOCKS |
                                        HOLKC_FORK_PATH_ONLY | HOLKC_FORK_CHDIR_ROOT |
                                        HOLKC_FORK_SETSID | HOLKC_FORK_PRIO_ZERO;
static_assert(UPDT_QUIET_FLAGS == 0xBB);

// How UPDTRun runs one program and what it logs.
struct UPDTRunOptions {
    // The command as the log shows it; the words of argv joined by blanks
    // when null.
    const char *display = nullptr;
    // The name the failure line is written under; null writes none (for
    // programs whose caller reports a failure in its own words only).
    const char *logAs = "UPDTExecute";
    // Fork flags of the child; used only without outPath.
    int flags = 0;
    // The child's standard output goes to this file, made without following
    // a link: truncated, or appended to with append.
    const char *outPath = nullptr;
    bool append = false;
};

// Runs argv[0] (an absolute path: no shell, no PATH search) with the
// null-terminated argv and waits for it. 0 when it exited with 0; otherwise
// its exit status (255 when it could not be executed), or -1 when it could
// not be started or waited for or was killed by a signal, and the failure
// line "<file>:<line> <logAs>(<line>): failed to execute cmd=[<display>],
// ret = <result>" unless logAs is null.
int UPDTRun(const char *const argv[], const UPDTRunOptions &options = {});
// The words of argv joined by blanks.
std::string UPDTCommandText(const char *const argv[]);

// What "/bin/rm -rf dir" and then "/bin/mkdir -p dir" returned (UPDTRun's
// results; both are run with options).
struct UPDTFreshDirResult {
    int removed;
    int made;
};
// Makes dir afresh: whatever stands there is removed first. What counts is
// that the directory exists afterwards, so callers decide on made.
UPDTFreshDirResult UPDTMakeFreshDir(const char *dir, const UPDTRunOptions &options);
// Unmounts path ("-f" during a network install, else "-R"); its exit status.
int UPDTUnmount(const char *path);
// Mounts the installed system's root partition on "/tmpRoot"; 0 or the
// failing command's exit status.
int UPDTMountRootPartition(const char *device);
// Mounts device on mountPoint (the eMMC boot partition), which must be a real
// directory owned by root (its mode set to 0755) unless a file system is
// mounted on it already; what else stands there is refused, never followed.
// 0 when device is mounted there (also when it already was), failures are
// logged.
int UPDTMountDevice(const char *device, const char *mountPoint);

// A mount the updater holds: released once, on every way out of the scope or
// earlier with Unmount. Made once the mount is in place (or, where a path
// must be unmounted whatever happened, at the start).
class UPDTMountGuard {
public:
    // Released with UPDTUnmount(path).
    explicit UPDTMountGuard(const char *path) : path_(path) {}
    // Released with release(), for a device with a release of its own.
    explicit UPDTMountGuard(int (*release)()) : release_(release) {}
    UPDTMountGuard(const UPDTMountGuard &) = delete;
    UPDTMountGuard &operator=(const UPDTMountGuard &) = delete;
    ~UPDTMountGuard() { Unmount(); }
    // Releases the mount now: the release's result, 0 when none was held.
    int Unmount()
    {
        if (!held_) {
            return 0;
        }
        held_ = false;
        return release_ != nullptr ? release_() : UPDTUnmount(path_);
    }
    // The mount was taken again after an Unmount.
    void Retaken() { held_ = true; }

private:
    const char *path_ = nullptr;
    int (*release_)() = nullptr;
    bool held_ = true;
};
