// What binds the flash backup "b@ckup" of the patch directory to the run that
// made it. Its marker "complete" is written once every copy is on the medium
// and names the package (a digest of its version record and of each of its
// images), the directory the run saved and the rows it planned. A later run
// goes on from that backup only for the same package and only while every
// saved partition holds what that run saved or planned (or erased flash,
// which a cut-off erase or write leaves); otherwise the backup describes a
// flash that is gone and a fresh one is made.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "updater_flash_run.h"
#include "updater_state.h"
#include "vorn/mtd.h"

// The line that names the package in the patch directory the run holds:
// "package <digest>" of its version record "VERSION" and the image of every
// row of gPatchTable (updater_backup_marker.h; a missing image counts as
// missing), or "" when a file cannot be read (no marker names such a
// package).
std::string UPDTPackageName();

// This run: the package, the n records as read, and the rows of gPatchTable
// as the write will work on them (rebalanced on a copy when a row has a
// negative balance, as the write rebalances the table against the flash
// planning found, flash.planned), with the rows planning marked for their
// directory entry only (flash.entryOnly).
UPDTBackupRun UPDTThisRun(const FIS_DIR_ENTRY *list, int n, const UPDTFlashRun &flash);

// The marker's text, and the run a text describes (false when it is not a
// whole marker of this format: one of an older updater names no run).
std::string UPDTMarkerText(const UPDTBackupRun &run);
bool UPDTParseMarker(const std::string &text, UPDTBackupRun *run);

// Writes the marker into the backup directory open on dir and makes it
// durable (updater_backup_marker.h); the copies must be on the medium
// before. true / false with errno.
bool UPDTWriteBackupMarker(int dir, const UPDTBackupRun &run);

// Reads the marker of the backup directory open on dir, a file only root can
// have made and no link. false when it is absent, foreign or not a whole
// marker.
bool UPDTReadBackupMarker(int dir, UPDTBackupRun *run);

// Removes the marker of the backup directory open on dir (shown: its path
// in messages) and makes the removal durable. 0 when no marker stands there
// afterwards (also when there was none), else -1 (logged under caller).
int UPDTRemoveBackupMarker(const char *caller, int dir, const char *shown);

// Does every saved partition hold, byte for byte, what the run saved, what
// it planned, or erased flash? Each partition is read through its device
// placed at its saved record (a window of the flash run, flash.windows);
// *placed receives the devices whose window this changed. The copies are
// those of the backup directory open on dir (shown: its path in messages),
// the images the package's in the patch directory the run holds. false
// (logged under caller) also when a copy or an image cannot be read.
bool UPDTFlashHoldsRunContent(const char *caller, int dir, const char *shown,
                              const UPDTBackupRun &run, UPDTFlashRun &flash,
                              std::vector<std::string> *placed);
