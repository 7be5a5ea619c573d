// The move of the staged objects out of the package and back into it.

#include "updater_staging_move.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "holkc/owners.h"
#include "holkc/safefile.h"
#include "bootimage/updater_package_image.h"
#include "updater_patch_dir.h"
#include "updater_staging_room.h"
#include "updater_state.h"
#include "updater_util.h"
#include "holkc/log.h"

namespace {

using Path = char[4096];

} // namespace

// The volume's directory, for the work at its top by descriptor.
int UPDTStagingOpenVolume()
{
    return open(gszVolumePath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Opens what stands at name in the directory dir, a link not followed and a
// FIFO not waited on, when it is the object m records: its descriptor, else
// -1 (errno ESTALE when another object stands there).
int UPDTStageOpenRecorded(int dir, const char *name, const UPDTStagedIdentity &m)
{
    const int fd =
        dir < 0 || !m.set ? -1 : openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !m.Is(st))) {
        close(fd);
        errno = ESTALE;
        return -1;
    }
    return fd;
}

// Moves the tree at name in the room out to the volume beside where it
// stood, whole and unchanged: set aside in the room first
// (HOLKCEntryMoveAside, which logs both names as the volume's), then that
// aside renamed to the same name at the volume's top. 0, or -1 with errno.
int UPDTStageAsideFromRoom(int roomFd, int volume, const char *name, const char *path)
{
    if (HOLKCEntryMoveAside(roomFd, name, path) != 0) {
        return -1;
    }
    const std::string prefix = std::string(name) + ".aside.";
    DIR *d = fdopendir(openat(roomFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d == nullptr) {
        return -1;
    }
    int rc = -1;
    errno = ENOENT;
    for (struct dirent *e; (e = readdir(d)) != nullptr;) {
        if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) {
            rc = renameat(roomFd, e->d_name, volume, e->d_name);
            break;
        }
    }
    const int e = errno;
    closedir(d);
    errno = e;
    return rc;
}

