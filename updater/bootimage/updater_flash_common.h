// What both flash engines share: erase-block arithmetic, placing partition
// devices (the flash run keeps the windows it gave them), directory records
// held in memory, reading an image, the path of the raw backups in the patch
// directory's "b@ckup", and the numbers both engines use alike.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "updater_flash_run.h"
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

// Block size of every "dd" of a partition (its backup, the fixed layout's
// writes and restores), as it shows in the command lines.
inline constexpr uint32_t UPDT_DD_BLOCK = 16384;

// Tries at putting one image (or one backup) onto a partition.
inline constexpr int UPDT_FLASH_ATTEMPTS = 3;

// The "P" progress after the backup of directory record k.
constexpr int UPDTBackupProgress(int k)
{
    return 30 + 5 * k;
}

// "<patch dir>/b@ckup", the backup directory as messages name it: false
// when the path does not fit. The directory itself is reached through
// UPDTOpenBackupDir only.
bool UPDTBackupDirPath(char (&out)[1024]);
// "<dir>/mtd_<name>", the raw backup of the partition name in the backup
// directory dir, as messages name it: false when the path does not fit.
bool UPDTBackupCopyPath(char (&out)[1100], const char *dir, const char *name);
// "mtd_<name>", the raw backup's name in the backup directory: false when it
// does not fit.
bool UPDTBackupCopyName(char (&out)[64], const char *name);

// The backup directory "b@ckup" of the patch directory the run holds
// (updater_patch_dir.h), opened from its descriptor without following a
// link: recognisably root's own (HOLKCDirOpenKept: root's, holding only
// root's entries; whatever its mode: an updater under the caller's umask
// 002 once left it open to its group), closed to all but root (0700) with
// fchmod on the descriptor where its mode differs. What else stands there is
// moved aside whole beside it and the directory made afresh. Every copy and
// the marker are then reached through it with openat, whatever a share user
// renames on the volume meanwhile. The descriptor, or -1 with errno: ENOENT
// when there is none (nothing is made), or the policy's (logged).
int UPDTOpenBackupDir();

// Opens the copy name ("mtd_<name>") in the backup directory open on dir for
// reading, as UPDTOpenImage opens a path: a link is not followed, a FIFO or
// device never waited on, nothing but a regular file opened. *st (may be
// null) gets its fstat. Descriptor, or -1 with errno.
int UPDTOpenBackupCopy(int dir, const char *name, struct stat *st = nullptr);

// Opens an image of the package, or a saved copy of a partition, for
// reading: the one way the write, its checks and the backup's binding read
// a file they put onto the flash or compare it with. Descriptor, or -1 with
// errno.
int UPDTOpenImage(const char *path);

// Opens name, an image of the package (its name relative to the patch
// directory, as the plan holds it), in the patch directory the run holds
// (updater_patch_dir.h), as UPDTOpenImage opens a path: a link at the name
// is not followed, a FIFO or device never waited on, nothing but a regular
// file opened. What the write puts onto the flash is then the checked
// package's, whatever is at gszPatchDir by now. Descriptor, or -1 with errno.
int UPDTOpenPackageImage(const char *name);

// Reads the package image name whole into out (opened as
// UPDTOpenPackageImage does): false when it cannot be read or holds more
// than limit bytes.
bool UPDTReadPackageImage(const char *name, size_t limit, std::vector<unsigned char> *out);

// Reads what is left of the open file fd into out: false when it cannot be
// read or holds more than limit bytes.
bool UPDTReadAll(int fd, size_t limit, std::vector<unsigned char> *out);

// Reads the file at path whole into out (opened as UPDTOpenImage does):
// false when it cannot be read or holds more than limit bytes.
bool UPDTReadImage(const char *path, size_t limit, std::vector<unsigned char> *out);

// Places dev's partition at flash address start with size bytes (the flash
// driver's partition request) and remembers in run.windows the window the
// run gave it; a failed request leaves the window unknown. 0 / -1 (not
// logged).
int UPDTPlacePartition(UPDTFlashRun &run, const char *dev, uint32_t start, uint32_t size);
// Is dev's window exactly this one because the run placed it there? Only the
// run's own requests count: what the kernel laid out at start or another
// process did is never taken for known.
bool UPDTPlacedAt(const UPDTFlashRun &run, const char *dev, uint32_t start, uint32_t size);

// What the flash driver does with a directory-entry request, on a directory
// held in len bytes: the first record (before the end marker) whose name is
// the first 15 characters of name, without regard to case, gets start, size
// and datalen. False when there is no such record.
bool UPDTApplyEntry(unsigned char *dir, size_t len, const char *name, uint32_t start, uint32_t size,
                    uint32_t datalen);
// The records of a directory held in len bytes: those before the first
// record whose first byte is 0xFF, or before the end of the bytes.
std::vector<FIS_DIR_ENTRY> UPDTRecordsIn(const unsigned char *dir, size_t len);
