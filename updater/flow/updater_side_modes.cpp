// The side modes of the command line: each answers its question and the run ends.
#include "updater_side_modes.h"

#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "updater_analysis.h"
#include "bootimage/updater_boot_install.h"
#include "updater_error.h"
#include "updater_paths.h"
#include "updater_state.h"
#include "updater_util.h"
#include "updater_version.h"
#include "vorn/disk.h"
#include "holkc/log.h"

namespace {

// The answer for a disk whose root partition is mounted.
int CompareWithDisk()
{
    UPDTSysInfo sys = {};
    int err = 0;
    // A disk without a readable system accepts any package.
    if (UPDTGetSysInfo(UPDT_ROOT_MOUNT_POINT, &sys, &err) != 0) {
        return 0;
    }
    UPDTPatchInfo patch = {};
    err = 0;
    // err may still be 0 when the read fails, so the fallback code keeps a failed patch read from
    // ever returning 0.
    if (UPDTGetPatchInfo(gszVolumePath, &patch, &err) != 0) {
        return err ? err : UPDT_ERR_PATCH_VERSION;
    }
    err = 0;
    if (UPDTCheckVersion(&sys, &patch, 1, 1, &err) != 0) {
        // As above: a failed version check with no error number set reports UPDT_ERR_MAJOR rather
        // than 0.
        return err ? err : UPDT_ERR_MAJOR;
    }
    return 0;
}
} // namespace

int UPDTCheckDiskVersion()
{
    char dev[32] = {};
    VORNDiskSysDevicePathGet(dev, sizeof dev);
    int result;
    if (UPDTMountRootPartition(dev) != 0) {
        HOLKC_LOG(LOG_ERR, "fail to mount root partition at %s", UPDT_ROOT_MOUNT_POINT);
        result = UPDT_ERR_MOUNT_ROOT;
    } else {
        result = CompareWithDisk();
    }
    // The unmount runs on both paths, including after a failed mount, so the mount point is never
    // left mounted by a successful compare.
    UPDTUnmount(UPDT_ROOT_MOUNT_POINT);
    return result;
}

int UPDTCheckRecoverPatch(const char *root)
{
    char dir[1024];
    // A null root counts as an empty prefix, so the path is the migration directory itself; a
    // longer path is cut at 1023 bytes.
    std::snprintf(dir, sizeof dir, "%s%s", root != nullptr ? root : "", UPDT_MIGRATION_PATCH_DIR);
    if (VORNBootVerifyPatch(dir) == 0) {
        return 0;
    }
    HOLKC_LOG(LOG_ERR, "fail to verify recover patch at %s", dir);
    return -1;
}

void UPDTRunNetInstallHook()
{
    static constexpr char kHook[] = "/usr/vorn/etc/rc.d/J30DisableNCQ.sh";
    // A missing hook is not an error and is not logged.
    if (access(kHook, F_OK) != 0) {
        return;
    }
    int status = std::system(kHook);
    // Only a normal exit with status 0 is logged; a shell that could not run, a signal or a
    // nonzero exit passes silently.
    if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        HOLKC_LOG(LOG_ERR, "Disable NCQ done");
    }
}