namespace {

// Replaces the directory at name in the volume's directory (path for
// messages), a staged name: the tree is renamed into a room first, where
// nobody else can reach it, and judged there by the trust policy. An
// earlier staging (every entry root's, on the volume's file system) is
// removed there; anything else is moved aside whole, beside where it stood.
// A mount point at the name cannot be renamed, and is left as
// HOLKCEntryMoveAside leaves it. 0 when nothing stands at the name, else -1.
int ReplaceTree(int volume, const char *name, const char *path)
{
    UPDTRoom room(volume, name);
    if (room.fd() < 0) {
        HOLKC_LOG(LOG_ERR, "fail to make a place for %s [%m]", path);
        return -1;
    }
    if (renameat(volume, name, room.fd(), name) != 0) {
        return errno == ENOENT ? 0 : HOLKCEntryMoveAside(volume, name, path);
    }
    HOLKCFd tree(openat(room.fd(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    char why[4096 + 128] = {};
    if (tree.get() >= 0 && HOLKCTrustTreeIsEarlierStaging(tree.get(), path, why, sizeof why) == 1) {
        tree.Close();
        // Left in the room when it cannot be removed whole: the next run
        // finds it there.
        return room.Clear(name);
    }
    tree.Close();
    HOLKC_LOG(LOG_ERR, "[%s] is not an earlier staging (%s): moved aside whole", path,
              why[0] != '\0' ? why : "not a directory");
    return UPDTStageAsideFromRoom(room.fd(), volume, name, path);
}

} // namespace

// Takes away whatever stands at path, a name root is about to make or
// leaves empty: a file, a link or a FIFO is unlinked (a link never
// followed); a directory is replaced as an earlier staging when it is one,
// else moved aside whole (see ReplaceTree), never emptied. At the volume's
// top a share user may swap another share's directory in at the name, and
// root would otherwise clear that one. Failures are logged.
void UPDTStageClearName(const char *path, bool isDir)
{
    const char *slash = std::strrchr(path, '/');
    const std::string dir = slash == nullptr ? std::string(".")
                            : slash == path  ? std::string("/")
                                             : std::string(path, slash);
    const char *name = slash == nullptr ? path : slash + 1;
    HOLKCFd parent(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int rc = parent.get() < 0 ? -1 : unlinkat(parent.get(), name, 0);
    if (rc != 0 && errno == EISDIR) {
        rc = ReplaceTree(parent.get(), name, path);
    }
    if (rc != 0 && errno != ENOENT) {
        // A directory is said to be removed, anything else unlinked.
        HOLKC_LOG(LOG_ERR, "%s %s fail [%m]", isDir ? "remove" : "unlink", path);
    }
}

namespace {

// Moves name (in the patch directory, run there) to the staged name to of
// s, and records what root moved out when it is gone from the package: on
// one file system mv renames, and the object at to must be the very one
// that left the package; across file systems it is mv's copy, as found
// right after. What stands at to right after the move is kept open when it
// is the recorded object.
bool MoveOutByName(UPDTStagingRun &run, const UPDTStagedName &s, const char *name, const char *to)
{
    struct stat before;
    const bool had = UPDTPatchStatAt(name, &before, AT_SYMLINK_NOFOLLOW) == 0;
    UPDTStageClearName(to, false);
    const char *const argv[] = {"/bin/mv", "-f", "-T", "--", name, to, nullptr};
    char display[2 * sizeof(Path) + 16];
    std::snprintf(display, sizeof display, "/bin/mv -f %s/%s %s", gszPatchDir, name, to);
    const bool moved = UPDTPatchRun(argv, {.display = display}) == 0;
    HOLKCFd volume(UPDTStagingOpenVolume());
    struct stat gone;
    // Also a failed move across file systems may have removed the source.
    if (moved || UPDTPatchStatAt(name, &gone, AT_SYMLINK_NOFOLLOW) != 0) {
        struct stat after;
        const bool there = fstatat(volume.get(), s.name, &after, AT_SYMLINK_NOFOLLOW) == 0;
        const struct stat &st = had && (!there || after.st_dev == before.st_dev) ? before : after;
        if (had || there) {
            run.Of(s).movedOut = UPDTStagedIdentity::Of(st);
        }
    }
    if (moved) {
        UPDTStagingForget(run.Of(s).placedFd);
        run.Of(s).placedFd = UPDTStageOpenRecorded(volume.get(), s.name, run.Of(s).movedOut);
    }
    return moved;
}

} // namespace

// A package built by tar may ship a file to be staged as a link to a file of
// its own (indexdb.txz -> indexdb-8100.txz). Moved as it is, the link would
// name nothing on the volume and the staged file would be lost to the
// installer: the file it names inside the package is moved instead (from
// gets its path), and a failed update puts it back under its own name, where
// the link finds it again. A link to anything else is moved as it is. The
// name in the patch directory of what is moved.
std::string UPDTStageWhatTheLinkNames(UPDTStagingRun &run, const UPDTStagedName &s)
{
    std::string &name = run.Of(s).movedFrom;
    name = s.source;
    struct stat st;
    UPDTPackageImage own;
    if (UPDTPatchStatAt(s.source, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode) ||
        UPDTFindPackageImage(s.source, &own) != UPDTImageLookup::kFound) {
        return name;
    }
    name = own.name;
    return name;
}

// Moves name (in the patch directory) to the staged name of c through a
// room (see UPDTRoom), and records what root moved out when it is gone
// from the package. What a failed move leaves in the room is cleared when
// the package still has its source, and put back into the package when it
// does not (the only copy). false when it is not staged.
bool UPDTStageMoveOut(UPDTStagingRun &run, const UPDTStagedName &c, const char *name,
                      const char *to)
{
    HOLKCFd volume(UPDTStagingOpenVolume());
    if (volume.get() < 0) {
        // No volume to make a room on: mv says what is wrong with it.
        return MoveOutByName(run, c, name, to);
    }
    UPDTRoom room(volume.get(), c.name);
    if (room.fd() < 0) {
        HOLKC_LOG(LOG_ERR, "fail to make a place for %s [%m]", to);
        return false;
    }
    struct stat before;
    const bool had = UPDTPatchStatAt(name, &before, AT_SYMLINK_NOFOLLOW) == 0;
    // mv reaches the source through the checked patch directory, by a copy
    // of its descriptor that it inherits.
    const int patchDir = UPDTPatchDirFd();
    HOLKCFd inherited(patchDir < 0 ? -1 : fcntl(patchDir, F_DUPFD, 3));
    if (inherited.get() < 0) {
        HOLKC_LOG(LOG_ERR, "fail to reach %s/%s [%m]", gszPatchDir, name);
        return false;
    }
    const std::string fromFd = UPDTProcFdPath(inherited.get(), name);
    const char *from = fromFd.c_str();
    char display[2 * sizeof(Path) + 16];
    std::snprintf(display, sizeof display, "/bin/mv -f %s/%s %s", gszPatchDir, name, to);
    const char *const out[] = {"/bin/mv", "-f", "-T", "--", from, c.name, nullptr};
    const bool ran = room.Run(out, {.display = display}) == 0;
    struct stat there;
    const bool copied = fstatat(room.fd(), c.name, &there, AT_SYMLINK_NOFOLLOW) == 0;
    // What was placed, open where nobody else can put anything at its name:
    // the identity of mv's copy is taken after the copy, before the name
    // on the volume is anyone else's to change. A link moved as the package
    // shipped it is not opened.
    HOLKCFd placed(
        copied ? openat(room.fd(), c.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1);
    struct stat opened;
    if (placed.get() >= 0 && (fstat(placed.get(), &opened) != 0 || opened.st_dev != there.st_dev ||
                              opened.st_ino != there.st_ino)) {
        placed.Close();
    }
    bool moved = false;
    if (ran && copied) {
        UPDTStageClearName(to, c.isDir);
        moved = renameat(room.fd(), c.name, volume.get(), c.name) == 0;
        if (!moved) {
            HOLKC_LOG(LOG_ERR, "rename %s/%s to %s fail [%m]", room.path(), c.name, to);
        }
    }
    // On one file system mv renames, and the object is the very one that
    // left the package; across file systems it is mv's copy.
    struct stat left;
    const bool kept = UPDTPatchStatAt(name, &left, AT_SYMLINK_NOFOLLOW) == 0;
    if (copied && !kept) {
        const struct stat &st = had && there.st_dev == before.st_dev ? before : there;
        run.Of(c).movedOut = UPDTStagedIdentity::Of(st);
    }
    if (moved) {
        UPDTStagingForget(run.Of(c).placedFd);
        run.Of(c).placedFd = placed.Release();
    }
    if (moved || !copied) {
        return moved;
    }
    // Not staged: what the room holds is a partial copy while the package
    // has its source, else the only one, which goes back.
    if (kept) {
        if (room.Clear(c.name) != 0) {
            HOLKC_LOG(LOG_ERR, "remove %s/%s fail [%m]", room.path(), c.name);
        }
        return false;
    }
    const char *const back[] = {"/bin/mv", "-f", "-T", "--", c.name, from, nullptr};
    if (room.Run(back, {.logAs = nullptr}) != 0) {
        HOLKC_LOG(LOG_ERR, "fail to move %s/%s back to %s/%s, it stays", room.path(), c.name,
                  gszPatchDir, name);
        return false;
    }
    run.Of(c).movedOut.set = false;
    return false;
}

namespace {

// Puts what stands at name in the room back at the same name at the
// volume's top, where it stood before root took it into the room: a file
// is linked there (never over anything that stands there meanwhile) and
// unlinked from the room, a directory renamed there (never over anything
// but an empty directory). What cannot go back so is moved aside whole
// beside the name. path is the name on the volume, for messages.
void PutBackOnTheVolume(const UPDTRoom &room, int volume, const char *name, const char *path)
{
    struct stat st;
    if (fstatat(room.fd(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return;
    }
    const bool back = S_ISDIR(st.st_mode) ? renameat(room.fd(), name, volume, name) == 0
                                          : linkat(room.fd(), name, volume, name, 0) == 0 &&
                                                unlinkat(room.fd(), name, 0) == 0;
    if (!back && UPDTStageAsideFromRoom(room.fd(), volume, name, path) != 0) {
        HOLKC_LOG(LOG_ERR, "rename %s/%s to %s fail [%m]", room.path(), name, path);
    }
}

} // namespace

// The staged object is taken into a room of root's on the volume (see
// UPDTRoom) and checked there against what was recorded, where nobody else
// can put anything at its name. Only the recorded object goes on into the
// package: with one rename on one file system, across file systems by mv's
// copy from the room (reached through an inherited copy of the room's
// descriptor). What is not the recorded object goes back where it stood on
// the volume, never into the package; ours goes back there too when it
// cannot be moved back (the only copy), and the record is kept, so that
// nothing removes it later.
void UPDTStageMoveBack(UPDTStagingRun &run, const UPDTStagedName &s, const char *path)
{
    UPDTStagedIdentity &m = run.Of(s).movedOut;
    UPDTStagingForget(run.Of(s).placedFd);
    const std::string &moved = run.Of(s).movedFrom;
    const char *name = moved.empty() ? s.source : moved.c_str();
    Path source;
    std::snprintf(source, sizeof source, "%s/%s", gszPatchDir, name);
    HOLKCFd volume(UPDTStagingOpenVolume());
    const int pkg = UPDTPatchDirFd();
    struct stat st;
    if (volume.get() < 0 || fstatat(volume.get(), s.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        m.set = false;
        return;
    }
    if (!m.Is(st)) {
        HOLKC_LOG(LOG_ERR, "%s is not what was moved out of %s, it stays", path, source);
        return;
    }
    UPDTRoom room(volume.get(), s.name);
    if (room.fd() < 0 || renameat(volume.get(), s.name, room.fd(), s.name) != 0) {
        HOLKC_LOG(LOG_ERR, "fail to move %s back to %s, it stays", path, source);
        return;
    }
    if (fstatat(room.fd(), s.name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !m.Is(st)) {
        HOLKC_LOG(LOG_ERR, "%s is not what was moved out of %s, it stays", path, source);
        PutBackOnTheVolume(room, volume.get(), s.name, path);
        return;
    }
    if (pkg >= 0 && fstatat(pkg, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // The package has it still: what is here is a copy.
        if (room.Clear(s.name) != 0) {
            HOLKC_LOG(LOG_ERR, "remove %s fail [%m]", path);
            PutBackOnTheVolume(room, volume.get(), s.name, path);
        }
        m.set = false;
        return;
    }
    bool back = pkg >= 0 && renameat(room.fd(), s.name, pkg, name) == 0;
    if (!back && pkg >= 0 && errno == EXDEV) {
        HOLKCFd inherited(fcntl(room.fd(), F_DUPFD, 3));
        const std::string from = UPDTProcFdPath(inherited.get(), s.name);
        const char *const argv[] = {"/bin/mv", "-f", "-T", "--", from.c_str(), name, nullptr};
        back = inherited.get() >= 0 && UPDTPatchRun(argv, {.logAs = nullptr}) == 0;
        struct stat left;
        // A partial copy in the package goes; the object goes back to its
        // name.
        if (!back && fstatat(pkg, name, &left, AT_SYMLINK_NOFOLLOW) == 0 &&
            UPDTPatchRemoveEntry(name) != 0) {
            HOLKC_LOG(LOG_ERR, "remove %s fail [%m]", source);
        }
    }
    if (!back) {
        HOLKC_LOG(LOG_ERR, "fail to move %s back to %s, it stays", path, source);
        PutBackOnTheVolume(room, volume.get(), s.name, path);
        return;
    }
    m.set = false;
    HOLKC_LOG(LOG_ERR, "%s moved back to %s", path, source);
}
