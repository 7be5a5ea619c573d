// The flash stage of the update road and its rollback: the boot images go
// into the eMMC boot partition (eMMC models) and then into the MTD flash
// partitions that the boot loader's flash image directory describes; after a
// later failure they are put back from their backups.
#pragma once

#include "bootimage/updater_flash_run.h"
#include "updater_staging_run.h"
#include "vorn/mtd.h"

// Where the update road goes after the flash stage.
enum : int {
    UPDT_FLASH_GO_ON = 0,    // on with the post-action (an error number is then carried to the end)
    UPDT_FLASH_CLEAN_UP = 1, // straight to the clean-up: nothing was written that is not put back
    UPDT_FLASH_ROLL_BACK = 2, // to the rollback: the flash write failed
};

// What the flash stage came to: 0 or the updater's error number, and where
// the road goes on.
struct UPDTFlashOutcome {
    int err;
    int next; // UPDT_FLASH_*
};

// Runs the flash stage on the tables the road filled (gEmmcPatchTable,
// gPatchTable, gDevTable, gszDevMtdPartition), writing the "P" progress
// values. bootDeviceBranch is the boot-device answer asked at start-up;
// isSmallUpdate the -r flag. *list and *count receive the flash image
// directory as read before anything was written: a heap block that the
// caller frees (free) at the end of the run, also after a failure; they stay
// null and 0 until the directory has been read. run is the flash run the
// caller owns for the whole update: the stage starts it afresh, and the
// planning, backup and write fill it for the rollback.
UPDTFlashOutcome UPDTFlashStage(int bootDeviceBranch, int isSmallUpdate, FIS_DIR_ENTRY **list,
                                int *count, UPDTFlashRun &run);

// The update ended after a flash stage and needs no rollback: the eMMC boot
// files' backup is given up (its complete marker removed, after the flash's
// backup), so that a later run makes one of its own. Only on eMMC models and
// outside a group update; failures are logged.
void UPDTFlashStageEnd();

// Puts back what the flash stage replaced, from the directory list read by
// UPDTFlashStage, with the flash run the stage filled: the eMMC boot files (the boot partition
// mounted for it) and the flash partitions from "b@ckup" of the patch directory; then removes the
// staged files from the volume (with staging, the road's staging run). Only for a run that made
// backups (no group update) and wrote the flash. Failures are logged; returns 0 when the flash
// partitions were put back (or there were none to put back), -1 when they could not be: "b@ckup"
// then holds the only copy of their old images and must be kept. The eMMC boot files' copies stay
// on the volume anyway.
int UPDTFlashRollBack(FIS_DIR_ENTRY *list, int count, UPDTFlashRun &run, UPDTStagingRun &staging);
