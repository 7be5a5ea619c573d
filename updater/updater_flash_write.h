// Carrying out the flash plan: the raw backup of every directory partition,
// writing the planned images with erase, copy, read-back and up to three
// attempts, the directory-entry rewrite, and the rollback from the backup.
#pragma once

#include <cstddef>
#include <cstdint>

#include "updater_state.h"
#include "vorn/mtd.h"

// Progress of the flash write, in work units: bytes, erasing weighted 5 to 1
// against writing and reading back. The value shown is
// 60 + gProgressDone x 40 / gProgressTotal.
extern uint64_t gProgressTotal; // work estimate, set by UPDTDoPatch
extern uint64_t gProgressDone;  // work done in the current attempt and before it
extern uint64_t gEraseWorkDone; // work of every completed erase pass (5 x device size)

// When "<patch dir>/b@ckup" holds the complete backup of an earlier run
// that was cut off (or whose rollback failed), puts the directory partition
// back from it unless the flash already holds exactly that copy: the run
// then plans from the directory as it was before the interrupted run. 0
// (also when there is no such backup), -1 when the put-back failed.
int UPDTPutBackEarlierDirectory();

// Saves each of the n directory partitions as "<patch dir>/b@ckup/mtd_<name>"
// (the directory made afresh), each copy compared with its partition, writing
// progress 30 + 5 x k after record k. 0 / -1.
int UPDTBackupOldPartition(FIS_DIR_ENTRY *list, int n);

// Writes every row of gPatchTable marked fneedupdate, in table order,
// rebalancing first when a row has a negative balance; list and n are only
// checked. A row's partition is placed, unlocked, erased, written from
// "<patch dir>/<file>" and read back (three attempts), then its directory
// entry is rewritten. The first row that cannot be written ends the call with
// -1; rows written before it stay written (the rollback's work). 0 / -1.
int UPDTDoPatch(FIS_DIR_ENTRY *list, int n);

// Copies the file src onto the device dev from offset 0 through one buffer of
// bufsize bytes; the file must hold exactly len bytes. Each chunk advances
// gProgressDone and writes progress. 0 / -1 (-1 without a message for a null
// path, len 0 or below, or bufsize 0).
int UPDTCopyFile(const char *src, const char *dev, int64_t len, size_t bufsize);

// Reads src and dev from offset 0 in chunks of up to bufsize bytes and
// compares them; src must hold exactly len bytes. Each chunk advances
// gProgressDone and writes progress. 0 / -1, arguments as UPDTCopyFile.
int UPDTVerifyFile(const char *src, const char *dev, int64_t len, size_t bufsize);

// Puts back every partition the write changed (gPartitionChanged, and the
// partitions whose old place a changed one now overlaps) from its backup and
// its directory record in list (as read before the update): the directory
// partition first, then the others in table order, each erased, written and
// read back with up to three attempts like an image; a partition the write
// did not change is not touched. When a directory-entry request fails, the
// directory partition is put back whole at the end. Every row is tried; -1
// when any of them could not be restored, else 0.
int UPDTRollBack(FIS_DIR_ENTRY *list, int n);
