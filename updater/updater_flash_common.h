// What both flash engines share: erase-block arithmetic, the record of the
// partitions a write changed, and the raw backup of a partition into the
// patch directory's "b@ckup".
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>

#include "updater_state.h"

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
