// The boot-partition installer (see updater_boot_install.h).
//
// Every program runs from an argument vector: the volume path comes from the
// command line and the file names from the patch table, so no shell ever sees
// them, and "--" keeps a name that begins with "-" from being read as an
// option. A program killed by a signal counts as failed. The messages print
// the vector joined by blanks.
#include "updater_boot_install.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "holkc/safefile.h"
#include "updater_cksum.h"
#include "updater_error.h"
#include "updater_package_image.h"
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

// What the backup of this run found for one file of the partition: a copy
// saved on the volume, or no such file in the partition. A restore puts back
// exactly this, never a copy some earlier run left in the backup directory,
// and touches nothing this run did not back up.
struct BackupRecord {
    std::string file;
    std::string saved; // the copy on the volume; empty: the partition had no such file
};
std::vector<BackupRecord> sBackup;

const BackupRecord *FindBackup(std::string_view file)
{
    for (const BackupRecord &r : sBackup) {
        if (r.file == file) {
            return &r;
        }
    }
    return nullptr;
}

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

std::string BackupDir()
{
    return Join(gszVolumePath, UPDT_BOOT_BACKUP_DIR);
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
bool ValidTable(const UPDTPatchEntry *table, int count, const char *func)
{
    bool ok = count >= 0 && (count == 0 || table != nullptr);
    for (int i = 0; ok && i < count; ++i) {
        ok = table[i].name != nullptr && table[i].file != nullptr;
    }
    if (!ok) {
        syslog(LOG_ERR, "%s(%d): parameter error", func, __LINE__);
    }
    return ok;
}

uint32_t AllocatedSize(const struct stat &st)
{
    return static_cast<uint32_t>(static_cast<uint64_t>(st.st_blocks) * 512);
}

// Saves the partition's file into the backup directory and records it. An
// optional file the partition does not hold is recorded as absent; anything
// else that cannot be saved fails the backup: it could not be put back.
bool SaveOne(const char *file, bool mandatory, const std::string &dir)
{
    std::string src = InPartition(file);
    struct stat st;
    if (!mandatory && lstat(src.c_str(), &st) != 0 && errno == ENOENT) {
        sBackup.push_back({file, ""});
        return true;
    }
    std::string dst = Join(dir, file);
    // Whatever stands at the copy's name goes first: cp would write through
    // a link or into a directory.
    if (HOLKCFileRemoveEntry(dst.c_str()) != 0) {
        HOLKC_LOG(LOG_ERR, "fail to remove [%s] [%m]", dst.c_str());
        return false;
    }
    const char *const argv[] = {kCp, "-f", "--", src.c_str(), dst.c_str(), nullptr};
    if (Run(argv) != 0) {
        HOLKC_LOG(LOG_ERR, "fail to backup images. %s", UPDTCommandText(argv).c_str());
        return false;
    }
    sBackup.push_back({file, dst});
    return true;
}

// Puts one file of the partition back as the backup found it.
bool RestoreOne(const char *file)
{
    const BackupRecord *rec = FindBackup(file);
    std::string target = InPartition(file);
    if (rec == nullptr) {
        HOLKC_LOG(LOG_ERR, "No backup of [%s] was made in this run", target.c_str());
        return false;
    }
    if (!rec->saved.empty()) {
        const char *const argv[] = {kCp, "-f", "--", rec->saved.c_str(), target.c_str(), nullptr};
        int rc = Run(argv);
        HOLKC_LOG(LOG_ERR, "Copying file [%s] as [%s], result[%d]", rec->saved.c_str(),
                  target.c_str(), rc);
        return rc == 0;
    }
    // The partition had no such file: it is removed, and already being gone
    // is what was wanted.
    int rc = unlink(target.c_str());
    if (rc != 0 && errno == ENOENT) {
        rc = 0;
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

// Installs or removes one row's file.
bool InstallOne(const char *file, int isSmallUpdate, const char *tmpList)
{
    std::string target = InPartition(file);
    int rc;
    if (IsRemoval(file)) {
        HOLKC_LOG(LOG_ERR, "file [%s/%s] is being removed", UPDT_BOOT_MOUNT_POINT, file);
        const char *const argv[] = {kRm, "-f", "--", target.c_str(), nullptr};
        rc = Run(argv);
    } else {
        if (isSmallUpdate == 0 && !PickChecksumLines(file, tmpList)) {
            return false;
        }
        HOLKC_LOG(LOG_ERR, "file [%s] is being copied to [%s]", file, UPDT_BOOT_MOUNT_POINT);
        const char *const argv[] = {kCp, "-f", "--", file, UPDT_BOOT_MOUNT_POINT, nullptr};
        rc = Run(argv);
    }
    if (rc != 0) {
        HOLKC_LOG(LOG_ERR, "fail to install patch.");
        return false;
    }
    HOLKC_LOG(LOG_ERR, "file [%s/%s] process done.", UPDT_BOOT_MOUNT_POINT, file);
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
    sBackup.clear();
    std::string dir = BackupDir();
    // The directory lies on the volume, where share users may plant: what
    // stands at its name and is not root's own closed directory (a link
    // would send the backups elsewhere) is removed and made afresh.
    if (HOLKCFileIsOwnDir(dir.c_str()) != 1 && HOLKCFileRemoveEntry(dir.c_str()) != 0) {
        HOLKC_LOG(LOG_ERR, "fail to remove [%s] [%m]", dir.c_str());
    }
    const char *const mkdirArgv[] = {"/bin/mkdir", "-p", "--", dir.c_str(), nullptr};
    if (Run(mkdirArgv) != 0 || HOLKCFileIsOwnDir(dir.c_str()) != 1) {
        HOLKC_LOG(LOG_ERR, "fail to create %s.", UPDT_BOOT_BACKUP_DIR);
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        const UPDTPatchEntry &row = table[i];
        if (row.fneedupdate == 1 && !SaveOne(row.file, row.mandatory == 1, dir)) {
            return -1;
        }
    }
    // The install replaces the partition's list too.
    return SaveOne(kListName, false, dir) ? 0 : -1;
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
    if (UPDTGetPatchInfo(gszPatchDir, &patch, &err) != 0) {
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
    for (int i = 0; i < count; ++i) {
        const UPDTPatchEntry &row = table[i];
        if (row.fneedupdate != 1 || std::strcmp(row.name, kListName) == 0) {
            continue;
        }
        if (!InstallOne(row.file, isSmallUpdate, tmpList ? tmpList->path() : nullptr)) {
            return -1;
        }
    }

    if (isSmallUpdate == 0) {
        std::string list = InPartition(kListName);
        const char *const argv[] = {kCp, "-f", "--", tmpList->path(), list.c_str(), nullptr};
        std::string text = UPDTCommandText(argv);
        // The list goes into place the way the update driver runs a command.
        int rc = UPDTRun(argv, {.display = text.c_str()});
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
    bool failed = false;
    for (int i = 0; i < count; ++i) {
        const UPDTPatchEntry &row = table[i];
        if (row.fneedupdate != 1) {
            HOLKC_LOG(LOG_ERR, "Skip restoring [%s]", row.name);
            continue;
        }
        HOLKC_LOG(LOG_ERR, "Restoring [%s]", row.name);
        if (!RestoreOne(row.file)) {
            HOLKC_LOG(LOG_ERR, "Restore [%s] fail, remove it from vornboot", row.name);
            failed = true;
        }
    }
    // The list goes back with the images it describes, when this run saved it.
    if (FindBackup(kListName) != nullptr) {
        HOLKC_LOG(LOG_ERR, "Restoring [%s]", kListName);
        if (!RestoreOne(kListName)) {
            HOLKC_LOG(LOG_ERR, "Restore [%s] fail, remove it from vornboot", kListName);
            failed = true;
        }
    }
    return failed ? -1 : 0;
}
