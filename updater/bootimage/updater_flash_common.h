// What both flash engines share: erase-block arithmetic, the record of the
// partitions a write changed, the windows this process gave the partition
// devices, directory records held in memory, and the raw backup of a
// partition into the patch directory's "b@ckup".
#pragma once

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "updater_state.h"
#include "vorn/mtd.h"

// Erase blocks of eb bytes (eb > 0) that bytes of data occupy.
constexpr uint64_t UPDTBlockCount(uint64_t bytes, uint32_t eb)
{
    return bytes / eb + (bytes % eb != 0 ? 1 : 0);
}

// v held within the range of int.
constexpr int UPDTClampInt(int64_t v)
{
    return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX));
}

// Rows of gPatchTable whose partition the last write changed (placed,
// unlocked, erased, written, or its directory entry rewritten; after a
// re-partition of the fixed layout, every row). Cleared when a write starts;
// the rollback puts back exactly these (and what their new places overlap).
extern bool gPartitionChanged[UPDT_PATCH_TABLE_ROWS];

// Rows that planning skipped because the partition already holds the image
// (the boot loader matched) while its directory entry still describes the
// old one: a power cut between a write and its entry request leaves that.
// The write rewrites only their entry, with the row's start, size and
// datalen (the image's length). Set by planning.
extern bool gEntryOnly[UPDT_PATCH_TABLE_ROWS];

// Makes the patch directory's "b@ckup" afresh (rm -rf, then mkdir -p; only
// mkdir's result decides) and leaves its path in dir. caller names the
// function in the log. false when the path does not fit or mkdir fails.
bool UPDTFreshBackupDir(const char *caller, char (&dir)[1024]);

// Saves the device dev as file with dd and compares the copy with the first
// size bytes of the device (the whole partition); caller names the function
// in the log. False when dd fails or the copy differs.
bool UPDTBackupPartition(const char *caller, const char *dev, const char *file, uint32_t size);

// Compares the file with the first len bytes of dev (the file must hold
// exactly len bytes), without progress; caller names the function in the
// log. 0 / -1. It is the writer's read-back without the write's progress, so
// it lives beside it in updater_flash_write.cpp and logs as that file does.
int UPDTSameAsDevice(const char *caller, const char *file, const char *dev, int64_t len);

// Opens an image of the package, or a saved copy of a partition, for
// reading: the one way the write, its checks and the backup's binding read
// a file they put onto the flash or compare it with. Descriptor, or -1 with
// errno.
int UPDTOpenImage(const char *path);

// Reads what is left of the open file fd into out: false when it cannot be
// read or holds more than limit bytes.
bool UPDTReadAll(int fd, size_t limit, std::vector<unsigned char> *out);

// Reads the file at path whole into out (opened as UPDTOpenImage does):
// false when it cannot be read or holds more than limit bytes.
bool UPDTReadImage(const char *path, size_t limit, std::vector<unsigned char> *out);

// Places dev's partition at flash address start with size bytes (the flash
// driver's partition request) and remembers the window this process gave
// it; a failed request leaves the window unknown. 0 / -1 (not logged).
int UPDTPlacePartition(const char *dev, uint32_t start, uint32_t size);
// Is dev's window exactly this one because this process placed it there?
// Only this process's own requests count: what the kernel laid out at start
// or another process did is never taken for known.
bool UPDTPlacedAt(const char *dev, uint32_t start, uint32_t size);

// What the flash driver does with a directory-entry request, on a directory
// held in len bytes: the first record (before the end marker) whose name is
// the first 15 characters of name, without regard to case, gets start, size
// and datalen. False when there is no such record.
bool UPDTApplyEntry(unsigned char *dir, size_t len, const char *name, uint32_t start, uint32_t size,
                    uint32_t datalen);
// The records of a directory held in len bytes: those before the first
// record whose first byte is 0xFF, or before the end of the bytes.
std::vector<FIS_DIR_ENTRY> UPDTRecordsIn(const unsigned char *dir, size_t len);

// Does this run go on from the complete backup of an earlier run of the
// same package, one that was cut off or whose rollback failed? Then the
// directory was put back as that run found it, and its partitions may hold
// that run's images, whole or in part. Known once the flash stage has
// looked at "b@ckup", before the plan is made.
bool UPDTCompletingInterruptedRun();
