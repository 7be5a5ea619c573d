// Shell and mount helpers of the update flow.
//
// UPDTExecute is the shell runner for the fixed command lines of the program.
// The unmount and mount helpers take paths and device names from their
// callers, so they run /bin/umount, /bin/mkdir and /bin/mount from an
// argument vector: no shell ever sees those texts.

#include "updater_util.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/wait.h>
#include <syslog.h>

#include "holkc/proc.h"
#include "holkc/safefile.h"
#include "updater_state.h"
#include "vorn/fs.h"

namespace {

constexpr char kRootMountPoint[] = "/tmpRoot";

struct FSInfoDeleter {
    void operator()(FS_INFO *info) const { FSInfoFree(info); }
};
using FSInfoPtr = std::unique_ptr<FS_INFO, FSInfoDeleter>;

// "/bin/mkdir -p dir" with its output discarded; the exit status, or -1 when
// it could not be run or was killed by a signal.
int MakeDirectory(const char *dir)
{
    const char *const argv[] = {"/bin/mkdir", "-p", dir, nullptr};
    return HOLKCProcExecv(argv[0], HOLKC_FORK_NULL_STDIO, argv);
}

// "/bin/mount device dir"; result as MakeDirectory.
int Mount(const char *device, const char *dir)
{
    const char *const argv[] = {"/bin/mount", device, dir, nullptr};
    return HOLKCProcExecv(argv[0], 0, argv);
}

// True when dir is a mount point of device (exact comparison of the mount
// table's source field).
bool IsMountedFrom(const char *dir, const char *device)
{
    FS_INFO *raw = nullptr;
    FSInfoGet(dir, &raw);
    FSInfoPtr info(raw);
    return info != nullptr && strcmp(info->szDevice, device) == 0;
}

} // namespace

int UPDTExecute(const char *cmd)
{
    if (cmd == nullptr) {
        return -1;
    }
    int status = system(cmd);
    if (status == -1) {
        syslog(LOG_ERR, "%s:%d %s(%d): failed to execute cmd=[%s], ret = %d", __FILE_NAME__,
               __LINE__, __func__, __LINE__, cmd, -1);
        return -1;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return 0;
    }
    // A shell killed by a signal is reported as the shell itself would report
    // a killed command: 128 plus the signal number.
    int ret = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    syslog(LOG_ERR, "%s:%d %s(%d): failed to execute cmd=[%s], ret = %d", __FILE_NAME__, __LINE__,
           __func__, __LINE__, cmd, ret);
    return -1;
}

int UPDTUnmount(const char *path)
{
    if (path == nullptr) {
        return -1;
    }
    const char *const argv[] = {"/bin/umount", gIsNetInstall ? "-f" : "-R", path, nullptr};
    return HOLKCProcExecv(argv[0], 0, argv);
}

int UPDTMountRootPartition(const char *device)
{
    if (device == nullptr) {
        return -1;
    }
    int rc = MakeDirectory(kRootMountPoint);
    if (rc != 0) {
        syslog(LOG_ERR, "%s:%d fail to make directory :%s", __FILE_NAME__, __LINE__,
               kRootMountPoint);
        return rc;
    }
    if (IsMountedFrom(kRootMountPoint, device)) {
        syslog(LOG_ERR, "%s:%d already mounted. dev=%s, path=%s", __FILE_NAME__, __LINE__, device,
               kRootMountPoint);
        return 0;
    }
    rc = Mount(device, kRootMountPoint);
    if (rc != 0) {
        syslog(LOG_ERR, "%s:%d mount root partition failed. devPath=%s, path=%s", __FILE_NAME__,
               __LINE__, device, kRootMountPoint);
    }
    return rc;
}

int UPDTMountDevice(const char *device, const char *mountPoint)
{
    if (device == nullptr || mountPoint == nullptr) {
        return -1;
    }
    if (MakeDirectory(mountPoint) != 0) {
        syslog(LOG_ERR, "%s:%d Fail to make directory [%s]", __FILE_NAME__, __LINE__, mountPoint);
        return -1;
    }
    // mkdir -p is content with a link to a directory, and mount follows it:
    // a mount point in /tmp must be root's own real directory.
    if (HOLKCFileIsOwnDir(mountPoint) != 1) {
        syslog(LOG_ERR, "%s:%d mount point [%s] is not a directory of root's", __FILE_NAME__,
               __LINE__, mountPoint);
        return -1;
    }
    if (IsMountedFrom(mountPoint, device)) {
        syslog(LOG_ERR, "%s:%d root [%s] is already mounted on [%s]", __FILE_NAME__, __LINE__,
               device, mountPoint);
        return 0;
    }
    if (Mount(device, mountPoint) != 0) {
        syslog(LOG_ERR, "%s:%d Fail to mount volume [%s] on [%s]", __FILE_NAME__, __LINE__, device,
               mountPoint);
        return -1;
    }
    return 0;
}

bool UPDTProgramTrusted(const char *path)
{
    char why[4200];
    if (HOLKCPathIsSecure(path, HOLKC_SECURE_PROGRAM, why, sizeof why) == 1) {
        return true;
    }
    syslog(LOG_ERR, "%s:%d refuse to run untrusted program %s: %s", __FILE_NAME__, __LINE__,
           path, why);
    return false;
}
