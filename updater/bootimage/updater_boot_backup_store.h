// The boot files' backup store "<volume>/vornb@ckup": the boot partition's
// copy of every file an install replaces, saved there before the partition
// changes, marked complete for the package whose run made it once every copy
// is on the medium, taken up by a later run of the same package, bound to the
// flash partitions' backup while that one is kept, and put back from by the
// restore.
//
// The directory lies on the volume, which share users may write: it is
// opened once per run, as root's own real directory closed to all but root,
// and every copy and the marker are made, read and removed through that
// descriptor, never through its path, so renaming it away or planting a
// link at its name changes nothing. The marker itself goes through
// updater_backup_marker.h, as the flash backup's does:
//
//     package <digest>
//     saved <size> <file>      (one line per file backed up)
//     absent <file>            (a file the partition did not hold)
//     bound                    (from the flash partitions' backup on)
#pragma once

#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "updater_patch_table.h"

// What the backup of a run found for one file of the partition: a copy saved
// in the backup directory, or no such file in the partition. A restore puts
// back exactly this, never a copy some earlier run left there, and touches
// nothing the run did not back up.
struct UPDTBootBackupRecord {
    std::string file;
    bool saved; // false: the partition had no such file
    off_t size; // of the saved copy
    // The saved copy as the run made it, or found it vouched for by a kept
    // backup's marker: the restore trusts the file of this identity (and
    // root's), whatever other names it has.
    dev_t dev = 0;
    ino_t ino = 0;
};

// One run's backup of the boot files: what it saved or kept, the directory
// it works in and the package it belongs to. It holds the directory's
// descriptor (closed when the backup goes or is opened again), so it is not
// copied.
struct UPDTBootBackup {
    UPDTBootBackup() = default;
    UPDTBootBackup(const UPDTBootBackup &) = delete;
    UPDTBootBackup &operator=(const UPDTBootBackup &) = delete;
    ~UPDTBootBackup();

    // The record of file, or null when the run did not back it up.
    const UPDTBootBackupRecord *Find(std::string_view file) const;
    // Whether the run has a backup of its own to mark: the directory is open
    // and the package it belongs to is known.
    bool Markable() const { return dir >= 0 && !package.empty(); }

    std::vector<UPDTBootBackupRecord> records;
    // The backup directory as the run opened it (O_NOFOLLOW, checked on the
    // descriptor): every later step works on this directory through it,
    // whatever a share user renames or plants on the volume meanwhile. -1
    // before it is open.
    int dir = -1;
    std::string path;    // its path, for messages
    std::string package; // the package the backup belongs to; empty until known
};

// The files to back up, each with whether it is mandatory (its partition's
// copy must be there to be saved).
using UPDTBootBackupFiles = std::vector<std::pair<std::string, bool>>;

// Starts backup afresh (what it recorded dropped, its directory closed) and
// opens gszVolumePath/vornb@ckup for it: a missing volume directory is made
// ("/bin/mkdir -p"); a directory there that is recognisably root's own
// (root's, holding only root's entries, not the patch directory or another
// directory the run holds) is kept with what it holds and its mode set to
// 0700 where it differs; anything else at its name (a share renamed there,
// the package itself) is moved aside whole, mode and contents unchanged, and
// the directory made afresh (HOLKCDirOpenKept). False when the
// directory cannot be had (backup.dir -1; the caller logs).
bool UPDTOpenBootBackup(UPDTBootBackup &backup);

// The package of this run in *out: the digest of its version record and of
// the images of the table's rows to be updated, in table order, as the patch
// directory the run holds has them. False (logged) when one cannot be read.
bool UPDTBootBackupPackage(const UPDTPatchEntry *table, int count, std::string *out);

// The records of the complete backup an earlier run left in backup's
// directory, in *kept, when its marker is root's own, whole and single-
// linked, names package and covers exactly files (mandatory ones saved),
// each saved copy root's own with its recorded size, and, when bound, the
// flash's backup is still marked complete. False otherwise; a marker that
// stands there but cannot be taken up is logged.
bool UPDTReadKeptBootBackup(const UPDTBootBackup &backup, const std::string &package,
                            const UPDTBootBackupFiles &files,
                            std::vector<UPDTBootBackupRecord> *kept);

// Makes backup afresh for package from the partition open at mnt: the marker
// is removed first (the copies are about to change), then every file is
// saved by descriptor as a copy made afresh (an optional file the partition
// does not hold is recorded as absent), and once every copy and the
// directory are on the medium the marker is written for package. False
// (logged) at the first file that cannot be saved (later files are not) or
// when the backup cannot be made durable; the partition is not touched.
bool UPDTMakeBootBackup(UPDTBootBackup &backup, int mnt, const UPDTBootBackupFiles &files,
                        const std::string &package);

// Rewrites backup's marker from its records, bound to the flash's backup or
// not, durably (updater_backup_marker.h). A directory planted at the new
// marker's name is moved aside whole. False with errno (the caller logs).
bool UPDTWriteBootBackupMarker(UPDTBootBackup &backup, bool bound);

// Removes backup's marker, synced, so that a later run makes a backup of its
// own (the copies stay). True also without a directory or a marker; false
// (logged) when it stays.
bool UPDTDropBootBackupMarker(UPDTBootBackup &backup);

// Whether the flash partitions' backup of the patch directory is marked
// complete (a file only root can have made).
bool UPDTFlashBackupMarked();

// The saved copy of rec in backup's directory, opened to read (no link
// followed) with *st filled, when it is still the copy the backup made or
// kept (its identity) and root's own; else -1.
int UPDTOpenSavedBootCopy(const UPDTBootBackup &backup, const UPDTBootBackupRecord &rec,
                          struct stat *st);
