// The plan of a flash update: the templates of the patch and device tables,
// the lookups by partition name, the planning of which partitions are written
// and how many erase blocks each needs, and the rebalancing of erase blocks
// between movable partitions when an image no longer fits.
#pragma once

#include <cstdint>
#include <cstring>

#include "updater_flash_run.h"
#include "updater_patch_table.h"
#include "vorn/mtd.h"

// A directory record's name as a C string: flash does not promise its NUL.
struct UPDTRecordName {
    char text[sizeof FIS_DIR_ENTRY::name + 1] = {};
    explicit UPDTRecordName(const FIS_DIR_ENTRY &rec)
    {
        std::memcpy(text, rec.name, strnlen(rec.name, sizeof rec.name));
    }
};

constexpr int UPDT_BOOT_TEMPLATE_ROWS = 3;
constexpr int UPDT_MTD_TEMPLATE_ROWS = 6;
constexpr int UPDT_DEV_TEMPLATE_ROWS = 7; // the closing null pair included

// Rows of the eMMC boot partition ("zImage", "rd.gz", "vendor") and of the
// flash ("RedBoot", "zImage", "rd.gz", "vendor", "RedBoot Config", "FIS
// Directory"); every number field 0, no end row.
extern const UPDTPatchEntry gBootPatchTemplate[UPDT_BOOT_TEMPLATE_ROWS];
extern const UPDTPatchEntry gMtdPatchTemplate[UPDT_MTD_TEMPLATE_ROWS];
// Partition name to "/dev/mtd0".."/dev/mtd5", ended by a null pair.
extern const UPDTDevEntry gDevTableTemplate[UPDT_DEV_TEMPLATE_ROWS];

// The flash's erase block in bytes: set by planning, read by rebalancing.
extern uint32_t gEraseBlockSize;

// Step of the update road that fills the active tables from the templates:
// with bootDeviceBranch set, gPatchTable gets the boot-partition rows (count
// 3); otherwise gEmmcPatchTable gets them on eMMC models (gSupportEmmcBoot),
// and gPatchTable the flash rows (count 6), gDevTable the device pairs and
// gszDevMtdPartition "/dev/mtd5". Logs "==== Start flash update ====" first,
// then the branch's line.
void UPDTFillPatchTables(int bootDeviceBranch);

// The device of a partition name in gDevTable (case-insensitive), or null.
const char *SzUPDTGetDeviceByName(const char *name);
// Index of the first of n directory records named name (case-insensitive,
// at most 16 bytes of the record's name), or -1.
int GetIdxByName(const char *name, const FIS_DIR_ENTRY *list, int n);
// The directory record of gPatchTable's row index (GetIdxByName), or null
// when there is none, logged as caller's failure.
const FIS_DIR_ENTRY *UPDTRecordOfRow(const char *caller, int index, const FIS_DIR_ENTRY *list,
                                     int n);
// 1 for the partitions that are never moved or resized ("vendor", "RedBoot
// Config", "FIS Directory", any case), else 0.
int UPDTIsFixedPartition(const char *name);
// The first two words that "/usr/bin/cksum path" prints: the CRC and the byte
// count, each at most 15 characters; a word that is missing stays empty.
// 0, or -1 when the program cannot be started.
int UPDTGetCksum(const char *path, char crc[16], char size[16]);
// Do two of the n directory records (those of size 0 aside) share flash?
// The first such pair in order of start: *first starts no later than
// *second and ends beyond its start.
bool UPDTFirstOverlap(const FIS_DIR_ENTRY *list, int n, int *first, int *second);

// Fills rows 0 .. gPatchCount-1 of gPatchTable from the n directory records
// and the image files in the working directory (the patch directory). An
// image missing from the package is not included (the row is skipped); an
// image that is a link to a file of the package leaves that file's name in
// the row's file, so that the write opens the file itself; anything else at
// an image's name fails the plan. A plan that the write will rebalance is
// rebalanced on trial and refused when the result would not fit the flash
// (ErrUPDTAdjustPartitionSize's check). The rows whose directory entry alone
// is rewritten are left in run.entryOnly, the flash planned from in
// run.planned, and the names of images found through links in
// run.imageName; with run.completing (this run goes
// on from the complete backup of an interrupted run of the same package) a
// boot loader that matches the flash under a record of another data length
// gets its record rewritten to the image's, as that run would have done
// after its write, where otherwise a record that covers the image, or one of
// no data (a freshly initialised directory), is kept. 0 / -1.
int UPDTInitPatchInfo(FIS_DIR_ENTRY *list, int n, UPDTFlashRun &run);
// Moves erase blocks from movable partitions with spare blocks to rows with a
// negative balance and shifts the movable partitions in order of their flash
// start. Before the table takes the new layout over, it is checked against
// planned, the flash a run's UPDTInitPatchInfo planned from (run.planned):
// each movable partition inside the flash, none overlapping another
// partition. Without a planned flash (the fixed layout plans none; the form
// without planned) there is nothing to check against. 0, or -1 with the
// table unchanged when it cannot be done.
int ErrUPDTAdjustPartitionSize(UPDTPatchEntry *table, int count, const UPDTPlannedFlash &planned);
int ErrUPDTAdjustPartitionSize(UPDTPatchEntry *table, int count);
