// The boot files' backup store (see updater_boot_backup_store.h).
#include "updater_boot_backup_store.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <syslog.h>
#include <unistd.h>

#include "holkc/log.h"
#include "holkc/owners.h"
#include "holkc/safefile.h"
#include "updater_backup_marker.h"
#include "updater_boot_install.h"
#include "updater_fd.h"
#include "updater_flash_common.h"
#include "updater_state.h"
#include "updater_sync.h"
#include "updater_util.h"

namespace {

// The backup directory: nobody but root may search it, so nobody can read a
// copy or give one a second name (the appliance's kernel lets any user
// hard-link a file they can reach), whatever the caller's umask.
constexpr mode_t kBackupDirMode = 0700;

// ---- The marker of a complete backup ----
//
// A run that finds it, for its own package and with every copy in place,
// keeps the backup: the partition may hold its new files or torn ones by
// then, and the copies are the only good ones of the old. Once the flash
// partitions' backup is complete too, the two must be kept or given up
// together, or a failed later run would put back old boot files beside a
// new flash or new ones beside an old flash: the marker is then bound, and
// a bound backup is kept only while the flash's complete marker
// ("b@ckup/complete" of the patch directory) is there.

constexpr char kBoundLine[] = "bound";

std::string BackupMarker(const UPDTBootBackup &backup, bool bound)
{
    std::string text = "package " + backup.package + "\n";
    for (const UPDTBootBackupRecord &r : backup.records) {
        text += r.saved ? "saved " + std::to_string(static_cast<long long>(r.size)) + " "
                        : std::string("absent ");
        text += r.file + "\n";
    }
    if (bound) {
        text += std::string(kBoundLine) + "\n";
    }
    return text;
}

// The records of the marker in dir when it is root's own, names package and
// covers exactly the files to back up (mandatory ones saved), each saved
// copy root's own with its recorded size, and, when bound, the flash's
// backup is still marked complete.
bool ReadMarker(int dir, const std::string &package, const UPDTBootBackupFiles &files,
                std::vector<UPDTBootBackupRecord> *out)
{
    // The marker of an earlier run must still have a single link. Nobody can
    // have linked it through the directory as this installer leaves it
    // (0700), but a directory an older installer left searchable (0755) or
    // group-writable let others give it a second name, or put at its name a
    // link to a file of root's that no backup made: such a marker vouches
    // for nothing (UPDTReadBackupMarkerText).
    std::string text;
    if (!UPDTReadBackupMarkerText(dir, &text)) {
        return false;
    }
    std::vector<UPDTBootBackupRecord> records;
    size_t pos = 0;
    bool first = true;
    bool bound = false;
    while (pos < text.size()) {
        const size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            return false;
        }
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (first) {
            if (line != "package " + package) {
                return false;
            }
            first = false;
        } else if (line == kBoundLine) {
            bound = true;
        } else if (line.starts_with("absent ")) {
            records.push_back({line.substr(7), false, 0, 0, 0});
        } else if (line.starts_with("saved ")) {
            char *rest = nullptr;
            const long long size = std::strtoll(line.c_str() + 6, &rest, 10);
            if (rest == line.c_str() + 6 || *rest != ' ' || size < 0) {
                return false;
            }
            records.push_back({rest + 1, true, static_cast<off_t>(size), 0, 0});
        } else {
            return false;
        }
    }
    if (first || records.size() != files.size() || (bound && !UPDTFlashBackupMarked())) {
        return false;
    }
    for (const auto &[file, mandatory] : files) {
        // Named again for the lambda: clang before 16 cannot capture a structured binding.
        const std::string &name = file;
        const auto r =
            std::find_if(records.begin(), records.end(),
                         [&name](const UPDTBootBackupRecord &b) { return b.file == name; });
        if (r == records.end() || (mandatory && !r->saved)) {
            return false;
        }
        if (r->saved) {
            // A copy the marker vouches for may have been given a second
            // name since, from outside (the directory was searchable before
            // this run closed it): that changes nothing in it.
            HOLKCFd copy(openat(dir, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            struct stat st;
            if (copy.get() < 0 || HOLKCFileFdIsOwn(copy.get(), HOLKC_OWN_LINKED) != 1 ||
                fstat(copy.get(), &st) != 0 || st.st_size != r->size) {
                return false;
            }
            r->dev = st.st_dev;
            r->ino = st.st_ino;
        }
    }
    *out = std::move(records);
    return true;
}

// The saved copies of a backup being made, open until they are synced.
using Copies = std::vector<std::unique_ptr<HOLKCFd>>;

// Removes name from the backup directory. true when nothing stands there.
// A directory at a file's name (others could make one while the backup
// directory was open to them) is moved aside whole, never emptied.
bool RemoveFromBackup(const UPDTBootBackup &backup, const char *name)
{
    if (unlinkat(backup.dir, name, 0) == 0 || errno == ENOENT) {
        return true;
    }
    if (errno != EISDIR && errno != EPERM) {
        return false;
    }
    return HOLKCEntryMoveAside(backup.dir, name, (backup.path + "/" + name).c_str()) == 0;
}

// Marks the backup complete once every copy and the directory are on the
// medium; a power cut before this leaves a backup the next run replaces.
bool MarkComplete(UPDTBootBackup &backup, Copies &copies)
{
    for (const auto &c : copies) {
        UPDTStartWriteOut(c->get());
    }
    for (const auto &c : copies) {
        if (fsync(c->get()) != 0) {
            return false;
        }
    }
    // The backup directory's own entries reach the medium.
    return fsync(backup.dir) == 0 && UPDTWriteBootBackupMarker(backup, false);
}

// Saves the partition's file into the backup directory (by descriptor, the
// copy made afresh there) and records it; the copy's descriptor goes to
// copies, for the sync. An optional file the partition does not hold is
// recorded as absent; anything else that cannot be saved fails the backup:
// it could not be put back.
bool SaveOne(UPDTBootBackup &backup, int mnt, const char *file, bool mandatory, Copies &copies)
{
    const std::string src = std::string(UPDT_BOOT_MOUNT_POINT) + "/" + file;
    const std::string dst = backup.path + "/" + file;
    struct stat st;
    HOLKCFd in(HOLKCFileOpenRegularAt(mnt, file, O_RDONLY, &st));
    if (in.get() < 0 && errno == ENOENT && !mandatory) {
        backup.records.push_back({file, false, 0, 0, 0});
        return true;
    }
    auto failed = [&](int e) {
        HOLKC_LOG(LOG_ERR, "fail to backup images. [%s] to [%s]: %s", src.c_str(), dst.c_str(),
                  std::strerror(e));
        return false;
    };
    if (in.get() < 0) {
        return failed(errno);
    }
    // What stands at the copy's name goes first; the copy is made afresh.
    if (!RemoveFromBackup(backup, file)) {
        return failed(errno);
    }
    HOLKCFd out(
        openat(backup.dir, file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) {
        return failed(errno);
    }
    if (!UPDTCopyFd(in.get(), out.get(), st.st_size) || fchmod(out.get(), st.st_mode & 0777) != 0) {
        const int e = errno;
        RemoveFromBackup(backup, file);
        return failed(e);
    }
    struct stat made;
    if (fstat(out.get(), &made) != 0) {
        const int e = errno;
        RemoveFromBackup(backup, file);
        return failed(e);
    }
    backup.records.push_back({file, true, st.st_size, made.st_dev, made.st_ino});
    copies.push_back(std::make_unique<HOLKCFd>(out.Release()));
    return true;
}

} // namespace

UPDTBootBackup::~UPDTBootBackup()
{
    if (dir >= 0) {
        close(dir);
    }
}

const UPDTBootBackupRecord *UPDTBootBackup::Find(std::string_view file) const
{
    for (const UPDTBootBackupRecord &r : records) {
        if (r.file == file) {
            return &r;
        }
    }
    return nullptr;
}

bool UPDTOpenBootBackup(UPDTBootBackup &backup)
{
    backup.records.clear();
    backup.package.clear();
    if (backup.dir >= 0) {
        close(backup.dir);
        backup.dir = -1;
    }
    backup.path = std::string(gszVolumePath) + "/" + UPDT_BOOT_BACKUP_DIR;
    int fd = open(gszVolumePath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        // A volume directory that is missing is made, as "mkdir -p" of the
        // backup directory always made it.
        const char *const argv[] = {"/bin/mkdir", "-p", "--", gszVolumePath, nullptr};
        if (UPDTRun(argv, {.logAs = nullptr}) == 0) {
            fd = open(gszVolumePath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        }
    }
    HOLKCFd volume(fd);
    backup.dir = volume.get() < 0
                     ? -1
                     : HOLKCDirOpenKept(volume.get(), UPDT_BOOT_BACKUP_DIR, kBackupDirMode,
                                        HOLKC_KEPT_MOVE_ASIDE, backup.path.c_str());
    return backup.dir >= 0;
}

bool UPDTBootBackupPackage(const UPDTPatchEntry *table, int count, std::string *out)
{
    std::vector<std::string> names = {"VERSION"};
    for (int i = 0; i < count; ++i) {
        if (table[i].fneedupdate == 1) {
            names.emplace_back(table[i].file);
        }
    }
    std::string failed;
    if (!UPDTPackageDigest(names, false, out, &failed)) {
        HOLKC_LOG(LOG_ERR, "fail to read [%s] [%m]",
                  (failed == "VERSION" ? std::string(gszPatchDir) + "/" + failed : failed).c_str());
        return false;
    }
    return true;
}

bool UPDTReadKeptBootBackup(const UPDTBootBackup &backup, const std::string &package,
                            const UPDTBootBackupFiles &files,
                            std::vector<UPDTBootBackupRecord> *kept)
{
    if (ReadMarker(backup.dir, package, files, kept)) {
        return true;
    }
    struct stat st;
    if (fstatat(backup.dir, UPDT_BACKUP_MARKER, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        HOLKC_LOG(LOG_ERR, "the backup in [%s] is not a whole one of this package: made afresh",
                  backup.path.c_str());
    }
    return false;
}

bool UPDTMakeBootBackup(UPDTBootBackup &backup, int mnt, const UPDTBootBackupFiles &files,
                        const std::string &package)
{
    // The copies are about to change: no marker may vouch for them.
    if (!UPDTDropBootBackupMarker(backup)) {
        return false;
    }
    Copies copies;
    for (const auto &[file, mandatory] : files) {
        if (!SaveOne(backup, mnt, file.c_str(), mandatory, copies)) {
            return false;
        }
    }
    backup.package = package;
    if (!MarkComplete(backup, copies)) {
        HOLKC_LOG(LOG_ERR, "cannot make the backup in [%s] durable [%m]", backup.path.c_str());
        return false;
    }
    return true;
}

bool UPDTWriteBootBackupMarker(UPDTBootBackup &backup, bool bound)
{
    // A directory planted at the new marker's name (the backup directory
    // was open to others before) is moved aside whole.
    if (!RemoveFromBackup(backup, UPDT_BACKUP_MARKER_NEW)) {
        return false;
    }
    return UPDTWriteBackupMarkerText(backup.dir, BackupMarker(backup, bound));
}

bool UPDTDropBootBackupMarker(UPDTBootBackup &backup)
{
    if (backup.dir < 0) {
        return true;
    }
    if (UPDTDropBackupMarker(backup.dir)) {
        return true;
    }
    HOLKC_LOG(LOG_ERR, "fail to remove [%s/%s] [%m]", backup.path.c_str(), UPDT_BACKUP_MARKER);
    return false;
}

bool UPDTFlashBackupMarked()
{
    HOLKCFd dir(UPDTOpenBackupDir());
    struct stat st;
    return dir.get() >= 0 &&
           fstatat(dir.get(), UPDT_BACKUP_MARKER, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           HOLKCFileStatIsOwn(&st) == 1;
}

int UPDTOpenSavedBootCopy(const UPDTBootBackup &backup, const UPDTBootBackupRecord &rec,
                          struct stat *st)
{
    // The copy the backup made or kept, known by its identity: a second name
    // given to it from outside changes nothing in it.
    HOLKCFd in(HOLKCFileOpenRegularAt(backup.dir, rec.file.c_str(), O_RDONLY | O_NOFOLLOW, st));
    if (in.get() < 0 || st->st_dev != rec.dev || st->st_ino != rec.ino ||
        HOLKCFileFdIsOwn(in.get(), HOLKC_OWN_LINKED) != 1) {
        return -1;
    }
    return in.Release();
}
