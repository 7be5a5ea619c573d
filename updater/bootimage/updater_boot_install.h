// The boot-partition installer: on models that boot from eMMC the boot images
// are plain files of a boot partition mounted on "/tmp/bootmnt". The flash
// stage runs, on gEmmcPatchTable with the partition mounted and the patch
// directory as working directory:
//
//     VORNBootInitPatch -> VORNBootBackupPatch (not in a group update)
//       -> VORNBootInstallPatch -> VORNBootVerifyPatch("/tmp/bootmnt")
//
// and VORNBootRestorePatch after a failed install or verify, or in the
// rollback after a later failure. The operations neither mount nor lock.
//
// Every operation takes a table and its row count and walks rows 0..count-1;
// it reads name, file, mandatory and fneedupdate and writes fneedupdate and
// datalen (VORNBootInitPatch only). Files are named relative to the patch
// directory (the image) and to "/tmp/bootmnt" (its copy in the partition).
#pragma once

#include "updater_patch_table.h"

inline constexpr char UPDT_BOOT_MOUNT_POINT[] = "/tmp/bootmnt";
inline constexpr char UPDT_EMMC_BOOT_DEVICE[] = "/dev/sda4";
// The directory on gszVolumePath that keeps the replaced boot files.
inline constexpr char UPDT_BOOT_BACKUP_DIR[] = "vornb@ckup";

// Per row: fneedupdate 1 and datalen the image's allocated size (512-byte
// blocks) when the patch directory holds the image; otherwise fneedupdate 0
// and datalen the allocated size of the partition's copy (0 when it has none).
// -1 at the first row whose image is mandatory but missing, or whose stat
// fails otherwise (later rows untouched); else 0.
int VORNBootInitPatch(UPDTPatchEntry *table, int count);

// Saves the partition's copy of every row to be updated, and the partition's
// "checksum.vorn", into gszVolumePath/vornb@ckup (made when missing with
// mode 0700; root's own real directory is kept with what it holds, never
// emptied or removed, and its mode set to 0700; what else stands at its
// name is moved aside whole, logged, and the directory made afresh; see
// HOLKCDirOpenKept). The directory is opened once; every copy is made, read
// and removed through that descriptor (a directory at a copy's name is moved
// aside whole), so renaming it away or planting a link at its name on the
// volume changes nothing. A row whose file the partition
// does not hold is recorded as absent, so that a restore removes the
// installed file instead of putting back a copy left there by an earlier
// run. Once every copy and the directory are on the medium, the file
// "complete" there marks the backup complete for this package (its version
// record and images); the partition is not touched before. A backup marked
// complete for this package, with every copy whole, is kept instead of
// copied over: a run that was cut off leaves its only good copies there.
// The record lives in this process until the next backup.
// -1 when the directory cannot be made, when a mandatory row cannot be saved
// (later rows are not saved), when an optional file the partition holds
// cannot be saved (it could not be put back), or when the backup cannot be
// made durable; the partition is as it was. Else 0.
int VORNBootBackupPatch(UPDTPatchEntry *table, int count);

// Copies the image of every row to be updated into the partition (rows whose
// file is "updater" or "VERSION", or "hda1.tgz" on models without eMMC boot,
// are removed from it instead) and, when isSmallUpdate is 0, replaces the
// partition's "checksum.vorn" by the lines of the patch's list that contain
// an installed image's name (any case; "/bin/grep -i"), so that lines of rows
// not updated are dropped. With isSmallUpdate nonzero the partition keeps its
// list. Each file is written beside the old one (".<file>.new"), synced,
// renamed over it and the directory synced, so that a power cut leaves the
// old file or the new one whole; where the partition has no room for the
// second copy it is written over the old one (logged). Ends with
// "/bin/sync". 0; the version reader's error number (6 or 8 for the
// installed system, 7 or 9 for the patch) when a record is unreadable; -1
// for any other failure (what was done for earlier rows stays: the caller
// restores).
int VORNBootInstallPatch(UPDTPatchEntry *table, int count, int isSmallUpdate);

// 0 when the checksum list of dir holds (VORNCksumDirVerify), else -1,
// including a check that could not run.
int VORNBootVerifyPatch(const char *dir);

// Puts back every row to be updated, and the partition's "checksum.vorn",
// as the backup of this run found them (or kept from an earlier run): the
// saved copy is written back as the install writes, a file the partition
// did not hold is removed. A row this run did not back up (a group update
// makes no backup) is left as it is and counts as failed. Goes on after a
// failed row; -1 when any row failed, else 0, and then the backup's complete
// marker is removed (a failed restore leaves it for a later run).
int VORNBootRestorePatch(UPDTPatchEntry *table, int count);

// The flash partitions' backup of this run is complete ("b@ckup/complete"
// of the patch directory): from now on this run's backup is kept by a later
// run only together with it, so that a failed later run puts back boot
// files and flash of one and the same time. Rewrites the marker, synced.
// 0 (also without a backup to bind), or -1 (logged).
int VORNBootBackupBind();

// The update has ended and no longer needs this run's backup: its complete
// marker is removed, synced, so that a later run makes a backup of its own
// (the copies stay); while the flash's complete backup is still there the
// marker stays with it (logged). 0, or -1 (logged) when the marker could not
// be removed. Nothing to do without a backup.
int VORNBootBackupRelease();

// Makes the mount point "/tmp/bootmnt" root's own real directory with mode
// 0755 whatever the umask: root's own directory is kept and its mode set;
// one with a file system already mounted on it is used as it is (the
// caller checks that it is the boot partition); anything else (a local
// user's directory, a link, a file, a FIFO) is moved aside whole, never
// followed (root may: /tmp is sticky), and the directory made afresh. 0, or
// -1 (logged).
int UPDTMakeBootMountPoint();
