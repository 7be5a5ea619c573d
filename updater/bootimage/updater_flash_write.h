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

// Looks at the complete backup that an earlier run left in
// "<patch dir>/b@ckup" (it was cut off, or its rollback failed) before this
// run plans: when its marker names this package and every saved partition
// holds what that run saved or planned (or erased flash), this run goes on
// from it (UPDTCompletingInterruptedRun): the directory partition is put
// back from it unless the flash already holds exactly that copy, so that
// this run plans from the directory as that run found it, and the backup
// is kept. Otherwise its marker is removed (synced) and the backup made
// afresh. 0 (also without such a backup), -1 when the put-back or the
// removal failed.
int UPDTTakeUpEarlierBackup();

// Removes the marker of "<patch dir>/b@ckup" and makes the removal durable,
// once the write and its check have succeeded: the flash then holds this
// run's images, and the backup (kept for a later rollback) no longer
// describes a flash a later run could go on from. 0 / -1 (logged).
int UPDTRetireBackupMarker();

// Saves each of the n directory partitions as "<patch dir>/b@ckup/mtd_<name>"
// (the directory made afresh), each copy compared with its partition, writing
// progress 30 + 5 x k after record k, then marks the backup complete for this
// run (updater_flash_backup.h). A run that goes on from an earlier run's
// backup (UPDTTakeUpEarlierBackup) keeps it instead. 0 / -1.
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
// did not change is not touched, and a placement request is made only for a
// window this run has not given the device already. When a directory-entry
// request fails, the directory partition is put back whole at the end. Every
// row is tried; -1 when any of them could not be restored (the backup is
// then marked complete again: it holds the only copy of what stays
// unrestored), else 0.
int UPDTRollBack(FIS_DIR_ENTRY *list, int n);
