// The flash stage and its rollback. The stage reads the flash image directory
// once, before anything is written: that copy describes the old partitions
// and is what the rollback restores them to. The eMMC boot partition is
// mounted only while its files are worked on, and only a partition that is
// really mounted there is worked on: files written into the bare mount-point
// directory in /tmp would report an update that never reached the disk.
#include "updater_flash_stage.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

#include "bootimage/updater_boot_install.h"
#include "updater_error.h"
#include "bootimage/updater_flash_common.h"
#include "bootimage/updater_flash_plan.h"
#include "bootimage/updater_flash_run.h"
#include "bootimage/updater_flash_store.h"
#include "bootimage/updater_flash_write.h"
#include "updater_post_action.h"
#include "updater_progress.h"
#include "updater_state.h"
#include "updater_sync.h"
#include "updater_util.h"
#include "vorn/boot.h"
#include "vorn/fs.h"
#include "holkc/log.h"

namespace {

// A failure before anything was written that is not put back here: straight
// to the clean-up.
constexpr UPDTFlashOutcome CleanUp(int err)
{
    return {err, UPDT_FLASH_CLEAN_UP};
}

// Verifications of the boot device's files before the stage gives up.
constexpr int kBootDeviceVerifications = 5;
constexpr unsigned kBootDeviceSettleSeconds = 5;

// Mounts the eMMC boot partition; false (logged) when it is not mounted
// afterwards. The mount point is made first with its own mode, whatever the
// umask, and in place of whatever a local user left at its name.
bool MountEmmc()
{
    if (UPDTMakeBootMountPoint() == 0 &&
        UPDTMountDevice(UPDT_EMMC_BOOT_DEVICE, UPDT_BOOT_MOUNT_POINT) == 0 &&
        FSInfoIsMountedFrom(UPDT_BOOT_MOUNT_POINT, UPDT_EMMC_BOOT_DEVICE)) {
        return true;
    }
    HOLKC_LOG(LOG_ERR, "[%s] is not mounted on [%s]", UPDT_EMMC_BOOT_DEVICE, UPDT_BOOT_MOUNT_POINT);
    return false;
}

// Puts the eMMC boot files back as this run's backup found them. Only a run
// that made the backup (no group update) has anything to put back.
bool RestoreEmmc()
{
    if (!MountEmmc()) {
        return false;
    }
    UPDTMountGuard mounted(UPDT_BOOT_MOUNT_POINT);
    return VORNBootRestorePatch(gEmmcPatchTable, gEmmcPatchCount) == 0;
}

// The eMMC boot partition: init, backup, install, verify, with the
// partition mounted for exactly that time. 0 or the error number. A failed
// install or verification puts the replaced files back at once, while the
// partition is still mounted.
int EmmcBootPartition(int isSmallUpdate)
{
    if (!MountEmmc()) {
        return UPDT_ERR_VERIFY;
    }
    UPDTMountGuard mounted(UPDT_BOOT_MOUNT_POINT);
    UPDTSetProgress('P', 10);
    if (VORNBootInitPatch(gEmmcPatchTable, gEmmcPatchCount) < 0) {
        HOLKC_LOG(LOG_ERR, "Fail to initialize patch info");
        return UPDT_ERR_PREPARE;
    }
    UPDTSetProgress('P', 20);
    if (!gIsGroupUpdate && VORNBootBackupPatch(gEmmcPatchTable, gEmmcPatchCount) < 0) {
        HOLKC_LOG(LOG_ERR, "failed to backup images");
        return UPDT_ERR_BACKUP;
    }
    UPDTSetProgress('P', 30);
    if (VORNBootInstallPatch(gEmmcPatchTable, gEmmcPatchCount, isSmallUpdate) != 0) {
        HOLKC_LOG(LOG_ERR, "failed to install images");
        if (!gIsGroupUpdate) {
            VORNBootRestorePatch(gEmmcPatchTable, gEmmcPatchCount);
        }
        return UPDT_ERR_EMMC_INSTALL;
    }
    UPDTSetProgress('P', 40);
    // The verification reads what the partition holds, not the pages the
    // install left in memory.
    if (UPDTDropCachedFiles(UPDT_BOOT_MOUNT_POINT) != 0 ||
        VORNBootVerifyPatch(UPDT_BOOT_MOUNT_POINT) != 0) {
        HOLKC_LOG(LOG_ERR, "failed to verify images");
        if (!gIsGroupUpdate) {
            VORNBootRestorePatch(gEmmcPatchTable, gEmmcPatchCount);
        }
        return UPDT_ERR_VERIFY;
    }
    UPDTSetProgress('P', 50);
    return 0;
}

// Models with boot-device partitions: the boot images are files of the boot
// device, which VORNBootDeviceMount locks and mounts on the mount point.
// Each installation is verified after the device was released and taken
// again, up to five times.
UPDTFlashOutcome BootDeviceBranch(int isSmallUpdate)
{
    if (VORNBootDeviceMount() != 0) {
        HOLKC_LOG(LOG_ERR, "fail to unlock boot partition");
        return CleanUp(UPDT_ERR_VERIFY);
    }
    UPDTMountGuard device(VORNBootDeviceUmount);
    UPDTSetProgress('P', 10);
    if (VORNBootInitPatch(gPatchTable, gPatchCount) != 0) {
        HOLKC_LOG(LOG_ERR, "fail to initialize patch info");
        return CleanUp(UPDT_ERR_PREPARE);
    }
    UPDTSetProgress('P', 30);
    if (!gIsGroupUpdate && VORNBootBackupPatch(gPatchTable, gPatchCount) != 0) {
        HOLKC_LOG(LOG_ERR, "failed to backup images");
        return CleanUp(UPDT_ERR_BACKUP);
    }
    UPDTSetProgress('P', 40);
    for (int attempt = 0;; ++attempt) {
        if (VORNBootInstallPatch(gPatchTable, gPatchCount, isSmallUpdate) != 0) {
            HOLKC_LOG(LOG_ERR, "failed to install images");
            if (!gIsGroupUpdate) {
                VORNBootRestorePatch(gPatchTable, gPatchCount);
            }
            return CleanUp(UPDT_ERR_EMMC_INSTALL);
        }
        UPDTSetProgress('P', 60);
        if (isSmallUpdate) {
            break;
        }
        // What is verified is what the device holds once released and
        // taken again.
        device.Unmount();
        sleep(kBootDeviceSettleSeconds);
        if (VORNBootDeviceMount() != 0) {
            HOLKC_LOG(LOG_ERR, "fail to unlock boot partition");
            return CleanUp(UPDT_ERR_VERIFY);
        }
        device.Retaken();
        if (VORNBootVerifyPatch(UPDT_BOOT_MOUNT_POINT) == 0) {
            break;
        }
        HOLKC_LOG(LOG_ERR, "failed to verify images, retry %d", attempt);
        if (gIsGroupUpdate) {
            return CleanUp(UPDT_ERR_VERIFY);
        }
        if (attempt + 1 == kBootDeviceVerifications) {
            // The device keeps files that never verified unless they are
            // put back here: the rollback has no flash directory to work
            // from and does not reach the boot device.
            VORNBootRestorePatch(gPatchTable, gPatchCount);
            return {UPDT_ERR_VERIFY, UPDT_FLASH_ROLL_BACK};
        }
    }
    UPDTSetProgress('P', 70);
    if (!gIsGroupUpdate) {
        VORNBootBackupRelease();
    }
    int err = 0;
    if (device.Unmount() != 0) {
        HOLKC_LOG(LOG_ERR, "fail to lock boot partition");
        err = UPDT_ERR_VERIFY;
    }
    UPDTSetProgress('P', 80);
    UPDTSetProgress('P', 100);
    HOLKC_LOG(LOG_ERR, "==== Finish flash update ====");
    return {err, UPDT_FLASH_GO_ON};
}

// Reads the directory of gszDevMtdPartition into a new heap block: *list
// receives it as soon as it is allocated (the caller frees it whatever
// happens next), *count once it is filled. 0 or the error number.
int ReadDirectory(FIS_DIR_ENTRY **list, int *count)
{
    int bytes = 0;
    int n = VORNMTDGetPartitionInfo(gszDevMtdPartition, nullptr, 0, &bytes);
    // A directory without a single record describes no partition: the flash
    // could be neither planned nor restored from it.
    if (n <= 0 || bytes <= 0) {
        HOLKC_LOG(LOG_ERR, "fail to get partition info");
        return UPDT_ERR_FIS_READ;
    }
    auto *block = static_cast<FIS_DIR_ENTRY *>(std::malloc(static_cast<size_t>(bytes)));
    if (block == nullptr) {
        int e = errno;
        HOLKC_LOG(LOG_ERR, "malloc fail, errno = %d, %s", e, std::strerror(e));
        return UPDT_ERR_NO_MEMORY;
    }
    *list = block;
    n = VORNMTDGetPartitionInfo(gszDevMtdPartition, block, bytes, &bytes);
    if (n <= 0) {
        HOLKC_LOG(LOG_ERR, "fail to get partition info");
        return UPDT_ERR_FIS_READ;
    }
    *count = n;
    HOLKC_LOG(LOG_ERR, "number of partitions = [%d]", n);
    for (int i = 0; i < n; ++i) {
        // Flash does not promise the name's NUL.
        HOLKC_LOG(LOG_ERR, "[%.16s]  0x%08X  0x%08X  0x%08X\n", block[i].name, block[i].flash_base,
                  block[i].size, block[i].data_length);
    }
    return 0;
}

// The flash partitions: directory, plan, backup, write. The progress values
// continue those of the eMMC boot partition on eMMC models.
UPDTFlashOutcome FlashPartitions(FIS_DIR_ENTRY **list, int *count, UPDTFlashRun &run)
{
    run = UPDTFlashRun{};
    if (UPDTTakeUpEarlierBackup(run) != 0) {
        HOLKC_LOG(LOG_ERR, "fail to get partition info");
        return CleanUp(UPDT_ERR_FIS_READ);
    }
    if (int err = ReadDirectory(list, count); err != 0) {
        return CleanUp(err);
    }
    const bool emmc = gSupportEmmcBoot != 0;

    UPDTSetProgress('P', emmc ? 60 : 10);
    // A boot loader that the interrupted run wrote whole may still carry its
    // old record: going on from that run (run.completing), the record is
    // rewritten too.
    if (UPDTInitPatchInfo(*list, *count, run) < 0) {
        HOLKC_LOG(LOG_ERR, "fail to initialize patch info ");
        return CleanUp(UPDT_ERR_PREPARE);
    }

    UPDTSetProgress('P', emmc ? 70 : 20);
    if (!gIsGroupUpdate && UPDTBackupOldPartition(*list, *count, run) < 0) {
        HOLKC_LOG(LOG_ERR, "fail to backup old patch info ");
        return CleanUp(UPDT_ERR_BACKUP);
    }
    // The boot files' backup is kept or given up with the flash's from now on.
    if (emmc && !gIsGroupUpdate && VORNBootBackupBind() != 0) {
        return CleanUp(UPDT_ERR_BACKUP);
    }

    UPDTSetProgress('P', emmc ? 80 : 60);
    if (UPDTDoPatch(*list, *count, run) < 0) {
        HOLKC_LOG(LOG_ERR, "fail to patch new binaries!!");
        return {UPDT_ERR_FLASH_WRITE, UPDT_FLASH_ROLL_BACK};
    }
    // The flash holds this run's images: no later run may go on from the
    // backup. Its copies stay for the rollback of a failed post-action.
    UPDTRetireBackupMarker();

    UPDTSetProgress('P', 100);
    HOLKC_LOG(LOG_ERR, "==== Finish flash update ====");
    return {0, UPDT_FLASH_GO_ON};
}

} // namespace

