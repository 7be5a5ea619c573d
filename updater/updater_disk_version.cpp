/*
 * Mounts the installed system's root partition, checks the package on the volume against that
 * system's version record, and unmounts again. The result is 0 when the package may go on, else an
 * updater error number. A root partition that cannot be mounted gives UPDT_ERR_MOUNT_ROOT.
 */
#include <syslog.h>

#include "updater_analysis.h"
#include "updater_error.h"
#include "updater_side_modes.h"
#include "updater_state.h"
#include "updater_util.h"
#include "updater_version.h"
#include "vorn/disk.h"

namespace {
constexpr char kRootMount[] = "/tmpRoot";

// The answer for a disk whose root partition is mounted.
int CompareWithDisk()
{
    UPDTSysInfo sys = {};
    int err = 0;
    // A disk without a readable system accepts any package.
    if (UPDTGetSysInfo(kRootMount, &sys, &err) != 0) {
        return 0;
    }
    UPDTPatchInfo patch = {};
    err = 0;
    if (UPDTGetPatchInfo(gszVolumePath, &patch, &err) != 0) {
        return err ? err : UPDT_ERR_PATCH_VERSION;
    }
    err = 0;
    // Both flags set: a network install checked against a disk, so err comes back as 10, 13 or 20.
    if (UPDTCheckVersion(&sys, &patch, 1, 1, &err) != 0) {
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
        syslog(LOG_ERR, "%s:%d fail to mount root partition at %s", __FILE_NAME__, __LINE__,
               kRootMount);
        result = UPDT_ERR_MOUNT_ROOT;
    } else {
        result = CompareWithDisk();
    }
    // Runs after a failed mount too, so nothing can stay mounted at kRootMount.
    UPDTUnmount(kRootMount);
    return result;
}
