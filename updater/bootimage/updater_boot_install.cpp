// The boot-partition installer (see updater_boot_install.h).
//
// Every program runs from an argument vector: the volume path comes from the
// command line and the file names from the patch table, so no shell ever sees
// them, and "--" keeps a name that begins with "-" from being read as an
// option. A program killed by a signal counts as failed. The messages print
// the vector joined by blanks.
//
// The backup directory lies on the volume, which share users may write: it
// is worked on through one descriptor, by its store
// (updater_boot_backup_store.h), never by a program given a path there. The
// boot partition is root's alone; its files are replaced by temporary name,
// sync and rename, so that a power cut leaves the old file or the new one,
// and the backup is marked complete before the first of them changes.
#include "updater_boot_install.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <syslog.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "holkc/owners.h"
#include "holkc/safefile.h"
#include "updater_backup_marker.h"
#include "updater_boot_backup_store.h"
#include "updater_cksum.h"
#include "updater_error.h"
#include "updater_flash_common.h"
#include "updater_fd.h"
#include "updater_package_image.h"
#include "updater_patch_dir.h"
#include "updater_paths.h"
#include "updater_state.h"
#include "updater_util.h"
#include "updater_version.h"
#include "holkc/log.h"

namespace {

constexpr char kListName[] = "checksum.vorn";
// The list being assembled: a scratch file of its own named after
// "/tmp/%s.tmp" of the list's name, gone on every way out.
constexpr char kTmpListPattern[] = "/tmp/checksum.vorn.tmp.XXXXXX";
constexpr char kCp[] = "/bin/cp";
constexpr char kRm[] = "/bin/rm";
// The mount point the installer makes, whatever the caller's umask.
constexpr mode_t kDirMode = 0755;
// The blocks in which two files are compared.
constexpr size_t kCompareBlock = 64 * 1024;

// This run's backup of the boot files. The flash stage calls the entry
// points one after another (VORNBootBackupPatch, VORNBootInstallPatch,
// VORNBootRestorePatch, VORNBootBackupBind, VORNBootBackupRelease) with
// nothing but the table, or nothing at all: the backup the first one makes
// must outlive that call, for the restore and the later rewrites of its
// marker to work on exactly that backup, its records and its directory.
// This is the one state the installer keeps between calls; each
// VORNBootBackupPatch starts it afresh, and every other step is handed it.
UPDTBootBackup sRunBackup;

std::string Join(std::string_view dir, std::string_view name)
{
    std::string path(dir);
    path += '/';
    path += name;
    return path;
}

std::string InPartition(std::string_view file)
{
    return Join(UPDT_BOOT_MOUNT_POINT, file);
}

// The name a file of the partition is written under before it is renamed
// over the old one.
std::string NewName(std::string_view file)
{
    std::string name = ".";
    name += file;
    name += ".new";
    return name;
}

// Runs argv[0] with argv and waits (UPDTRun's result). These programs stand
// for plain shell commands: their failures are reported in the installer's
// own words only.
int Run(const char *const argv[])
{
    return UPDTRun(argv, {.logAs = nullptr});
}

// Tables come from the flash stage; a row without a name or a file would be
// a caller's mistake, not a missing image.
bool ValidTable(const UPDTPatchEntry *table, int count, const char *caller)
{
    bool ok = count >= 0 && (count == 0 || table != nullptr);
    for (int i = 0; ok && i < count; ++i) {
        ok = table[i].name != nullptr && table[i].file != nullptr;
    }
    if (!ok) {
        HOLKC_LOG_FN_AS(LOG_ERR, caller, "parameter error");
    }
    return ok;
}

uint32_t AllocatedSize(const struct stat &st)
{
    return static_cast<uint32_t>(static_cast<uint64_t>(st.st_blocks) * 512);
}

mode_t CurrentUmask()
{
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// What a file of bytes takes in a file system of blocks: the data rounded
// up to blocks, and the file system's own blocks that map them (a 32nd
// covers the indirect blocks of 1 KiB file systems).
uint64_t SpaceFor(uint64_t bytes, uint64_t block)
{
    return (bytes + block - 1) / block * block + bytes / 32 + 16 * block;
}

// Whether the partition, open at mnt, has room for a second copy of bytes
// beside the file it replaces. *why says how much is free and needed.
bool RoomForSecondCopy(int mnt, uint64_t bytes, std::string *why)
{
    struct statvfs vfs;
    if (fstatvfs(mnt, &vfs) != 0 || vfs.f_frsize == 0) {
        return true; // the copy itself will tell
    }
    const uint64_t need = SpaceFor(bytes, vfs.f_bsize != 0 ? vfs.f_bsize : vfs.f_frsize);
    const uint64_t free = static_cast<uint64_t>(vfs.f_bfree) * vfs.f_frsize;
    *why = std::to_string(free) + " bytes free, " + std::to_string(need) + " needed";
    return free >= need;
}

// Whether a copy of bytes into the file open at fd, which failed, ran out
// of room: what is left free for this process cannot take the rest of it.
bool RanOutOfRoom(int mnt, int fd, uint64_t bytes, std::string *why)
{
    struct statvfs vfs;
    struct stat st;
    if (fstatvfs(mnt, &vfs) != 0 || vfs.f_frsize == 0 || fstat(fd, &st) != 0) {
        return false;
    }
    const uint64_t written = static_cast<uint64_t>(st.st_size);
    const uint64_t rest = written < bytes ? bytes - written : 0;
    const uint64_t free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    *why = "the copy stopped at " + std::to_string(written) + " bytes with " +
           std::to_string(free) + " bytes free";
    return free < SpaceFor(rest, vfs.f_bsize != 0 ? vfs.f_bsize : vfs.f_frsize);
}

// Puts new content at file in the partition (open at mnt): written beside
// it under NewName, synced, given the old file's owner and mode (newMode
// without an old file), renamed over it, and the directory synced, so that
// a power cut leaves the old file or the new one whole. fill(dest, fd)
// writes the content into the new file, named dest and open at fd (errno
// ENOSPC or EDQUOT when it ran out of room). Where the partition has no room
// for the second copy, found before or by the copy, inPlace() writes over
// the old file as the installer always did. 0, or -1 (what was written
// beside is gone).
template <typename Fill, typename InPlace> int ReplaceInPartition(int mnt, const char *file,
                                                                  uint64_t bytes, mode_t newMode,
                                                                  Fill fill, InPlace inPlace)
{
    const std::string tmp = NewName(file);
    const std::string tmpPath = InPartition(tmp);
    auto writtenInPlace = [&](const std::string &why) {
        HOLKC_LOG(LOG_ERR, "no room for a second copy of [%s] (%s): written in place",
                  InPartition(file).c_str(), why.c_str());
        return inPlace();
    };
    // Left by a run that was cut off.
    if (unlinkat(mnt, tmp.c_str(), 0) != 0 && errno != ENOENT) {
        HOLKC_LOG(LOG_ERR, "fail to remove [%s] [%m]", tmpPath.c_str());
        return -1;
    }
    std::string why;
    if (!RoomForSecondCopy(mnt, bytes, &why)) {
        return writtenInPlace(why);
    }
    struct stat old;
    const bool haveOld = fstatat(mnt, file, &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);
    UPDTNewFile next(mnt, tmp);
    const int fd = next.fd();
    bool ok = fd >= 0;
    if (ok) {
        errno = 0;
        ok = fill(tmpPath, fd);
    }
    if (ok && haveOld) {
        ok = fchown(fd, old.st_uid, old.st_gid) == 0 && fchmod(fd, old.st_mode & 07777) == 0;
    } else if (ok) {
        ok = fchmod(fd, newMode) == 0;
    }
    ok = ok && next.Sync();
    if (!ok) {
        const int e = errno;
        const bool full =
            e == ENOSPC || e == EDQUOT || (fd >= 0 && RanOutOfRoom(mnt, fd, bytes, &why));
        // The in-place copy needs the room the new file took.
        next.Discard();
        if (full) {
            return writtenInPlace(e == ENOSPC || e == EDQUOT ? std::strerror(e) : why);
        }
        HOLKC_LOG(LOG_ERR, "fail to write [%s] [%s]", tmpPath.c_str(), std::strerror(e));
        return -1;
    }
    if (!next.PutOver(file)) {
        HOLKC_LOG(LOG_ERR, "fail to put [%s] in place [%m]", tmpPath.c_str());
        return -1;
    }
    if (!next.SyncDir()) {
        HOLKC_LOG(LOG_ERR, "fsync %s fail [%m]", UPDT_BOOT_MOUNT_POINT);
        return -1;
    }
    return 0;
}

// The partition's top directory, or -1 (logged).
int OpenPartition()
{
    const int fd = open(UPDT_BOOT_MOUNT_POINT, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        HOLKC_LOG(LOG_ERR, "fail to open [%s] [%m]", UPDT_BOOT_MOUNT_POINT);
    }
    return fd;
}

// fsync of file in the partition (a copy written in place).
bool SyncInPartition(int mnt, const char *file)
{
    HOLKCFd fd(openat(mnt, file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    return fd.get() >= 0 && fsync(fd.get()) == 0;
}

// Puts one file of the partition back as backup found it.
bool RestoreOne(int mnt, const UPDTBootBackup &backup, const char *file)
{
    const UPDTBootBackupRecord *rec = backup.Find(file);
    const std::string target = InPartition(file);
    if (rec == nullptr || backup.dir < 0) {
        HOLKC_LOG(LOG_ERR, "No backup of [%s] was made in this run", target.c_str());
        return false;
    }
    if (rec->saved) {
        const std::string saved = Join(backup.path, file);
        struct stat st;
        HOLKCFd in(UPDTOpenSavedBootCopy(backup, *rec, &st));
        int rc = -1;
        if (in.get() >= 0) {
            rc = ReplaceInPartition(
                mnt, file, static_cast<uint64_t>(st.st_size), st.st_mode & 0777,
                [&](const std::string &, int out) { return UPDTCopyFd(in.get(), out, st.st_size); },
                [&] {
                    HOLKCFd out(openat(mnt, file,
                                       O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                                       st.st_mode & 0777));
                    return out.get() >= 0 && UPDTCopyFd(in.get(), out.get(), st.st_size) &&
                                   fsync(out.get()) == 0
                               ? 0
                               : -1;
                });
        }
        HOLKC_LOG(LOG_ERR, "Copying file [%s] as [%s], result[%d]", saved.c_str(), target.c_str(),
                  rc);
        return rc == 0;
    }
    // The partition had no such file: it is removed, and already being gone
    // is what was wanted.
    int rc = unlinkat(mnt, file, 0);
    if (rc != 0 && errno == ENOENT) {
        rc = 0;
    }
    if (rc == 0) {
        unlinkat(mnt, NewName(file).c_str(), 0);
        rc = fsync(mnt);
    }
    HOLKC_LOG(LOG_ERR, "Removing file [%s], result[%d]", target.c_str(), rc);
    return rc == 0;
}

// A row that takes its file out of the partition instead of installing it.
bool IsRemoval(std::string_view file)
{
    return file == "updater" || file == "VERSION" || (file == "hda1.tgz" && gSupportEmmcBoot == 0);
}

// Appends the lines of the patch's list that hold file's name, in any case,
// to the list being assembled at tmpList.
bool PickChecksumLines(const char *file, const char *tmpList)
{
    std::string text;
    if (UPDTAppendChecksumLines(file, UPDTLineMatch::kPattern, tmpList, &text) != 0) {
        HOLKC_LOG(LOG_ERR, "Fail to get checksum. [%s]", text.c_str());
        return false;
    }
    HOLKC_LOG(LOG_ERR, "checksum generated by [%s]", text.c_str());
    return true;
}

// Copies src (a file of the patch directory or the list being assembled)
// into the partition as file, by temporary name and rename; cp reads src
// as it always did. options as for UPDTRun (display: the command as the log
// shows it, the copy's effect). 0, or the failing step's result.
int CopyIntoPartition(int mnt, const char *src, const char *file, const UPDTRunOptions &options)
{
    struct stat st;
    const bool known = stat(src, &st) == 0;
    const uint64_t bytes = known ? static_cast<uint64_t>(st.st_size) : 0;
    // A new file gets the mode cp gives one.
    const mode_t newMode = (known ? st.st_mode & 0777 : 0644) & ~CurrentUmask();
    int rc = 0;
    const int result = ReplaceInPartition(
        mnt, file, bytes, newMode,
        [&](const std::string &dest, int) {
            const char *const argv[] = {kCp, "-f", "--", src, dest.c_str(), nullptr};
            rc = UPDTRun(argv, options);
            // Why cp failed is not known here: the partition's state tells.
            errno = 0;
            return rc == 0;
        },
        [&] {
            const std::string target = InPartition(file);
            const char *const argv[] = {kCp, "-f", "--", src, target.c_str(), nullptr};
            rc = UPDTRun(argv, options);
            return rc == 0 && SyncInPartition(mnt, file) ? 0 : -1;
        });
    return result == 0 ? 0 : rc != 0 ? rc : -1;
}

// Installs or removes one row's file.
bool InstallOne(int mnt, const char *file, int isSmallUpdate, const char *tmpList)
{
    int rc;
    if (IsRemoval(file)) {
        HOLKC_LOG(LOG_ERR, "file [%s/%s] is being removed", UPDT_BOOT_MOUNT_POINT, file);
        const std::string target = InPartition(file);
        const char *const argv[] = {kRm, "-f", "--", target.c_str(), nullptr};
        rc = Run(argv);
        if (rc == 0 && fsync(mnt) != 0) {
            rc = -1;
        }
    } else {
        if (isSmallUpdate == 0 && !PickChecksumLines(file, tmpList)) {
            return false;
        }
        HOLKC_LOG(LOG_ERR, "file [%s] is being copied to [%s]", file, UPDT_BOOT_MOUNT_POINT);
        rc = CopyIntoPartition(mnt, file, file, {.logAs = nullptr});
    }
    if (rc != 0) {
        HOLKC_LOG(LOG_ERR, "fail to install patch.");
        return false;
    }
    HOLKC_LOG(LOG_ERR, "file [%s/%s] process done.", UPDT_BOOT_MOUNT_POINT, file);
    return true;
}

// Whether the files open at a and b hold the same bytes.
bool SameContent(int a, int b)
{
    struct stat sa;
    struct stat sb;
    if (fstat(a, &sa) != 0 || fstat(b, &sb) != 0 || sa.st_size != sb.st_size) {
        return false;
    }
    std::unique_ptr<char[]> ba(new char[kCompareBlock]);
    std::unique_ptr<char[]> bb(new char[kCompareBlock]);
    for (off_t at = 0; at < sa.st_size;) {
        const size_t want = static_cast<size_t>(std::min<off_t>(kCompareBlock, sa.st_size - at));
        const ssize_t na = pread(a, ba.get(), want, at);
        const ssize_t nb = pread(b, bb.get(), want, at);
        if (na <= 0 || na != nb || std::memcmp(ba.get(), bb.get(), static_cast<size_t>(na)) != 0) {
            return false;
        }
        at += na;
    }
    return true;
}

// Whether each line of the file open at fd is a line of the patch's list
// (the working directory's): all a list this package installs holds.
bool LinesOfPackageList(int fd)
{
    struct stat st;
    HOLKCFd list(HOLKCFileOpenRegularAt(AT_FDCWD, kListName, O_RDONLY, &st));
    std::vector<unsigned char> mine;
    std::vector<unsigned char> theirs;
    constexpr size_t kListLimit = 1 << 20;
    if (list.get() < 0 || lseek(fd, 0, SEEK_SET) != 0 ||
        !UPDTReadAll(list.get(), kListLimit, &theirs) || !UPDTReadAll(fd, kListLimit, &mine)) {
        return false;
    }
    std::vector<std::string> lines;
    const std::string all(theirs.begin(), theirs.end());
    for (size_t pos = 0; pos < all.size();) {
        const size_t end = all.find('\n', pos);
        lines.push_back(all.substr(pos, end == std::string::npos ? end : end + 1 - pos));
        pos = end == std::string::npos ? all.size() : end + 1;
    }
    const std::string text(mine.begin(), mine.end());
    for (size_t pos = 0; pos < text.size();) {
        const size_t end = text.find('\n', pos);
        const std::string line = text.substr(pos, end == std::string::npos ? end : end + 1 - pos);
        if (std::find(lines.begin(), lines.end(), line) == lines.end()) {
            return false;
        }
        pos = end == std::string::npos ? text.size() : end + 1;
    }
    return true;
}

// Whether each file of the partition (open at mnt) that the kept backup
// covers is as a cut or failed run of this package leaves it: what the
// backup saved (or absent, as it found it), or what this package installs
// there (its image; absent for a removal; a list of lines of the patch's
// list). Anything else was put there since by another install, and the
// kept copies would put back boot files older than that. The first file
// that is neither goes to *which.
bool PartitionAsThisPackageLeavesIt(int mnt, int dir, const UPDTPatchEntry *table, int count,
                                    const std::vector<UPDTBootBackupRecord> &kept,
                                    std::string *which)
{
    for (const UPDTBootBackupRecord &r : kept) {
        *which = r.file;
        struct stat st;
        HOLKCFd now(HOLKCFileOpenRegularAt(mnt, r.file.c_str(), O_RDONLY | O_NOFOLLOW, &st));
        const bool absent = now.get() < 0 && errno == ENOENT;
        if (now.get() < 0 && !absent) {
            return false;
        }
        if (!r.saved && absent) {
            continue;
        }
        if (r.saved && !absent) {
            HOLKCFd copy(HOLKCFileOpenRegularAt(dir, r.file.c_str(), O_RDONLY | O_NOFOLLOW, &st));
            if (copy.get() >= 0 && SameContent(copy.get(), now.get())) {
                continue;
            }
        }
        if (r.file == kListName) {
            if (absent || !LinesOfPackageList(now.get())) {
                return false;
            }
            continue;
        }
        const UPDTPatchEntry *row = nullptr;
        for (int i = 0; i < count && row == nullptr; ++i) {
            row = table[i].fneedupdate == 1 && r.file == table[i].file ? &table[i] : nullptr;
        }
        if (row == nullptr) {
            return false;
        }
        if (IsRemoval(row->file)) {
            if (!absent) {
                return false;
            }
            continue;
        }
        HOLKCFd image(HOLKCFileOpenRegularAt(AT_FDCWD, row->file, O_RDONLY, &st));
        if (absent || image.get() < 0 || !SameContent(image.get(), now.get())) {
            return false;
        }
    }
    return true;
}

} // namespace

int VORNBootInitPatch(UPDTPatchEntry *table, int count)
{
    if (!ValidTable(table, count, __func__)) {
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        UPDTPatchEntry &row = table[i];
        struct stat st;
        // The image is a regular file of the package, or a link to one inside
        // it; anything else at its name (a FIFO, a link to a file of the
        // system) cannot be installed, and only a missing name is no image.
        UPDTPackageImage image;
        const UPDTImageLookup lookup = UPDTFindPackageImage(row.file, &image);
        if (lookup == UPDTImageLookup::kFound) {
            row.fneedupdate = 1;
            row.datalen = AllocatedSize(image.st);
            continue;
        }
        if (lookup == UPDTImageLookup::kUnusable) {
            HOLKC_LOG(LOG_ERR, "file [%s] in the patch package is %s, not an image", row.file,
                      image.why.c_str());
            HOLKC_LOG_FN(LOG_ERR, "failed to stat file %s", row.file);
            return -1;
        }
        row.fneedupdate = 0;
        if (row.mandatory == 1) {
            HOLKC_LOG(LOG_ERR, "Lake of %s for upgrade", row.file);
            return -1;
        }
        std::string copy = InPartition(row.file);
        if (stat(copy.c_str(), &st) == 0) {
            row.datalen = AllocatedSize(st);
        } else if (errno == ENOENT) {
            row.datalen = 0;
        } else {
            HOLKC_LOG(LOG_ERR, "Failed to stat file %s", copy.c_str());
            return -1;
        }
    }
    return 0;
}

int VORNBootBackupPatch(UPDTPatchEntry *table, int count)
{
    if (!ValidTable(table, count, __func__)) {
        return -1;
    }
    // A new backup replaces what an earlier one in this process recorded.
    UPDTBootBackup &backup = sRunBackup;
    // The directory lies on the volume, where share users may plant and
    // rename: it is opened once, as root's own real directory, and every
    // entry is made, read and removed through that descriptor. Root's own is
    // kept with what earlier runs saved in it (an earlier run under umask
    // 002 leaves it group-writable: its mode is tightened); anything else at
    // its name is moved aside whole and the directory made afresh.
    if (!UPDTOpenBootBackup(backup)) {
        HOLKC_LOG(LOG_ERR, "fail to create %s.", UPDT_BOOT_BACKUP_DIR);
        return -1;
    }
    // The files to back up: the rows to be updated, and the partition's list,
    // which the install replaces too.
    UPDTBootBackupFiles files;
    for (int i = 0; i < count; ++i) {
        if (table[i].fneedupdate == 1) {
            files.emplace_back(table[i].file, table[i].mandatory == 1);
        }
    }
    files.emplace_back(kListName, false);
    std::string package;
    if (!UPDTBootBackupPackage(table, count, &package)) {
        return -1;
    }
    HOLKCFd mnt(OpenPartition());
    if (mnt.get() < 0) {
        return -1;
    }
    std::vector<UPDTBootBackupRecord> kept;
    std::string changed;
    if (UPDTReadKeptBootBackup(backup, package, files, &kept)) {
        if (PartitionAsThisPackageLeavesIt(mnt.get(), backup.dir, table, count, kept, &changed)) {
            // Copying the partition now could replace the only good copy of
            // an old file by a new or torn one.
            HOLKC_LOG(LOG_ERR, "keep the complete backup of an earlier run in [%s]",
                      backup.path.c_str());
            backup.records = std::move(kept);
            backup.package = package;
            return 0;
        }
        // Another install (one without a backup of its own) changed the
        // partition since: putting these copies back would undo it.
        HOLKC_LOG(LOG_ERR, "[%s] is neither the saved copy nor this package's",
                  InPartition(changed).c_str());
        HOLKC_LOG(LOG_ERR,
                  "the complete backup in [%s] is of boot files that have changed since: made "
                  "afresh",
                  backup.path.c_str());
    }
    return UPDTMakeBootBackup(backup, mnt.get(), files, package) ? 0 : -1;
}

int VORNBootBackupBind()
{
    UPDTBootBackup &backup = sRunBackup;
    if (!backup.Markable()) {
        return 0;
    }
    if (!UPDTWriteBootBackupMarker(backup, true)) {
        HOLKC_LOG(LOG_ERR, "fail to bind [%s/%s] to the flash's backup [%m]", backup.path.c_str(),
                  UPDT_BACKUP_MARKER);
        return -1;
    }
    return 0;
}

int VORNBootBackupRelease()
{
    // While the flash's backup is kept, a later run must keep this one with it.
    if (UPDTFlashBackupMarked()) {
        HOLKC_LOG(LOG_ERR, "keep [%s/%s] with the flash's complete backup", sRunBackup.path.c_str(),
                  UPDT_BACKUP_MARKER);
        return 0;
    }
    return UPDTDropBootBackupMarker(sRunBackup) ? 0 : -1;
}

int VORNBootInstallPatch(UPDTPatchEntry *table, int count, int isSmallUpdate)
{
    if (!ValidTable(table, count, __func__)) {
        return -1;
    }
    UPDTSysInfo sys = {};
    int err = 0;
    if (UPDTGetSysInfo("/", &sys, &err) != 0) {
        HOLKC_LOG(LOG_ERR, "Failed to get sys (/) info");
        return err != 0 ? err : UPDT_ERR_SYS_VERSION;
    }
    UPDTPatchInfo patch = {};
    err = 0;
    if (UPDTGetHeldPatchInfo(&patch, &err) != 0) {
        HOLKC_LOG(LOG_ERR, "Failed to get patch (%s) info", gszPatchDir);
        return err != 0 ? err : UPDT_ERR_PATCH_VERSION;
    }

    // The list starts empty and is ours alone: no earlier run and no local
    // user lends it lines. Read by the partition's users like the list.
    std::optional<HOLKCScratchFile> tmpList;
    if (isSmallUpdate == 0) {
        tmpList.emplace(kTmpListPattern);
        if (tmpList->fd() < 0 || fchmod(tmpList->fd(), 0644) != 0) {
            HOLKC_LOG(LOG_ERR, "Fail to create [%s] [%m]",
                      tmpList->fd() < 0 ? kTmpListPattern : tmpList->path());
            return -1;
        }
        tmpList->Close();
    }
    HOLKCFd mnt(OpenPartition());
    if (mnt.get() < 0) {
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        const UPDTPatchEntry &row = table[i];
        if (row.fneedupdate != 1 || std::strcmp(row.name, kListName) == 0) {
            continue;
        }
        if (!InstallOne(mnt.get(), row.file, isSmallUpdate, tmpList ? tmpList->path() : nullptr)) {
            return -1;
        }
    }

    if (isSmallUpdate == 0) {
        const std::string list = InPartition(kListName);
        const char *const argv[] = {kCp, "-f", "--", tmpList->path(), list.c_str(), nullptr};
        const std::string text = UPDTCommandText(argv);
        // The list goes into place the way the update driver runs a command;
        // the log shows the copy by its effect.
        const int rc =
            CopyIntoPartition(mnt.get(), tmpList->path(), kListName, {.display = text.c_str()});
        if (rc != 0) {
            HOLKC_LOG(LOG_ERR, "Cmd [%s] fail, ret = %d [%m]", text.c_str(), rc);
            return -1;
        }
        HOLKC_LOG(LOG_ERR, "checksum file updated by [%s]", text.c_str());
    }

    const char *const syncArgv[] = {"/bin/sync", nullptr};
    int rc = Run(syncArgv);
    if (rc != 0) {
        HOLKC_LOG(LOG_ERR, "Cmd [%s] fail, ret = %d", syncArgv[0], rc);
        return -1;
    }
    return 0;
}

int VORNBootVerifyPatch(const char *dir)
{
    if (VORNCksumDirVerify(dir) != 0) {
        HOLKC_LOG_FN(LOG_ERR, "fail to copy checksum file.");
        return -1;
    }
    return 0;
}

int VORNBootRestorePatch(UPDTPatchEntry *table, int count)
{
    if (!ValidTable(table, count, __func__)) {
        return -1;
    }
    UPDTBootBackup &backup = sRunBackup;
    HOLKCFd mnt(OpenPartition());
    bool failed = false;
    for (int i = 0; i < count; ++i) {
        const UPDTPatchEntry &row = table[i];
        if (row.fneedupdate != 1) {
            HOLKC_LOG(LOG_ERR, "Skip restoring [%s]", row.name);
            continue;
        }
        HOLKC_LOG(LOG_ERR, "Restoring [%s]", row.name);
        if (mnt.get() < 0 || !RestoreOne(mnt.get(), backup, row.file)) {
            HOLKC_LOG(LOG_ERR, "Restore [%s] fail, remove it from vornboot", row.name);
            failed = true;
        }
    }
    // The list goes back with the images it describes, when this run saved it.
    if (backup.Find(kListName) != nullptr) {
        HOLKC_LOG(LOG_ERR, "Restoring [%s]", kListName);
        if (mnt.get() < 0 || !RestoreOne(mnt.get(), backup, kListName)) {
            HOLKC_LOG(LOG_ERR, "Restore [%s] fail, remove it from vornboot", kListName);
            failed = true;
        }
    }
    // Put back whole: the backup has done its work. After a failed row it
    // stays marked, for a later run to put back from: no longer bound to the
    // flash's backup, which goes once the flash is put back, while these
    // copies stay the only good ones of the old files.
    if (!failed) {
        return UPDTDropBootBackupMarker(backup) ? 0 : -1;
    }
    if (backup.Markable() && !UPDTWriteBootBackupMarker(backup, false)) {
        HOLKC_LOG(LOG_ERR, "fail to unbind [%s/%s] from the flash's backup [%m]",
                  backup.path.c_str(), UPDT_BACKUP_MARKER);
    }
    return -1;
}

int UPDTMakeBootMountPoint()
{
    const char *slash = std::strrchr(UPDT_BOOT_MOUNT_POINT, '/');
    const std::string parent(UPDT_BOOT_MOUNT_POINT,
                             static_cast<size_t>(slash - UPDT_BOOT_MOUNT_POINT));
    HOLKCFd dir(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) {
        HOLKC_LOG(LOG_ERR, "fail to open [%s] [%m]", parent.c_str());
        return -1;
    }
    // A partition already mounted there (a killed run leaves it so) is used
    // as it is: its top directory's mode is the partition's own.
    HOLKCFd made(HOLKCDirOpenKept(dir.get(), slash + 1, kDirMode,
                                  HOLKC_KEPT_MOVE_ASIDE | HOLKC_KEPT_MOUNTED_AS_IS,
                                  UPDT_BOOT_MOUNT_POINT));
    return made.get() >= 0 ? 0 : -1;
}