UPDTFlashOutcome UPDTFlashStage(int bootDeviceBranch, int isSmallUpdate, FIS_DIR_ENTRY **list,
                                int *count, UPDTFlashRun &run)
{
    *list = nullptr;
    *count = 0;
    if (bootDeviceBranch) {
        return BootDeviceBranch(isSmallUpdate);
    }
    const bool emmc = gSupportEmmcBoot != 0;
    if (emmc) {
        if (int err = EmmcBootPartition(isSmallUpdate); err != 0) {
            return CleanUp(err);
        }
    }
    const UPDTFlashOutcome outcome = FlashPartitions(list, count, run);
    // The boot partition already holds the new images; with the flash left
    // as it was, the appliance would start a new kernel on the old boot
    // loader and system. They go back with the failure.
    if (outcome.err != 0 && outcome.next == UPDT_FLASH_CLEAN_UP && emmc && !gIsGroupUpdate &&
        !RestoreEmmc()) {
        HOLKC_LOG(LOG_ERR, "fail to restore the boot partition");
    }
    return outcome;
}

void UPDTFlashStageEnd()
{
    if (gSupportEmmcBoot && !gIsGroupUpdate && gEmmcPatchCount > 0) {
        VORNBootBackupRelease();
    }
}

int UPDTFlashRollBack(FIS_DIR_ENTRY *list, int count, UPDTFlashRun &run, UPDTStagingRun &staging)
{
    int result = 0;
    // The eMMC boot files (eMMC models; the boot-device branch fills no
    // eMMC table). Their copies stay in the volume's backup directory
    // whatever happens here.
    if (gSupportEmmcBoot && gEmmcPatchCount > 0 && !RestoreEmmc()) {
        HOLKC_LOG(LOG_ERR, "fail to restore the boot partition");
    }
    // Nothing to restore the flash to without the directory as it was.
    if (list != nullptr && count > 0 && UPDTRollBack(list, count, run) < 0) {
        HOLKC_LOG(LOG_ERR, "UPDTRollBack() fail");
        result = -1;
    }
    UPDTRemoveStagedFiles(staging);
    return result;
}
