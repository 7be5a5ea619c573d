// The recovery of what a cut run of the staging left on the volume.

#include "updater_staging_recover.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "holkc/owners.h"
#include "holkc/safefile.h"
#include "updater_fd.h"
#include "updater_patch_dir.h"
#include "updater_staging_move.h"
#include "updater_staging_run.h"
#include "updater_state.h"
#include "updater_util.h"
#include "holkc/log.h"

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr size_t kSuffix = 6; // mkdtemp's "XXXXXX"

// The staged name of the room form name ("<staged>.XXXXXX"), or null.
const UPDTStagedName *RoomOf(const std::string &name, bool *list)
{
    auto matches = [&](const char *staged) {
        const size_t n = std::strlen(staged);
        if (name.size() != n + 1 + kSuffix || name.compare(0, n, staged) != 0 || name[n] != '.') {
            return false;
        }
        for (size_t i = n + 1; i < name.size(); ++i) {
            if (!std::isalnum(static_cast<unsigned char>(name[i]))) {
                return false;
            }
        }
        return true;
    };
    static constexpr UPDTStagedName kList = {UPDT_STAGED_LIST, false, nullptr};
    *list = matches(UPDT_STAGED_LIST);
    if (*list) {
        return &kList;
    }
    for (const UPDTStagedName &s : UPDT_STAGED) {
        if (matches(s.name)) {
            return &s;
        }
    }
    return nullptr;
}

// The names in the directory open at fd, "." and ".." left out.
std::vector<std::string> Names(int fd)
{
    std::vector<std::string> names;
    DIR *d = fdopendir(openat(fd, ".", kDirFlags));
    if (d == nullptr) {
        return names;
    }
    for (struct dirent *e; (e = readdir(d)) != nullptr;) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            names.emplace_back(e->d_name);
        }
    }
    closedir(d);
    return names;
}

// Puts entry (in the room open at room) back into the package as source:
// one rename on one file system, mv's copy across two. true when it is
// there.
bool BackIntoPackage(int room, const char *entry, const char *source)
{
    const int pkg = UPDTPatchDirFd();
    if (pkg < 0) {
        return false;
    }
    if (renameat(room, entry, pkg, source) == 0) {
        return true;
    }
    if (errno != EXDEV) {
        return false;
    }
    HOLKCFd inherited(fcntl(room, F_DUPFD, 3));
    const std::string from = UPDTProcFdPath(inherited.get(), entry);
    const char *const argv[] = {"/bin/mv", "-f", "-T", "--", from.c_str(), source, nullptr};
    if (inherited.get() >= 0 && UPDTPatchRun(argv, {.logAs = nullptr}) == 0) {
        return true;
    }
    struct stat left;
    if (fstatat(pkg, source, &left, AT_SYMLINK_NOFOLLOW) == 0) {
        UPDTPatchRemoveEntry(source); // a partial copy
    }
    return false;
}

// Whether the tree open at copy holds every entry of the tree open at
// source, of the same type, each regular file of the same size. mv across
// file systems removes its source only once the copy is complete: a copy
// that covers what is left of the source is the whole one, and a copy cut
// off halfway lacks an entry of the source or has a file still short.
bool Covers(int copy, int source, int depth = 0)
{
    constexpr int kMaxDepth = 32;
    if (depth > kMaxDepth) {
        return false;
    }
    for (const std::string &name : Names(source)) {
        struct stat have;
        struct stat want;
        if (fstatat(source, name.c_str(), &want, AT_SYMLINK_NOFOLLOW) != 0 ||
            fstatat(copy, name.c_str(), &have, AT_SYMLINK_NOFOLLOW) != 0 ||
            (have.st_mode & S_IFMT) != (want.st_mode & S_IFMT) ||
            (S_ISREG(want.st_mode) && have.st_size != want.st_size)) {
            return false;
        }
        if (S_ISDIR(want.st_mode)) {
            HOLKCFd in(openat(source, name.c_str(), kDirFlags));
            HOLKCFd out(openat(copy, name.c_str(), kDirFlags));
            if (in.get() < 0 || out.get() < 0 || !Covers(out.get(), in.get(), depth + 1)) {
                return false;
            }
        }
    }
    return true;
}

