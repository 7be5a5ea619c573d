// Program runner, shell and mount helpers of the update flow.
//
// UPDTExecute is the shell runner for the fixed command lines of the program;
// every other program runs through UPDTRun from an argument vector, so that
// no shell ever sees a path or a name from outside. Both write the same
// failure line.

#include "updater_util.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>

#include "holkc/owners.h"
#include "holkc/proc.h"
#include "holkc/safefile.h"
#include "updater_paths.h"
#include "updater_state.h"
#include "vorn/fs.h"
#include "holkc/log.h"

namespace {

// The mount helpers report their failures in their own words.
constexpr UPDTRunOptions kOwnWords = {.logAs = nullptr};

// "/bin/mkdir -p dir" with its output discarded; UPDTRun's result.
int MakeDirectory(const char *dir)
{
    const char *const argv[] = {"/bin/mkdir", "-p", dir, nullptr};
    return UPDTRun(argv, {.logAs = nullptr, .flags = HOLKC_FORK_NULL_STDIO});
}

// "/bin/mount device dir"; result as MakeDirectory.
int Mount(const char *device, const char *dir)
{
    const char *const argv[] = {"/bin/mount", device, dir, nullptr};
    return UPDTRun(argv, kOwnWords);
}

// The one failure line of a program run for the update, whichever runner ran it.
void LogRunFailure(const char *caller, const char *cmd, int ret)
{
    HOLKC_LOG(LOG_ERR, "%s(%d): failed to execute cmd=[%s], ret = %d", caller, __LINE__, cmd, ret);
}

} // namespace

int UPDTExecute(const char *cmd)
{
    if (cmd == nullptr) {
        return -1;
    }
    int status = system(cmd);
    if (status == -1) {
        LogRunFailure(__func__, cmd, -1);
        return -1;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return 0;
    }
    // A shell killed by a signal is reported as the shell itself would report
    // a killed command: 128 plus the signal number.
    int ret = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    LogRunFailure(__func__, cmd, ret);
    return -1;
}

std::string UPDTCommandText(const char *const argv[])
{
    std::string text;
    for (const char *const *a = argv; *a != nullptr; ++a) {
        if (a != argv) {
            text += ' ';
        }
        text += *a;
    }
    return text;
}

int UPDTRun(const char *const argv[], const UPDTRunOptions &options)
{
    if (argv == nullptr || argv[0] == nullptr) {
        return -1;
    }
    // HOLKCProcExecv gives -1 for a child killed by a signal: never a success.
    const int rc = options.outPath != nullptr
                       ? HOLKCProcExecvToFile(options.outPath, options.append, argv)
                       : HOLKCProcExecv(argv[0], options.flags, argv);
    if (rc != 0 && options.logAs != nullptr) {
        LogRunFailure(options.logAs,
                      options.display != nullptr ? options.display : UPDTCommandText(argv).c_str(),
                      rc);
    }
    return rc;
}

UPDTFreshDirResult UPDTMakeFreshDir(const char *dir, const UPDTRunOptions &options)
{
    const char *const rm[] = {"/bin/rm", "-rf", "--", dir, nullptr};
    const char *const mkdir[] = {"/bin/mkdir", "-p", "--", dir, nullptr};
    UPDTFreshDirResult result;
    result.removed = UPDTRun(rm, options);
    result.made = UPDTRun(mkdir, options);
    return result;
}

int UPDTUnmount(const char *path)
{
    if (path == nullptr) {
        return -1;
    }
    const char *const argv[] = {"/bin/umount", gIsNetInstall ? "-f" : "-R", path, nullptr};
    return UPDTRun(argv, kOwnWords);
}

int UPDTMountRootPartition(const char *device)
{
    if (device == nullptr) {
        return -1;
    }
    int rc = MakeDirectory(UPDT_ROOT_MOUNT_POINT);
    if (rc != 0) {
        HOLKC_LOG(LOG_ERR, "fail to make directory :%s", UPDT_ROOT_MOUNT_POINT);
        return rc;
    }
    if (FSInfoIsMountedFrom(UPDT_ROOT_MOUNT_POINT, device)) {
        HOLKC_LOG(LOG_ERR, "already mounted. dev=%s, path=%s", device, UPDT_ROOT_MOUNT_POINT);
        return 0;
    }
    rc = Mount(device, UPDT_ROOT_MOUNT_POINT);
    if (rc != 0) {
        HOLKC_LOG(LOG_ERR, "mount root partition failed. devPath=%s, path=%s", device,
                  UPDT_ROOT_MOUNT_POINT);
    }
    return rc;
}

int UPDTMountDevice(const char *device, const char *mountPoint)
{
    if (device == nullptr || mountPoint == nullptr) {
        return -1;
    }
    if (MakeDirectory(mountPoint) != 0) {
        HOLKC_LOG(LOG_ERR, "Fail to make directory [%s]", mountPoint);
        return -1;
    }
    if (HOLKCMountPointIsRoots(mountPoint) != 1) {
        HOLKC_LOG(LOG_ERR, "mount point [%s] is not a directory of root's", mountPoint);
        return -1;
    }
    if (FSInfoIsMountedFrom(mountPoint, device)) {
        HOLKC_LOG(LOG_ERR, "root [%s] is already mounted on [%s]", device, mountPoint);
        return 0;
    }
    if (Mount(device, mountPoint) != 0) {
        HOLKC_LOG(LOG_ERR, "Fail to mount volume [%s] on [%s]", device, mountPoint);
        return -1;
    }
    return 0;
}
