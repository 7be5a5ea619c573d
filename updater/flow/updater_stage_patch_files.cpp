// The staging of the system archive and its companions on the volume, and
// their removal after a failure: the order of the steps and the syncs. The
// extraction, the rooms, the moves and the list have files of their own
// (updater_staging_*.h); what one run did is in the run object the road
// owns (updater_staging_run.h).

#include "updater_post_action.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "holkc/owners.h"
#include "holkc/safefile.h"
#include "updater_patch_dir.h"
#include "updater_progress.h"
#include "updater_staging_extract.h"
#include "updater_staging_list.h"
#include "updater_staging_move.h"
#include "updater_staging_recover.h"
#include "updater_state.h"
#include "updater_sync.h"
#include "updater_util.h"
#include "holkc/log.h"

void UPDTStagingForget(int &fd)
{
    if (fd >= 0) {
        close(fd);
    }
    fd = -1;
}

void UPDTStagingRun::Reset()
{
    for (UPDTStagedSlot &slot : slots) {
        UPDTStagingForget(slot.placedFd);
        slot = UPDTStagedSlot{};
    }
    UPDTStagingForget(listFd);
    list = {};
}

namespace {

constexpr int kStagedProgress = 70;

using Path = char[4096];

// Places the archive; its target path goes to target and what was placed
// there to placed. -1 on failure (logged).
int PlaceArchive(UPDTStagingRun &run, const UPDTPatchInfo *patch, int decompressAlways,
                 const char *source, Path &target, const UPDTStagedName **placed)
{
    bool extract = decompressAlways || UPDTCheckDecompressSpace(patch);

    // The other form of the archive, left by an earlier run, would lie beside
    // this one and contradict the list that now describes this one.
    Path other;
    std::snprintf(other, sizeof other, "%s/%s", gszVolumePath,
                  extract ? UPDT_STAGED_MOVED : UPDT_STAGED_EXTRACTED);
    UPDTStageClearName(other, false);

    if (extract) {
        std::snprintf(target, sizeof target, "%s/%s", gszVolumePath, UPDT_STAGED_EXTRACTED);
        // Made afresh: a hard link planted at the name would be cut, a FIFO
        // would hold the run.
        UPDTStageClearName(target, false);
        // Recorded apart from what was moved out: the extracted archive
        // never goes into the package.
        UPDTStagedIdentity extracted;
        *placed = &UPDT_STAGED_EXTRACTED_ROW;
        if (UPDTStageDecompress(source, target, patch->extractsize, &extracted, true) != 0) {
            return -1;
        }
        HOLKCFd volume(UPDTStagingOpenVolume());
        int &fd = run.Of(UPDT_STAGED_EXTRACTED_ROW).placedFd;
        UPDTStagingForget(fd);
        fd = UPDTStageOpenRecorded(volume.get(), UPDT_STAGED_EXTRACTED, extracted);
        return 0;
    }
    std::snprintf(target, sizeof target, "%s/%s", gszVolumePath, UPDT_STAGED_MOVED);
    HOLKC_LOG(LOG_ERR, "Move hda1.tgz to %s", UPDT_STAGED_MOVED);
    *placed = &UPDT_STAGED_MOVED_ROW;
    const std::string from = UPDTStageWhatTheLinkNames(run, UPDT_STAGED_MOVED_ROW);
    if (!UPDTStageMoveOut(run, UPDT_STAGED_MOVED_ROW, from.c_str(), target)) {
        HOLKC_LOG(LOG_ERR, "UPDTExecute(/bin/mv -f %s/%s %s/%s) fail.", gszPatchDir,
                  UPDT_STAGED_ARCHIVE_SOURCE, gszVolumePath, UPDT_STAGED_MOVED);
        return -1;
    }
    return 0;
}

// Moves one companion when the patch holds it; a failure is only logged, and
// leaves no partial copy.
void MoveCompanion(UPDTStagingRun &run, const UPDTStagedName &c)
{
    struct stat st;
    if (UPDTPatchStatAt(c.source, &st, 0) != 0) {
        return;
    }
    const std::string name = UPDTStageWhatTheLinkNames(run, c);
    const char *from = name.c_str();
    if (UPDTPatchStatAt(from, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return;
    }
    Path to;
    std::snprintf(to, sizeof to, "%s/%s", gszVolumePath, c.name);
    // mv would put the new directory inside one left by an earlier run
    // instead of replacing it.
    UPDTStageClearName(to, c.isDir);
    if (UPDTStageMoveOut(run, c, from, to)) {
        return;
    }
    // What a failed copy got through was cleared in its room.
    HOLKC_LOG(LOG_ERR, "mv %s to %s/%s fail.", c.source, gszVolumePath, c.name);
}

// Whether the object open at fd holds data of its own to make durable: a
// regular file (or, with dirs, a directory of them). A link moved as the
// package shipped it holds none (and is not open), and a FIFO or device
// cannot be synced.
bool HoldsData(int fd, bool dirs)
{
    struct stat st;
    return fd >= 0 && fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || (dirs && S_ISDIR(st.st_mode)));
}

// What this run staged, the archive's list and the volume's directory, on
// the medium: the appliance restarts as soon as the run reports success.
// archive is the placed archive's record (null when the package has none).
// Each is synced through the descriptor taken right after its move, never
// by its name again. Only data this run placed is synced: a staged name
// that this run did not place (a companion the package lacks) is an earlier
// run's or a share user's, and not this run's to vouch for. A companion that
// cannot be synced is not staged: as after a failed move, it goes back into
// the package and the update goes on without it. -1 (logged) when the
// archive, its list or the volume's directory cannot be synced.
int SyncStaged(UPDTStagingRun &run, const UPDTStagedName *archive)
{
    if (archive != nullptr) {
        Path path;
        std::snprintf(path, sizeof path, "%s/%s", gszVolumePath, archive->name);
        const int fd = run.Of(*archive).placedFd;
        if (HoldsData(fd, false) && UPDTSyncTreeAt(fd, path) != 0) {
            return -1;
        }
    }
    for (const UPDTStagedName &c : UPDT_STAGED_COMPANIONS) {
        Path path;
        std::snprintf(path, sizeof path, "%s/%s", gszVolumePath, c.name);
        const int fd = run.Of(c).placedFd;
        if (run.Of(c).movedOut.set && HoldsData(fd, true) && UPDTSyncTreeAt(fd, path) != 0) {
            UPDTStageMoveBack(run, c, path);
        }
    }
    if (archive != nullptr) {
        Path list;
        std::snprintf(list, sizeof list, "%s/%s", gszVolumePath, UPDT_STAGED_LIST);
        if (run.listFd < 0 || UPDTSyncTreeAt(run.listFd, list) != 0) {
            return -1;
        }
    }
    return UPDTSyncPath(gszVolumePath);
}

// Whether the list on the volume names the archive staged as name with its
// size: the one line a complete staging writes, "<crc> <size> <name> ...".
bool ListNames(int volume, const char *name, off_t size)
{
    HOLKCFd fd(openat(volume, UPDT_STAGED_LIST, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    char line[512] = {};
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        pread(fd.get(), line, sizeof line - 1, 0) <= 0) {
        return false;
    }
    unsigned long crc = 0;
    long long listed = -1;
    char listedName[256] = {};
    return std::sscanf(line, "%lu %lld %255s", &crc, &listed, listedName) == 3 &&
           listed == static_cast<long long>(size) && std::strcmp(listedName, name) == 0;
}

// A package without its archive, whose moved archive stands on the volume
// with no list that names it: a run was cut off between placing the archive
// and placing its list. The archive is taken up as placed by this run, so
// that its list is made (true, with target and placed set). Only root's own
// regular file with one link is taken.
bool TakeUpAnArchiveWithoutItsList(UPDTStagingRun &run, Path &target, const UPDTStagedName **placed)
{
    HOLKCFd volume(UPDTStagingOpenVolume());
    HOLKCFd fd(volume.get() < 0 ? -1
                                : openat(volume.get(), UPDT_STAGED_MOVED,
                                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !HOLKCFileStatIsOwn(&st) ||
        ListNames(volume.get(), UPDT_STAGED_MOVED, st.st_size)) {
        return false;
    }
    std::snprintf(target, sizeof target, "%s/%s", gszVolumePath, UPDT_STAGED_MOVED);
    HOLKC_LOG(LOG_ERR, "%s has no list: a run was cut off before it was written", target);
    int &placedFd = run.Of(UPDT_STAGED_MOVED_ROW).placedFd;
    UPDTStagingForget(placedFd);
    placedFd = fd.Release();
    *placed = &UPDT_STAGED_MOVED_ROW;
    return true;
}

} // namespace

int UPDTStagePatchFiles(const UPDTPatchInfo *patch, int decompressAlways, UPDTStagingRun &run)
{
    if (patch == nullptr) {
        return -1;
    }
    run.Reset();
    // What a cut run left at the volume's top, before anything is staged.
    UPDTStageRecover();
    Path source;
    std::snprintf(source, sizeof source, "%s/%s", gszPatchDir, UPDT_STAGED_ARCHIVE_SOURCE);
    struct stat st;
    const bool archive = UPDTPatchStatAt(UPDT_STAGED_ARCHIVE_SOURCE, &st, 0) == 0;
    Path target;
    const UPDTStagedName *placed = nullptr;
    const bool placedBefore = !archive && TakeUpAnArchiveWithoutItsList(run, target, &placed);
    if (archive || placedBefore) {
        if (archive && PlaceArchive(run, patch, decompressAlways, source, target, &placed) != 0) {
            return -1;
        }
        if (!UPDTStagePlaceList(run, *placed, target)) {
            HOLKC_LOG(LOG_ERR, "Failed to write checksum of %s under %s", target, gszVolumePath);
            return -1;
        }
    }
    UPDTSetProgress('C', kStagedProgress);
    for (const UPDTStagedName &c : UPDT_STAGED_COMPANIONS) {
        MoveCompanion(run, c);
    }
    if (SyncStaged(run, placed) != 0) {
        UPDTStageRemoveOwnList(run);
        return -1;
    }
    return 0;
}

void UPDTRemoveStagedFiles(UPDTStagingRun &run)
{
    for (const UPDTStagedName &s : UPDT_STAGED) {
        Path path;
        std::snprintf(path, sizeof path, "%s/%s", gszVolumePath, s.name);
        if (run.Of(s).movedOut.set) {
            UPDTStageMoveBack(run, s, path);
            continue;
        }
        UPDTStagingForget(run.Of(s).placedFd);
        // A companion the package no longer holds may have its only copy
        // here: a run cut off after placing it left it so. Removed, it would
        // be lost to the package and to the installer alike.
        struct stat st;
        if (s.source != nullptr && UPDTPatchStatAt(s.source, &st, 0) != 0 && errno == ENOENT) {
            struct stat staged;
            if (lstat(path, &staged) == 0) {
                HOLKC_LOG(LOG_ERR, "%s stays: the package has no %s", path, s.source);
            }
            continue;
        }
        UPDTStageClearName(path, s.isDir);
    }
}
