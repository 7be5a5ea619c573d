// The flash engine for a flash whose layout the flash driver holds itself:
// eight partitions "/dev/mtd0".."/dev/mtd7" in a fixed order, carved out of
// 967 usable erase blocks of 16 KiB, formatted, partitioned and reported
// through requests on "/dev/mtd0". Rows of gPatchTable and layout records
// are paired with partitions by position. Images are written with dd; when
// one no longer fits, the whole flash is formatted and re-partitioned and
// every partition rewritten, from its new image or from its backup.
#pragma once

#include <cstdint>

#include "updater_flash_run.h"
#include "updater_patch_table.h"
#include "vorn/mtd.h"

constexpr int UPDT_MSYS_PARTITIONS = 8;
constexpr uint32_t UPDT_MSYS_ERASE_BLOCK = 0x4000;
constexpr uint32_t UPDT_MSYS_FLASH_BLOCKS = 967;

// The driver's requests on "/dev/mtd0".
constexpr unsigned long UPDT_MSYS_REQ_FORMAT = 0x40044d18UL;    // argument: the block count itself
constexpr unsigned long UPDT_MSYS_REQ_PARTITION = 0x40044d19UL; // eight u32 block counts
constexpr unsigned long UPDT_MSYS_REQ_LAYOUT = 0x80044d1aUL;    // eight pairs u32 size, data length

// The eight rows of this layout in partition order ("RedBoot", "RedBoot
// Config", "zImage", "rd.gz", "vendor", "splash", "recovery", "spare"), every
// number field 0.
extern const UPDTPatchEntry gMSysPatchTemplate[UPDT_MSYS_PARTITIONS];
// Copies them into gPatchTable (a null row after them) and sets gPatchCount 8.
void UPDTMSysFillPatchTable(void);

// Reads the layout into list[0..7]: the names of gPatchTable's rows 0..7,
// the sizes and data lengths the driver reports, the starts as the running
// sum of the sizes. 8 / -1 (a layout that does not fit the flash is refused).
int UPDTMSysGetPartitionInfo(FIS_DIR_ENTRY *list);

// Plans rows 0 .. gPatchCount-1 from the layout records and the image files
// in the patch directory; sets gEraseBlockSize to 0x4000. Skipped rows
// count toward the 967 blocks as well. 0 / -1.
int UPDTMSysInitPatchInfo(FIS_DIR_ENTRY *list, int n);

// Formats the flash (967 blocks) and cuts it into eight partitions of
// counts[0..7] erase blocks; n must be 8. Counts that cannot all be laid
// out (a 0, or more than 967 in all) are refused before the flash is
// touched. 0 / -1.
int UPDTMSysFormat(const uint32_t *counts, int n);

// Saves partition k (k < n <= 8) as "<patch dir>/b@ckup/mtd_<name of
// record k>" (the directory made afresh), progress 30 + 5 x k. 0 / -1.
int UPDTMSysBackupOldPartition(FIS_DIR_ENTRY *list, int n);

// Writes the planned rows with dd. A negative balance rebalances, formats
// and re-partitions first (after checking that every partition has an
// image or a backup that fits it) and then rewrites every partition.
// *pRepartitioned: the caller passes 0; set to 1 once the flash is being
// re-laid, for the rollback. Progress 65 + 5 x row. The rows it changed are
// left in run.changed (every row once the flash is re-laid). 0 / -1.
int UPDTMSysDoPatch(FIS_DIR_ENTRY *list, int n, int *pRepartitioned, UPDTFlashRun &run);

// Puts every partition the write changed (run.changed; every one when
// repartitioned is 1) back from its backup, after re-laying the layout of
// list (as read before the update) when repartitioned is 1. Every row is
// tried; -1 when any could not be restored.
int UPDTMSysRollBack(FIS_DIR_ENTRY *list, int n, int repartitioned, const UPDTFlashRun &run);
