#include "updater_flash_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "holkc/log.h"
#include "holkc/owners.h"
#include "holkc/safefile.h"
#include "updater_backup_marker.h"
#include "updater_flash_backup.h"
#include "updater_flash_common.h"
#include "updater_flash_plan.h"
#include "updater_flash_write.h"
#include "updater_patch_dir.h"
#include "updater_paths.h"
#include "updater_progress.h"
#include "updater_state.h"
#include "updater_sync.h"
#include "updater_text.h"
#include "updater_util.h"

namespace {

// A copy of a backup: name in the backup directory open on dir, a regular
// file that only root can have made, reached without a link; of size bytes
// when size is not negative. Its link count does not matter: the copies this
// run makes lie in a directory nobody else may search, and a copy of an
// earlier run that others could reach through an older updater's directory
// (0755) may have been given a second name elsewhere, which changes nothing
// in it. Its marker is what must still have a single link
// (UPDTReadBackupMarker).
bool RootOwned(int dir, const char *name, off_t size = -1)
{
    struct stat st;
    return fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           HOLKCFileStatIsOwn(&st, HOLKC_OWN_LINKED) == 1 && (size < 0 || st.st_size == size);
}

// Gives a file the updater keeps in the backup (name in the backup directory
// open on dir) its own mode, whatever the caller's umask left on it (dd
// creates with the umask), so that no one but root can change a copy that
// may be written back into the flash: 0644 with fchmod on its descriptor.
// Only root's own regular file is touched (whatever its link count, as
// RootOwned): another owner's, a symbolic link or anything else at the name
// is left as it is, and the checks refuse it. false with errno.
bool SetOwnMode(int dir, const char *name)
{
    HOLKCFd fd(openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0)
        return false;
    if (HOLKCFileFdIsOwn(fd.get(), HOLKC_OWN_LINKED) != 1) {
        errno = EPERM;
        return false;
    }
    return fchmod(fd.get(), 0644) == 0;
}

// Does the backup directory open on dir hold a copy of each of the records'
// partitions, of the record's size, that only root can have made? Each is
// closed to all but root (an earlier updater may have left it open to its
// group) before it is looked at further.
bool CopiesComplete(int dir, const std::vector<FIS_DIR_ENTRY> &records)
{
    char name[64];
    for (const FIS_DIR_ENTRY &rec : records) {
        if (!UPDTBackupCopyName(name, UPDTRecordName(rec).text) || !SetOwnMode(dir, name) ||
            !RootOwned(dir, name, static_cast<off_t>(rec.size)))
            return false;
    }
    return true;
}

// Do the two directories name the same partitions at the same places with
// the same data lengths, in the same order?
bool SameRecords(const std::vector<FIS_DIR_ENTRY> &a, const FIS_DIR_ENTRY *b, int n)
{
    if (a.size() != static_cast<size_t>(n))
        return false;
    for (int k = 0; k < n; ++k) {
        const FIS_DIR_ENTRY &x = a[static_cast<size_t>(k)];
        if (std::strcmp(UPDTRecordName(x).text, UPDTRecordName(b[k]).text) != 0 ||
            x.flash_base != b[k].flash_base || x.size != b[k].size ||
            x.data_length != b[k].data_length)
            return false;
    }
    return true;
}

// The records of the saved copy of the directory partition in the backup
// directory open on dir.
bool SavedDirectory(int dir, std::vector<FIS_DIR_ENTRY> *out)
{
    char name[64];
    for (int i = 0; i < UPDT_DEV_TABLE_ROWS && gDevTable[i].name != nullptr; ++i) {
        if (gDevTable[i].dev != nullptr && std::strcmp(gDevTable[i].dev, gszDevMtdPartition) == 0)
            return UPDTBackupCopyName(name, gDevTable[i].name) && RootOwned(dir, name) &&
                   UPDTReadDirectory(__func__, UPDTProcFdPath(dir, name).c_str(), out);
    }
    return false;
}

// Marks the backup in the directory open on dir complete once every copy is
// on the medium: a power cut before the marker is durable leaves a backup
// the next run replaces.
bool MarkBackupComplete(int dir, const FIS_DIR_ENTRY *list, int n, const UPDTBackupRun &run)
{
    char name[64];
    for (int k = 0; k < n; ++k) {
        if (!UPDTBackupCopyName(name, UPDTRecordName(list[k]).text))
            return false;
        HOLKCFd copy(openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (copy.get() < 0 || fsync(copy.get()) != 0)
            return false;
    }
    return UPDTWriteBackupMarker(dir, run);
}

// Gives each device in placed the window that the directory on the flash
// describes for it: the check of an earlier backup placed them at that
// backup's records, and this run plans, saves and writes from the directory
// as it is.
void PlaceAsTheDirectorySays(const char *caller, const std::vector<std::string> &placed,
                             UPDTFlashRun &run)
{
    std::vector<FIS_DIR_ENTRY> now;
    if (placed.empty() || !UPDTReadDirectory(caller, gszDevMtdPartition, &now))
        return;
    for (const FIS_DIR_ENTRY &rec : now) {
        const UPDTRecordName name(rec);
        const char *dev = SzUPDTGetDeviceByName(name.text);
        if (dev != nullptr && std::find(placed.begin(), placed.end(), dev) != placed.end() &&
            !UPDTPlacedAt(run, dev, rec.flash_base, rec.size) &&
            UPDTPlacePartition(run, dev, rec.flash_base, rec.size) != 0)
            HOLKC_LOG_NAMED_AS(LOG_ERR, caller, "VORNMTDModifyPartitionSize() fail");
    }
}

} // namespace

int UPDTFreshBackupDir(const char *caller, char (&dir)[1024])
{
    if (!UPDTBackupDirPath(dir)) {
        HOLKC_LOG_AT(LOG_ERR, caller, "no backup path in [%s]", gszPatchDir);
        return -1;
    }
    char display[2100];
    UPDTFormatWhole(display, "/bin/rm -rf %s; /bin/mkdir -p %s", dir, dir);
    syslog(LOG_ERR, "szCmd=[%s]", display);
    // "rm; mkdir" in the patch directory the run holds, by the directory's
    // own name: whatever is at gszPatchDir by now is not touched. As in
    // "rm; mkdir": only mkdir's result decides.
    const char *const rm[] = {"/bin/rm", "-rf", "--", UPDT_FLASH_BACKUP_DIR, nullptr};
    const char *const mkdir[] = {"/bin/mkdir", "-p", "--", UPDT_FLASH_BACKUP_DIR, nullptr};
    UPDTPatchRun(rm, {.display = display});
    if (UPDTPatchRun(mkdir, {.display = display}) != 0)
        return -1;
    // mkdir made it with the caller's umask (and mkdir -p is content with a
    // link to a directory): only root's own directory, closed to all but
    // root, is used.
    HOLKCFd made(UPDTOpenBackupDir());
    if (made.get() < 0) {
        HOLKC_LOG_AT(LOG_ERR, caller, "cannot set the mode of [%s]: (%d) %s", dir, errno,
                     std::strerror(errno));
        return -1;
    }
    return made.Release();
}

bool UPDTBackupPartition(const char *caller, const char *dev, int dir, const char *file,
                         const char *name, uint32_t size)
{
    char cmd[2100];
    UPDTFormatWhole(cmd, "/bin/dd if=\"%s\" of=\"%s\" bs=%u", dev, file, UPDT_DD_BLOCK);
    HOLKC_LOG_FN_AS(LOG_ERR, caller, "command=[%s]", cmd);
    char in[64];
    char out[128];
    char bs[32];
    if (!UPDTFormatWhole(in, "if=%s", dev) ||
        !UPDTFormatWhole(out, "of=%s/%s", UPDT_FLASH_BACKUP_DIR, name) ||
        !UPDTFormatWhole(bs, "bs=%u", UPDT_DD_BLOCK))
        return false;
    // dd writes the copy by its name in the patch directory the run holds;
    // what it wrote is then looked at only through dir.
    const char *const dd[] = {"/bin/dd", in, out, bs, nullptr};
    if (UPDTPatchRun(dd, {.display = cmd}) != 0)
        return false;
    if (!SetOwnMode(dir, name)) {
        HOLKC_LOG_FN_AS(LOG_ERR, caller, "cannot set the mode of [%s]: (%d) %s", file, errno,
                        std::strerror(errno));
        return false;
    }
    // The backup is all that is left of the old image once the partition is
    // erased: it must hold the whole partition as the flash holds it now.
    HOLKCFd copy(UPDTOpenBackupCopy(dir, name));
    if (copy.get() < 0 || UPDTSameAsDeviceFd(caller, copy.get(), file, dev, size) != 0) {
        HOLKC_LOG_FN_AS(LOG_ERR, caller, "backup [%s] does not match [%s]", file, dev);
        return false;
    }
    // The backup must be on the medium before the partition is erased; its
    // write-out goes on while the next partition is copied.
    UPDTStartWriteOut(copy.get());
    return true;
}

int UPDTTakeUpEarlierBackup(UPDTFlashRun &run)
{
    run.completing = false;
    run.backup.reset();
    char dir[1024];
    char marker[1100];
    struct stat st;
    if (!UPDTBackupDirPath(dir) ||
        !UPDTFormatWhole(marker, "%s/%s", UPDT_FLASH_BACKUP_DIR, UPDT_BACKUP_MARKER) ||
        UPDTPatchStatAt(marker, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return 0;
    // What is not root's own directory holds no backup of ours; the fresh
    // backup replaces it. Root's own is closed to all but root before
    // anything in it is looked at.
    HOLKCFd held(UPDTOpenBackupDir());
    if (held.get() < 0)
        return 0;
    UPDTBackupRun earlier;
    std::vector<FIS_DIR_ENTRY> savedDir;
    std::vector<std::string> placed;
    const char *why = nullptr;
    if (!UPDTReadBackupMarker(held.get(), &earlier))
        why = "names no run";
    else if (earlier.package != UPDTPackageName())
        why = "was made for another package";
    else if (!CopiesComplete(held.get(), earlier.saved) || !SavedDirectory(held.get(), &savedDir) ||
             !SameRecords(earlier.saved, savedDir.data(), static_cast<int>(savedDir.size())))
        why = "does not hold the copies its marker names";
    else if (!UPDTFlashHoldsRunContent(__func__, held.get(), dir, earlier, run, &placed))
        why = "describes a flash that has changed since";
    if (why != nullptr) {
        // Going on from it would put back a flash that another update
        // replaced: this run saves the flash as it finds it.
        HOLKC_LOG_FN(LOG_ERR, "the complete backup in [%s] %s: a fresh one is made", dir, why);
        PlaceAsTheDirectorySays(__func__, placed, run);
        return UPDTRemoveBackupMarker(__func__, held.get(), dir) == 0 ? 0 : -1;
    }
    run.completing = true;
    run.backup = earlier;
    HOLKC_LOG_FN(LOG_ERR, "the complete backup in [%s] is of an interrupted run of this package",
                 dir);
    int dirIdx = -1;
    for (size_t k = 0; k < savedDir.size() && dirIdx < 0; ++k)
        dirIdx = UPDTHoldsDirectory(UPDTRecordName(savedDir[k]).text) ? static_cast<int>(k) : -1;
    if (dirIdx < 0)
        return 0;
    const FIS_DIR_ENTRY &rec = savedDir[static_cast<size_t>(dirIdx)];
    char path[1100];
    char name[64];
    if (!UPDTBackupCopyPath(path, dir, UPDTRecordName(rec).text) ||
        !UPDTBackupCopyName(name, UPDTRecordName(rec).text))
        return 0;
    HOLKCFd copy(UPDTOpenBackupCopy(held.get(), name));
    if (copy.get() < 0 ||
        UPDTSameAsDeviceFd(__func__, copy.get(), path, gszDevMtdPartition, rec.size) == 0)
        return 0;
    // A run cut off in the middle of its write left a directory that
    // describes neither the old flash nor the new one. Planned from the
    // directory as it was before that run, this run makes the same plan
    // and so writes every partition that run may have left torn.
    HOLKC_LOG_FN(LOG_ERR,
                 "the directory on [%s] is not the one saved in the complete backup [%s]: put back",
                 gszDevMtdPartition, dir);
    bool ignored = false;
    return UPDTRestoreRecord(__func__, held.get(), rec, UPDTEntryMode::kKeep, &ignored, run) == 0
               ? 0
               : -1;
}

int UPDTBackupOldPartition(FIS_DIR_ENTRY *list, int n, UPDTFlashRun &run)
{
    if (list == nullptr || n <= 0) {
        HOLKC_LOG_FN(LOG_ERR, "parameter error ");
        return -1;
    }
    // The backup that UPDTTakeUpEarlierBackup went on from, still as it was
    // found, for the directory this run planned from.
    char dir[1024];
    UPDTBackupRun there;
    HOLKCFd kept(run.completing && run.backup ? UPDTOpenBackupDir() : -1);
    if (kept.get() >= 0 && SameRecords(run.backup->saved, list, n) && UPDTBackupDirPath(dir) &&
        UPDTReadBackupMarker(kept.get(), &there) &&
        UPDTMarkerText(there) == UPDTMarkerText(*run.backup)) {
        // Copying the flash now could replace the only good copy of an old
        // image by a torn partition.
        HOLKC_LOG_FN(LOG_ERR, "keep the complete backup of an earlier run in [%s]", dir);
        for (int k = 0; k < n; ++k)
            UPDTSetProgress('P', UPDTBackupProgress(k));
        return 0;
    }
    run.completing = false;
    run.backup.reset();
    HOLKCFd fresh(UPDTFreshBackupDir(__func__, dir));
    if (fresh.get() < 0)
        return -1;

    for (int k = 0; k < n; ++k) {
        const UPDTRecordName name(list[k]);
        const char *dev = SzUPDTGetDeviceByName(name.text);
        if (dev == nullptr) {
            HOLKC_LOG_FN(LOG_ERR, "fail to get device path");
            return -1;
        }
        char file[1100];
        char copy[64];
        if (!UPDTBackupCopyPath(file, dir, name.text) || !UPDTBackupCopyName(copy, name.text) ||
            !UPDTBackupPartition(__func__, dev, fresh.get(), file, copy, list[k].size))
            return -1;
        UPDTSetProgress('P', UPDTBackupProgress(k));
    }
    const UPDTBackupRun made = UPDTThisRun(list, n, run);
    if (!MarkBackupComplete(fresh.get(), list, n, made)) {
        HOLKC_LOG_FN(LOG_ERR, "cannot make the backup in [%s] durable: (%d) %s", dir, errno,
                     std::strerror(errno));
        return -1;
    }
    run.backup = made;
    return 0;
}

int UPDTRetireBackupMarker()
{
    char dir[1024];
    if (!UPDTBackupDirPath(dir))
        return -1;
    HOLKCFd held(UPDTOpenBackupDir());
    if (held.get() < 0)
        // No backup directory of root's: no marker of ours stands.
        return errno == ENOENT || errno == EEXIST ? 0 : -1;
    return UPDTRemoveBackupMarker(__func__, held.get(), dir);
}
