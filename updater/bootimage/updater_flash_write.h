// Carrying out the flash plan: the device I/O (copy, read-back, erase pass,
// the attempts at a partition, reading a directory, the write's progress),
// writing the planned images, the directory-entry rewrite, the check of the
// flash after the write, and the rollback from the backup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "updater_flash_run.h"
#include "updater_state.h"
#include "vorn/mtd.h"

// Progress of the flash write, in work units: bytes, erasing weighted 5 to 1
// against writing and reading back. The value shown is
// 60 + gProgressDone x 40 / gProgressTotal.
extern uint64_t gProgressTotal; // work estimate, set by UPDTDoPatch
extern uint64_t gProgressDone;  // work done in the current attempt and before it
extern uint64_t gEraseWorkDone; // work of every completed erase pass (5 x device size)

// Writes every row of gPatchTable marked fneedupdate, in table order,
// rebalancing first when a row has a negative balance; list and n are only
// checked. A row's partition is placed, unlocked, erased, written from
// "<patch dir>/<file>" and read back (three attempts), then its directory
// entry is rewritten. The first row that cannot be written ends the call with
// -1; rows written before it stay written (the rollback's work). run says
// which rows planning marked for their entry only and whether the run goes
// on from an earlier backup; the rows the write changed are left in it.
// 0 / -1.
int UPDTDoPatch(FIS_DIR_ENTRY *list, int n, UPDTFlashRun &run);

// Copies the file src onto the device dev from offset 0 through one buffer of
// bufsize bytes; the file must hold exactly len bytes. Each chunk advances
// gProgressDone and writes progress. 0 / -1 (-1 without a message for a null
// path, len 0 or below, or bufsize 0).
int UPDTCopyFile(const char *src, const char *dev, int64_t len, size_t bufsize);

// Reads src and dev from offset 0 in chunks of up to bufsize bytes and
// compares them; src must hold exactly len bytes. Each chunk advances
// gProgressDone and writes progress. 0 / -1, arguments as UPDTCopyFile.
int UPDTVerifyFile(const char *src, const char *dev, int64_t len, size_t bufsize);

// Puts back every partition the write changed (run.changed, and the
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
int UPDTRollBack(FIS_DIR_ENTRY *list, int n, UPDTFlashRun &run);

// Compares the file open on fd (from its start; shown: its path in the log)
// with the first len bytes of dev (the file must hold exactly len bytes),
// without progress; caller names the function in the log. 0 / -1. The
// writer's read-back without the write's progress.
int UPDTSameAsDeviceFd(const char *caller, int fd, const char *shown, const char *dev, int64_t len);

// Is the partition name the FIS directory's own?
bool UPDTHoldsDirectory(const char *name);

// The directory records on dev (a device, or a saved copy of one), or false
// (logged under caller).
bool UPDTReadDirectory(const char *caller, const char *dev, std::vector<FIS_DIR_ENTRY> *out);

// What a restore does with the directory entry of the partition it puts back.
enum class UPDTEntryMode { kRewrite, kKeep };

// Puts the partition of the directory record rec back from its backup
// "mtd_<name>" in the backup directory open on dir (UPDTOpenBackupDir): placed where the record
// says (unless the run gave the device that window already), left as it is when it still holds
// the backup, else written like an image (erase, copy, read-back, three attempts), then, with
// UPDTEntryMode::kRewrite, its directory entry. *entryFailed is set when only the entry request
// failed. Logged under caller. 0 / -1.
int UPDTRestoreRecord(const char *caller, int dir, const FIS_DIR_ENTRY &rec,
                      UPDTEntryMode entryMode, bool *entryFailed, UPDTFlashRun &run);
