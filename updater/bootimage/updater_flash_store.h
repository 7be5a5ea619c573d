// The flash backup store "<patch dir>/b@ckup": made afresh, filled with a raw
// copy of each partition ("mtd_<name>", each compared with its partition),
// marked complete for the run that made it, taken up by a later run of the
// same package, and retired once the write has succeeded.
#pragma once

#include <cstdint>

#include "updater_flash_run.h"
#include "vorn/mtd.h"

// Makes the patch directory's "b@ckup" afresh (rm -rf, then mkdir -p, run
// in the patch directory the run holds; only mkdir's result decides),
// closes it to all but root (0700, whatever the umask) and leaves its path
// (for messages) in dir. caller names the function in the log. The
// directory's descriptor (UPDTOpenBackupDir), or -1 when the path does not
// fit, mkdir fails or what stands there is no directory of root's.
int UPDTFreshBackupDir(const char *caller, char (&dir)[1024]);

// Saves the device dev as the copy name in the backup directory open on dir
// with dd (file: the copy's path in the log) and compares the copy with the
// first size bytes of the device (the whole partition); caller names the
// function in the log. False when dd fails or the copy differs.
bool UPDTBackupPartition(const char *caller, const char *dev, int dir, const char *file,
                         const char *name, uint32_t size);

// Looks at the complete backup that an earlier run left in
// "<patch dir>/b@ckup" (it was cut off, or its rollback failed) before this
// run plans. A directory of root's holds it whatever its mode, and is
// closed to all but root (0700, the copies 0644) before it is looked at
// further. When its marker names this package and every saved partition
// holds what that run saved or planned (or erased flash), this run goes on
// from it (run.completing, run.backup): the directory partition is put
// back from it unless the flash already holds exactly that copy, so that
// this run plans from the directory as that run found it, and the backup
// is kept. Otherwise its marker is removed (synced) and the backup made
// afresh. 0 (also without such a backup), -1 when the put-back or the
// removal failed.
int UPDTTakeUpEarlierBackup(UPDTFlashRun &run);

// Removes the marker of "<patch dir>/b@ckup" and makes the removal durable,
// once the write and its check have succeeded: the flash then holds this
// run's images, and the backup (kept for a later rollback) no longer
// describes a flash a later run could go on from. 0 / -1 (logged).
int UPDTRetireBackupMarker();

// Saves each of the n directory partitions as "<patch dir>/b@ckup/mtd_<name>"
// (the directory made afresh), each copy compared with its partition, writing
// progress 30 + 5 x k after record k, then marks the backup complete for this
// run (updater_flash_backup.h) and keeps what it says in run.backup. A run
// that goes on from an earlier run's backup (UPDTTakeUpEarlierBackup) keeps
// it instead. 0 / -1.
int UPDTBackupOldPartition(FIS_DIR_ENTRY *list, int n, UPDTFlashRun &run);