// A directory caught in its room after mv's copy across file systems, while
// mv removed the package's source: the copy is whole, what is left in the
// package is not. The remains go first, so that a cut here leaves the copy
// as the only one, which the next run puts back; then the copy is staged.
// true when it is.
bool StageTheWholeCopy(int room, int volume, const UPDTStagedName &s, const char *shown)
{
    const int pkg = UPDTPatchDirFd();
    struct stat st;
    if (pkg < 0 || !s.isDir || fstatat(pkg, s.source, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode)) {
        return false;
    }
    HOLKCFd source(openat(pkg, s.source, kDirFlags));
    HOLKCFd copy(openat(room, s.name, kDirFlags));
    if (source.get() < 0 || copy.get() < 0 || !Covers(copy.get(), source.get())) {
        return false;
    }
    source.Close();
    copy.Close();
    char path[4096 + 64];
    std::snprintf(path, sizeof path, "%s/%s", gszVolumePath, s.name);
    if (UPDTPatchRemoveEntry(s.source) != 0) {
        HOLKC_LOG(LOG_ERR, "remove %s/%s fail [%m]", gszPatchDir, s.source);
        return false;
    }
    UPDTStageClearName(path, s.isDir);
    if (renameat(room, s.name, volume, s.name) != 0) {
        HOLKC_LOG(LOG_ERR, "rename %s/%s to %s fail [%m]", shown, s.name, path);
        return false;
    }
    HOLKC_LOG(LOG_ERR, "%s/%s is whole: staged as %s", shown, s.name, path);
    return true;
}

void RecoverRoom(int volume, const std::string &name, const UPDTStagedName &s)
{
    HOLKCFd room(openat(volume, name.c_str(), kDirFlags));
    if (room.get() < 0 || HOLKCDirIsOwnScratch(volume, room.get(), 0700) != 1) {
        return; // not of our making
    }
    char shown[4096 + 64];
    std::snprintf(shown, sizeof shown, "%s/%s", gszVolumePath, name.c_str());
    char why[4096 + 128] = {};
    const bool ours = HOLKCTrustTreeIsEarlierStaging(room.get(), shown, why, sizeof why) == 1;
    HOLKC_LOG(LOG_ERR, "recover %s, left by a run that was cut off", shown);
    for (const std::string &entry : Names(room.get())) {
        char path[sizeof shown + 256];
        std::snprintf(path, sizeof path, "%s/%s", gszVolumePath, entry.c_str());
        if (!ours) {
            HOLKC_LOG(LOG_ERR, "[%s] holds what is not root's (%s): moved aside whole", shown, why);
            if (UPDTStageAsideFromRoom(room.get(), volume, entry.c_str(), path) != 0) {
                HOLKC_LOG(LOG_ERR, "fail to move %s/%s aside [%m]", shown, entry.c_str());
            }
            continue;
        }
        struct stat inPkg;
        if (s.source != nullptr && entry == s.name &&
            UPDTPatchStatAt(s.source, &inPkg, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT &&
            BackIntoPackage(room.get(), entry.c_str(), s.source)) {
            HOLKC_LOG(LOG_ERR, "%s/%s moved back to %s/%s", shown, entry.c_str(), gszPatchDir,
                      s.source);
            continue;
        }
        if (s.source != nullptr && entry == s.name &&
            StageTheWholeCopy(room.get(), volume, s, shown)) {
            continue;
        }
        if (UPDTInDir(room.get(), [&] { return HOLKCFileRemoveEntry(entry.c_str()); }) != 0) {
            HOLKC_LOG(LOG_ERR, "remove %s/%s fail [%m]", shown, entry.c_str());
        }
    }
    room.Close();
    if (unlinkat(volume, name.c_str(), AT_REMOVEDIR) != 0) {
        HOLKC_LOG(LOG_ERR, "remove %s fail [%m]", shown);
    }
}

} // namespace

void UPDTStageRecover()
{
    HOLKCFd volume(UPDTStagingOpenVolume());
    if (volume.get() < 0) {
        return;
    }
    for (const std::string &name : Names(volume.get())) {
        bool list = false;
        if (const UPDTStagedName *s = RoomOf(name, &list)) {
            RecoverRoom(volume.get(), name, *s);
        }
    }
}
