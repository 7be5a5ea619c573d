// The migration backup: a copy of the patch's system patch files, with their
// lines of the patch's checksum list, in "/.vorn/patch" of the installed
// system's root partition, where a later system migration or the
// recover-patch check finds them.
//
// Every command runs from an argument vector: the file names come from the
// package, and none of them may reach a shell or be read as an option. The
// names are those of the patch directory the run holds (updater_patch_dir.h):
// it is the working directory while the backup lists, measures, copies and
// greps them, whatever is at its path on the volume by now.

#include "updater_post_action.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <syslog.h>
#include <unistd.h>

#include "holkc/proc.h"
#include "holkc/safefile.h"
#include "bootimage/updater_cksum.h"
#include "updater_patch_dir.h"
#include "updater_paths.h"
#include "updater_sync.h"
#include "updater_util.h"
#include "vorn/disk.h"
#include "vorn/system.h"
#include "holkc/log.h"

namespace {

constexpr char kListName[] = "checksum.vorn";
constexpr int kMaxPatchFiles = 32;

// cp keeps the working directory (no HOLKC_FORK_CHDIR_ROOT), so that the bare
// names resolve in the patch directory, and so does grep for the list.
constexpr int kCopyFlags = HOLKC_FORK_NULL_STDIO | HOLKC_FORK_CLOSE_LOCKS | HOLKC_FORK_PATH_ONLY |
                           HOLKC_FORK_SETSID | HOLKC_FORK_PRIO_ZERO;
static_assert(kCopyFlags == 0xAB);
// The backup's programs report their failures in its own words only.
constexpr UPDTRunOptions kCopy = {.logAs = nullptr, .flags = kCopyFlags};

struct PatchFiles {
    char names[kMaxPatchFiles][VORN_PATCH_FILE_ROW];
    int count;
};
static_assert(sizeof(PatchFiles::names) == 2048);

// Free room on the root partition less what the files occupy. A shortage is
// only logged (the copies themselves fail when the room runs out); only a
// partition that cannot be measured fails.
bool UPDTCheckBackupSpace(const PatchFiles &files)
{
    struct statfs sf;
    if (statfs(UPDT_ROOT_MOUNT_POINT, &sf) != 0) {
        HOLKC_LOG(LOG_ERR, "failed to statfs %s", UPDT_ROOT_MOUNT_POINT);
        HOLKC_LOG(LOG_ERR, "not enough space for backup vorn image.");
        return false;
    }
    // 64-bit before the product: block size times blocks overflows 32 bits
    // on the appliance.
    int64_t remain = static_cast<int64_t>(static_cast<uint64_t>(sf.f_bsize) * sf.f_bavail);
    for (int i = 0; i < files.count; ++i) {
        struct stat st;
        if (UPDTPatchStatAt(files.names[i], &st, 0) != 0) {
            HOLKC_LOG(LOG_ERR, "can't stat file %s", files.names[i]);
            return true;
        }
        remain -= static_cast<int64_t>(st.st_blocks) * 512;
    }
    if (remain < 0) {
        HOLKC_LOG(LOG_ERR, "not enough space.");
    }
    return true;
}

// An empty destination directory: whatever an earlier backup left is removed
// (a failure there is only logged), then the directory is made.
bool UPDTResetPatchFolder(const char *dest)
{
    const UPDTFreshDirResult rc = UPDTMakeFreshDir(dest, {.logAs = nullptr});
    if (rc.removed != 0) {
        HOLKC_LOG(LOG_ERR, "fail to clear vorn boot folder (%s). WEXITSTATUS()=%d", dest,
                  rc.removed);
    }
    if (rc.made != 0) {
        HOLKC_LOG(LOG_ERR, "fail to create vorn boot folder (%s). WEXITSTATUS()=%d", dest, rc.made);
        HOLKC_LOG(LOG_ERR, "fail to make vorn boot folder (%s).", dest);
        return false;
    }
    return true;
}

bool CopyFiles(const PatchFiles &files, const char *dest, const char *collected)
{
    for (int i = 0; i < files.count; ++i) {
        const char *name = files.names[i];
        const char *const cp[] = {"/bin/cp", "-f", "--", name, dest, nullptr};
        if (UPDTPatchRun(cp, kCopy) != 0) {
            HOLKC_LOG(LOG_ERR, "fail to backup image files. file(%s), to path(%s)", name, dest);
            return false;
        }
        // The name is a literal text, never a pattern or an option.
        int rc = UPDTAppendChecksumLines(name, UPDTLineMatch::kLiteral, collected);
        if (rc != 0) {
            HOLKC_LOG(LOG_ERR, "failed to get checksum, file(%s), Error[%d]", name, rc);
            return false;
        }
    }
    return true;
}

bool UPDTCopyImageFiles(const PatchFiles &files, const char *dest)
{
    // The collected lines go to a scratch file of our own in world-writable
    // /tmp (named after "/tmp/%s.recover" of the list), so that no one
    // else's lines (or a link, or a FIFO) end up in the backup's list; it
    // goes on every way out.
    HOLKCScratchFile collected("/tmp/checksum.vorn.recover.XXXXXX");
    char destList[1024 + sizeof kListName];
    std::snprintf(destList, sizeof destList, "%s/%s", dest, kListName);

    bool ok = collected.fd() >= 0 && fchmod(collected.fd(), 0644) == 0 && collected.Close() == 0;
    if (!ok) {
        HOLKC_LOG(LOG_ERR, "Failed to open file %s", collected.path());
    }
    ok = ok && CopyFiles(files, dest, collected.path());
    const char *const cp[] = {"/bin/cp", "-af", "--", collected.path(), destList, nullptr};
    if (ok && UPDTRun(cp, kCopy) != 0) {
        HOLKC_LOG(LOG_ERR, "failed to update recover patch checksum");
        ok = false;
    }
    // The copy, and the directories rm and mkdir made anew for it, on the
    // medium before the run may report success: the root partition is often
    // mounted elsewhere too, so the unmount need not write it.
    if (ok) {
        std::string parent = dest;
        ok = UPDTSyncTree(dest) == 0;
        while (ok && parent.size() > std::strlen(UPDT_ROOT_MOUNT_POINT)) {
            parent.resize(parent.rfind('/'));
            ok = UPDTSyncPath(parent.c_str()) == 0;
        }
    }
    if (!ok) {
        HOLKC_LOG(LOG_ERR, "fail to back up image to %s", dest);
        return false;
    }
    HOLKC_LOG(LOG_ERR, "successfully backup image for System Migration in path (%s).", dest);
    return true;
}

} // namespace

int UPDTBackupForMigration()
{
    // The root partition stays mounted only for the time of the backup, and
    // is unmounted on every way out, even before it was mounted.
    UPDTMountGuard root(UPDT_ROOT_MOUNT_POINT);

    PatchFiles files = {};
    if (UPDTPatchDirEnter() != 0 ||
        VORNSystemPatchFileGet(".", files.names, sizeof files.names, &files.count) < 0) {
        HOLKC_LOG(LOG_ERR, "fail to get system patch file names");
        return -1;
    }

    char device[32] = {};
    if (VORNDiskSysDevicePathGet(device, sizeof device) != 0 ||
        UPDTMountRootPartition(device) != 0) {
        HOLKC_LOG(LOG_ERR, "fail to mount root partition at %s", UPDT_ROOT_MOUNT_POINT);
        return -1;
    }

    char dest[1024];
    std::snprintf(dest, sizeof dest, "%s%s", UPDT_ROOT_MOUNT_POINT, UPDT_MIGRATION_PATCH_DIR);

    if (!UPDTCheckBackupSpace(files) || !UPDTResetPatchFolder(dest) ||
        !UPDTCopyImageFiles(files, dest)) {
        return -1;
    }
    return 0;
}
