// The archive's list "checksum.vorn" beside the staged archive.

#include "updater_staging_list.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "holkc/owners.h"
#include "updater_patch_dir.h"
#include "updater_post_action.h"
#include "updater_staging_move.h"
#include "updater_staging_room.h"
#include "updater_state.h"
#include "holkc/log.h"

namespace {

using Path = char[4096];

// Writes the archive's list beside it, from the object this run placed at
// target, read through its descriptor fd (never by a name, and never under
// a second name of its own that a cut run would leave holding its blocks):
// the list is made in a room of root's (see UPDTRoom) and renamed from
// there to its name on the volume. What a share user renames at target
// meanwhile never enters the list. The list is recorded in run.list and kept open in run.listFd.
// false when it is not placed (logged; an earlier list stays as it was).
bool StageList(UPDTStagingRun &run, int volume, int fd, const char *target)
{
    UPDTRoom room(volume, UPDT_STAGED_LIST);
    if (room.fd() < 0) {
        HOLKC_LOG(LOG_ERR, "fail to make a place for %s/%s [%m]", gszVolumePath, UPDT_STAGED_LIST);
        return false;
    }
    const bool written = UPDTWriteChecksumFileFromFd(room.fd(), fd, target) != 0;
    Path list;
    std::snprintf(list, sizeof list, "%s/%s", gszVolumePath, UPDT_STAGED_LIST);
    HOLKCFd listFd(written ? openat(room.fd(), UPDT_STAGED_LIST, O_RDONLY | O_NOFOLLOW | O_CLOEXEC)
                           : -1);
    struct stat st;
    if (listFd.get() < 0 || fstat(listFd.get(), &st) != 0 ||
        renameat(room.fd(), UPDT_STAGED_LIST, volume, UPDT_STAGED_LIST) != 0) {
        if (written) {
            HOLKC_LOG(LOG_ERR, "rename %s fail [%m]", list);
        }
        unlinkat(room.fd(), UPDT_STAGED_LIST, 0);
        return false;
    }
    run.list = UPDTStagedIdentity::Of(st);
    UPDTStagingForget(run.listFd);
    run.listFd = listFd.Release();
    HOLKC_LOG(LOG_ERR, "checksum of %s is written", target);
    return true;
}

// Removes the list this run placed, when it still stands at its name: a
// failed staging leaves no list naming what it did not place.
} // namespace

void UPDTStageRemoveOwnList(UPDTStagingRun &run)
{
    UPDTStagingForget(run.listFd);
    HOLKCFd volume(UPDTStagingOpenVolume());
    struct stat st;
    if (run.list.set && fstatat(volume.get(), UPDT_STAGED_LIST, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        run.list.Is(st) && unlinkat(volume.get(), UPDT_STAGED_LIST, 0) != 0) {
        HOLKC_LOG(LOG_ERR, "unlink %s/%s fail [%m]", gszVolumePath, UPDT_STAGED_LIST);
    }
    run.list = {};
}

// Places the list of the archive placed at target as s: only when what was
// placed there is open (checked at its move to be the recorded object) and
// still stands at the name. false when it is not placed (logged).
bool UPDTStagePlaceList(UPDTStagingRun &run, const UPDTStagedName &s, const char *target)
{
    HOLKCFd volume(UPDTStagingOpenVolume());
    const int fd = run.Of(s).placedFd;
    struct stat st;
    struct stat now;
    const bool ours = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                      fstatat(volume.get(), s.name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                      now.st_dev == st.st_dev && now.st_ino == st.st_ino;
    if (!ours) {
        HOLKC_LOG(LOG_ERR, "%s is not what this run placed there", target);
        return false;
    }
    if (!StageList(run, volume.get(), fd, target)) {
        return false;
    }
    // Still there once the list is: else the list describes a file that is
    // gone from its name.
    if (fstatat(volume.get(), s.name, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev ||
        now.st_ino != st.st_ino) {
        HOLKC_LOG(LOG_ERR, "%s is not what this run placed there", target);
        UPDTStageRemoveOwnList(run);
        return false;
    }
    return true;
}
