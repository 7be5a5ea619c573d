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
#include "updater_flash_backup.h"
#include "updater_flash_common.h"
#include "updater_flash_plan.h"
#include "updater_flash_write.h"
#include "updater_paths.h"
#include "updater_progress.h"
#include "updater_state.h"
#include "updater_sync.h"
#include "updater_text.h"
#include "updater_util.h"

namespace {

// The backup directory's mode: nobody but root may search it, so nobody can
// give a copy or the marker a second name (the appliance's kernel lets any
// user hard-link a file they can reach) or read a copy of the flash.
constexpr mode_t kBackupDirMode = 0700;

// The backup directory "b@ckup" of the patch directory, when it is a real
// directory of root's (whatever its mode: an updater under the caller's
// umask 002 once left it open to its group), closed to all but root with
// fchmod on the descriptor. Anything else standing there is no backup of
// this updater's, and is refused (logged). The descriptor, or -1.
int OpenBackupDir(const char *shown)
{
    HOLKCFd patch(open(gszPatchDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (patch.get() < 0) {
        HOLKC_LOG(LOG_ERR, "fail to open [%s] [%m]", gszPatchDir);
        return -1;
    }
    return HOLKCDirOpenKept(patch.get(), UPDT_FLASH_BACKUP_DIR, kBackupDirMode, 0, shown);
}

// A copy of a backup: a regular file that only root can have made, reached
// without a link; of size bytes when size is not negative. Its link count
// does not matter: the copies this run makes lie in a directory nobody else
// may search, and a copy of an earlier run that others could reach through
// an older updater's directory (0755) may have been given a second name
// elsewhere, which changes nothing in it. Its marker is what must still have
// a single link (UPDTReadBackupMarker).
bool RootOwned(const char *path, off_t size = -1)
{
    struct stat st;
    return lstat(path, &st) == 0 && HOLKCFileStatIsOwn(&st, HOLKC_OWN_LINKED) == 1 &&
           (size < 0 || st.st_size == size);
}

// Gives a file the updater keeps in the backup its own mode, whatever the
// caller's umask left on it (dd creates with the umask), so that no one
// but root can change a copy that may be written back into the flash: 0644
// with fchmod on its descriptor. Only root's own regular file is touched
// (whatever its link count, as RootOwned): another owner's, a symbolic
// link or anything else at the name is left as it is, and the checks refuse
// it. false with errno.
bool SetOwnMode(const char *path)
{
    HOLKCFd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0)
        return false;
    if (HOLKCFileFdIsOwn(fd.get(), HOLKC_OWN_LINKED) != 1) {
        errno = EPERM;
        return false;
    }
    return fchmod(fd.get(), 0644) == 0;
}

// Does dir hold a copy of each of the records' partitions, of the record's
// size, that only root can have made? Each is closed to all but root (an
// earlier updater may have left it open to its group) before it is looked
// at further.
bool CopiesComplete(const char *dir, const std::vector<FIS_DIR_ENTRY> &records)
{
    char path[1100];
    for (const FIS_DIR_ENTRY &rec : records) {
        if (!UPDTBackupCopyPath(path, dir, UPDTRecordName(rec).text) || !SetOwnMode(path) ||
            !RootOwned(path, static_cast<off_t>(rec.size)))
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

// The records of the saved copy of the directory partition in dir.
bool SavedDirectory(const char *dir, std::vector<FIS_DIR_ENTRY> *out)
{
    char path[1100];
    for (int i = 0; i < UPDT_DEV_TABLE_ROWS && gDevTable[i].name != nullptr; ++i) {
        if (gDevTable[i].dev != nullptr && std::strcmp(gDevTable[i].dev, gszDevMtdPartition) == 0)
            return UPDTBackupCopyPath(path, dir, gDevTable[i].name) && RootOwned(path) &&
                   UPDTReadDirectory(__func__, path, out);
    }
    return false;
}

// Marks dir's backup complete once every copy is on the medium: a power cut
// before the marker is durable leaves a backup the next run replaces.
bool MarkBackupComplete(const char *dir, const FIS_DIR_ENTRY *list, int n, const UPDTBackupRun &run)
{
    char path[1100];
    for (int k = 0; k < n; ++k) {
        if (!UPDTBackupCopyPath(path, dir, UPDTRecordName(list[k]).text) || UPDTSyncPath(path) != 0)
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

bool UPDTFreshBackupDir(const char *caller, char (&dir)[1024])
{
    if (!UPDTBackupDirPath(dir)) {
        HOLKC_LOG_AT(LOG_ERR, caller, "no backup path in [%s]", gszPatchDir);
        return false;
    }
    char display[2100];
    UPDTFormatWhole(display, "/bin/rm -rf %s; /bin/mkdir -p %s", dir, dir);
    syslog(LOG_ERR, "szCmd=[%s]", display);
    // As in "rm; mkdir": only mkdir's result decides.
    if (UPDTMakeFreshDir(dir, {.display = display}).made != 0)
        return false;
    // mkdir made it with the caller's umask (and mkdir -p is content with a
    // link to a directory): only root's own directory, closed to all but
    // root, is used.
    HOLKCFd made(OpenBackupDir(dir));
    if (made.get() < 0) {
        HOLKC_LOG_AT(LOG_ERR, caller, "cannot set the mode of [%s]: (%d) %s", dir, errno,
                     std::strerror(errno));
        return false;
    }
    return true;
}

bool UPDTBackupPartition(const char *caller, const char *dev, const char *file, uint32_t size)
{
    char cmd[2100];
    UPDTFormatWhole(cmd, "/bin/dd if=\"%s\" of=\"%s\" bs=%u", dev, file, UPDT_DD_BLOCK);
    HOLKC_LOG_FN_AS(LOG_ERR, caller, "command=[%s]", cmd);
    char in[64];
    char out[1150];
    char bs[32];
    if (!UPDTFormatWhole(in, "if=%s", dev) || !UPDTFormatWhole(out, "of=%s", file) ||
        !UPDTFormatWhole(bs, "bs=%u", UPDT_DD_BLOCK))
        return false;
    const char *const dd[] = {"/bin/dd", in, out, bs, nullptr};
    if (UPDTRun(dd, {.display = cmd}) != 0)
        return false;
    if (!SetOwnMode(file)) {
        HOLKC_LOG_FN_AS(LOG_ERR, caller, "cannot set the mode of [%s]: (%d) %s", file, errno,
                        std::strerror(errno));
        return false;
    }
    // The backup is all that is left of the old image once the partition is
    // erased: it must hold the whole partition as the flash holds it now.
    if (UPDTSameAsDevice(caller, file, dev, size) != 0) {
        HOLKC_LOG_FN_AS(LOG_ERR, caller, "backup [%s] does not match [%s]", file, dev);
        return false;
    }
    // The backup must be on the medium before the partition is erased; its
    // write-out goes on while the next partition is copied.
    UPDTStartWriteOut(file);
    return true;
}

int UPDTTakeUpEarlierBackup(UPDTFlashRun &run)
{
    run.completing = false;
    run.backup.reset();
    char dir[1024];
    char marker[1100];
    struct stat st;
    if (!UPDTBackupDirPath(dir) || !UPDTFormatWhole(marker, "%s/complete", dir) ||
        lstat(marker, &st) != 0)
        return 0;
    // What is not root's own directory holds no backup of ours; the fresh
    // backup replaces it. Root's own is closed to all but root before
    // anything in it is looked at.
    HOLKCFd held(OpenBackupDir(dir));
    if (held.get() < 0)
        return 0;
    UPDTBackupRun earlier;
    std::vector<FIS_DIR_ENTRY> savedDir;
    std::vector<std::string> placed;
    const char *why = nullptr;
    if (!UPDTReadBackupMarker(dir, &earlier))
        why = "names no run";
    else if (earlier.package != UPDTPackageName())
        why = "was made for another package";
    else if (!CopiesComplete(dir, earlier.saved) || !SavedDirectory(dir, &savedDir) ||
             !SameRecords(earlier.saved, savedDir.data(), static_cast<int>(savedDir.size())))
        why = "does not hold the copies its marker names";
    else if (!UPDTFlashHoldsRunContent(__func__, dir, earlier, run, &placed))
        why = "describes a flash that has changed since";
    if (why != nullptr) {
        // Going on from it would put back a flash that another update
        // replaced: this run saves the flash as it finds it.
        HOLKC_LOG_FN(LOG_ERR, "the complete backup in [%s] %s: a fresh one is made", dir, why);
        PlaceAsTheDirectorySays(__func__, placed, run);
        return UPDTRemoveBackupMarker(__func__, dir) == 0 ? 0 : -1;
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
    if (!UPDTBackupCopyPath(path, dir, UPDTRecordName(rec).text) ||
        UPDTSameAsDevice(__func__, path, gszDevMtdPartition, rec.size) == 0)
        return 0;
    // A run cut off in the middle of its write left a directory that
    // describes neither the old flash nor the new one. Planned from the
    // directory as it was before that run, this run makes the same plan
    // and so writes every partition that run may have left torn.
    HOLKC_LOG_FN(LOG_ERR,
                 "the directory on [%s] is not the one saved in the complete backup [%s]: put back",
                 gszDevMtdPartition, dir);
    bool ignored = false;
    return UPDTRestoreRecord(__func__, rec, UPDTEntryMode::kKeep, &ignored, run) == 0 ? 0 : -1;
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
    if (run.completing && run.backup && SameRecords(run.backup->saved, list, n) &&
        UPDTBackupDirPath(dir) && UPDTReadBackupMarker(dir, &there) &&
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
    if (!UPDTFreshBackupDir(__func__, dir))
        return -1;

    for (int k = 0; k < n; ++k) {
        const UPDTRecordName name(list[k]);
        const char *dev = SzUPDTGetDeviceByName(name.text);
        if (dev == nullptr) {
            HOLKC_LOG_FN(LOG_ERR, "fail to get device path");
            return -1;
        }
        char file[1100];
        if (!UPDTBackupCopyPath(file, dir, name.text) ||
            !UPDTBackupPartition(__func__, dev, file, list[k].size))
            return -1;
        UPDTSetProgress('P', UPDTBackupProgress(k));
    }
    const UPDTBackupRun made = UPDTThisRun(list, n, run);
    if (!MarkBackupComplete(dir, list, n, made)) {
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
    return UPDTRemoveBackupMarker(__func__, dir);
}
