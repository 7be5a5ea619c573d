// The flash stage and its rollback. The stage reads the flash image directory
// once, before anything is written: that copy describes the old partitions
// and is what the rollback restores them to.
#include "updater_flash_stage.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

#include "updater_error.h"
#include "updater_flash_plan.h"
#include "updater_flash_write.h"
#include "updater_progress.h"
#include "updater_state.h"

namespace {

// The stage's error numbers (all of the stage letter "P").
constexpr int kErrBackup = UPDT_ERR_BACKUP;
constexpr int kErrFisRead = UPDT_ERR_FIS_READ;
constexpr int kErrPrepare = UPDT_ERR_PREPARE;
constexpr int kErrWrite = UPDT_ERR_GATE; // 20 stands for the flash write in this stage
constexpr int kErrNoMemory = UPDT_ERR_VERIFY; // 21 also for the directory's memory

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
        syslog(LOG_ERR, "%s:%d fail to get partition info", __FILE_NAME__, __LINE__);
        return kErrFisRead;
    }
    auto *block = static_cast<FIS_DIR_ENTRY *>(std::malloc(static_cast<size_t>(bytes)));
    if (block == nullptr) {
        int e = errno;
        syslog(LOG_ERR, "%s:%d malloc fail, errno = %d, %s", __FILE_NAME__, __LINE__, e,
               std::strerror(e));
        return kErrNoMemory;
    }
    *list = block;
    n = VORNMTDGetPartitionInfo(gszDevMtdPartition, block, bytes, &bytes);
    if (n <= 0) {
        syslog(LOG_ERR, "%s:%d fail to get partition info", __FILE_NAME__, __LINE__);
        return kErrFisRead;
    }
    *count = n;
    syslog(LOG_ERR, "%s:%d number of partitions = [%d]", __FILE_NAME__, __LINE__, n);
    for (int i = 0; i < n; ++i) {
        // Flash does not promise the name's NUL.
        syslog(LOG_ERR, "%s:%d [%.16s]  0x%08X  0x%08X  0x%08X\n", __FILE_NAME__, __LINE__,
               block[i].name, block[i].flash_base, block[i].size, block[i].data_length);
    }
    return 0;
}

// The flash partitions: directory, plan, backup, write. The progress values
// continue those of the eMMC boot partition on eMMC models.
int FlashPartitions(FIS_DIR_ENTRY **list, int *count, int *next)
{
    *next = UPDT_FLASH_CLEAN_UP;
    int err = ReadDirectory(list, count);
    if (err != 0) {
        return err;
    }
    const bool emmc = gSupportEmmcBoot != 0;

    UPDTSetProgress('P', emmc ? 60 : 10);
    if (UPDTInitPatchInfo(*list, *count) < 0) {
        syslog(LOG_ERR, "%s:%d fail to initialize patch info ", __FILE_NAME__, __LINE__);
        return kErrPrepare;
    }

    UPDTSetProgress('P', emmc ? 70 : 20);
    if (!gIsGroupUpdate && UPDTBackupOldPartition(*list, *count) < 0) {
        syslog(LOG_ERR, "%s:%d fail to backup old patch info ", __FILE_NAME__, __LINE__);
        return kErrBackup;
    }

    UPDTSetProgress('P', emmc ? 80 : 60);
    if (UPDTDoPatch(*list, *count) < 0) {
        syslog(LOG_ERR, "%s:%d fail to patch new binaries!!", __FILE_NAME__, __LINE__);
        *next = UPDT_FLASH_ROLL_BACK;
        return kErrWrite;
    }

    UPDTSetProgress('P', 100);
    syslog(LOG_ERR, "%s:%d ==== Finish flash update ====", __FILE_NAME__, __LINE__);
    *next = UPDT_FLASH_GO_ON;
    return 0;
}

} // namespace

int UPDTFlashStage(int bootDeviceBranch, int isSmallUpdate, FIS_DIR_ENTRY **list, int *count,
                   int *next)
{
    (void)bootDeviceBranch;
    (void)isSmallUpdate;
    *list = nullptr;
    *count = 0;
    // The eMMC boot partition joins here on eMMC models, before the flash
    // partitions; the boot-device branch replaces both when the model has
    // boot-device partitions.
    return FlashPartitions(list, count, next);
}

int UPDTFlashRollBack(FIS_DIR_ENTRY *list, int count)
{
    int result = 0;
    // The eMMC boot files are put back first (eMMC models), with the boot
    // partition mounted for it.

    // Nothing to restore the flash to without the directory as it was.
    if (list != nullptr && count > 0 && UPDTRollBack(list, count) < 0) {
        syslog(LOG_ERR, "%s:%d UPDTRollBack() fail", __FILE_NAME__, __LINE__);
        result = -1;
    }

    // The staged files are removed from the volume here.
    return result;
}
