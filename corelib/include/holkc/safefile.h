// Files where others can write too: world-writable /tmp, the data volume,
// an unpacked package. The updater runs as root and the kernel gives it no
// protected_symlinks or protected_hardlinks, so every check is made here,
// on the descriptor that is then used (a check by path and a later open by
// name is a race).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>

// ---- The trust policy --------------------------------------------------
// Every decision about an object's owner or mode is made by one of the
// functions of this section, so that every caller draws the line in the same
// place, on the descriptor it then uses:
//
// - Kept places (the boot files' backup "vornb@ckup", the flash's backup
//   "b@ckup", the mount point "/tmp/bootmnt"): one is used only when it is
//   recognisably root's own, checked by its descriptor before anything in
//   it is touched: a real directory of root's whose every entry below is
//   root's (looked at without following a link or crossing a mount point),
//   and never the patch directory or another directory the run holds
//   (HOLKCTrustHoldDir). Root's ownership of the top alone proves nothing:
//   shares are often root's directories holding their users' files. What
//   is ours is kept with its contents, its mode tightened with fchmod only
//   where it differs; it is never emptied and never removed. A mount point
//   with a file system already mounted on it is used as it is.
// - Staged names (the archive, its list and its companions on the volume):
//   replaced every run. An earlier staging there (a tree of root's whose
//   every entry is root's, on the volume's own file system) is taken out of
//   reach into a directory of root's first, judged there
//   (HOLKCTrustTreeIsEarlierStaging) and removed there; anything else is
//   moved aside whole.
// - Foreign entries (another user's, a link or a non-directory where a
//   directory is expected, a kept place not recognised as ours) at a fixed
//   name are moved aside whole, their mode and contents unchanged, beside
//   where they stood ("<name>.aside.XXXXXX" holding the entry under its own
//   name) and logged; or refused. Nothing is removed recursively, and
//   nothing across a mount point. The move aside works only on the
//   directory it made, through its descriptor.
// - Walked paths (the fallback patch directory and every directory above
//   it): refused only where someone other than root could replace what it
//   holds: owned by another user, or writable by others without the sticky
//   bit (group-writable is accepted). Inside a sticky directory the next
//   name, and any link there, must be root's. A link of root's is followed.
// - The package's programs: from the running updater's own directory, a
//   program is trusted exactly as far as the updater: owned by root, the
//   directory's owner or the updater's owner, writable by others only when
//   the updater is; a link to a regular file is followed. From a walked
//   directory, only a regular file of root's (or root's link inside the
//   package to one) runs.
// - Names in /tmp that the user interface reads: a regular file with one
//   link is used whoever owns it; what else stands there is taken away.
// - Nothing accumulates: a scratch directory of root's on the volume is made
//   and checked with HOLKCDirIsJustMade, used through its descriptor, and
//   found and recovered by the next run when a cut left it; only what was
//   foreign stays moved aside.
//
// A real appliance has group-writable objects of root's every day (a
// caller's umask of 002, a vfat partition mounted under it, a volume shared
// with an admin group), a package unpacked by tar keeps its builder's uid or
// is copied over SMB at 0777, and a killed run may leave the boot partition
// mounted: none of that is a reason to refuse or to remove anything.

// Root's own: owned by uid 0, whatever its mode.
int HOLKCTrustIsRootOwn(const struct stat *st);

// Whether a directory on a walked path (the fallback patch directory and
// each directory above it) holds only what root put there: it is root's own
// and others may not write it, unless it is sticky and not the last one (in
// a sticky directory such as /tmp only the entry's owner can replace it, and
// the walk asks the entry below to be root's too). Group-writable is
// accepted, whatever the group. 1 or 0, with the reason in why (as "<shown>
// is owned by uid 1000") when why is not null.
int HOLKCTrustWalkedDir(const char *shown, const struct stat *st, int last, char *why,
                        size_t whySize);

// Moves whatever stands at name in the directory parent out of the way,
// whole, its mode and contents unchanged, without following a link and
// without removing anything: it is renamed into a new directory of root's
// beside it, "<name>.aside.XXXXXX" (a unique name; the new directory is
// made first, so the rename cannot land on anything), and both names are
// logged with shown, the path for messages ("[<shown>] is not root's own:
// moved aside into [<shown>.aside.XXXXXX]"). The new directory is used only
// through its descriptor, and only when what the name holds once opened is
// the directory just made (root's, its new mode, empty, on parent's
// device): anything swapped in at that name is left as it is and another
// name is made. It is then opened to 0755 so that the entry's owner may
// reach it again. An entry on another device than parent (a mount point) is
// not moved (EBUSY, "[<shown>] is a mount point: not moved"). 0 when
// nothing stands at name afterwards, else -1 with errno.
int HOLKCEntryMoveAside(int parent, const char *name, const char *shown);

// Whether the directory open on fd is the one the caller just made in the
// directory parent with madeMode (mkdirat, mkdtemp): its name is open to
// anyone who may write parent, so what it holds once opened may be another.
// 1 when it is ours (the effective uid's), of no more than madeMode (a umask
// may take some away), on parent's device, and empty (read, not told by its
// link count, which some file systems keep at 1); else 0. Only a directory
// that passes is used, and only through fd.
int HOLKCDirIsJustMade(int parent, int fd, mode_t madeMode);

// Whether the directory open on fd, at a name in the directory parent, has
// the shape of a scratch directory the caller makes there with madeMode:
// the effective uid's, of no more than madeMode, on parent's device. 1 or 0.
// What it holds is for the caller to judge (HOLKCTrustTreeIsEarlierStaging).
int HOLKCDirIsOwnScratch(int parent, int fd, mode_t madeMode);

// How HOLKCDirOpenKept treats what stands at the name.
enum : int {
    // A foreign entry (another user's, a link, a non-directory) is moved
    // aside with HOLKCEntryMoveAside and the directory made afresh; without
    // this flag it is refused (EEXIST).
    HOLKC_KEPT_MOVE_ASIDE = 1,
    // A directory with a file system already mounted on it (its device is
    // not its parent's) is used as it is, its mode untouched: the caller has
    // checked, or goes on to check, that the expected device is the one
    // mounted there.
    HOLKC_KEPT_MOUNTED_AS_IS = 2,
};

// A directory root keeps at a fixed name in the directory parent (the boot
// files' backup, the flash's backup, a mount point): its descriptor
// (read-only, close-on-exec). What stands there is used only when it is
// recognisably root's own, checked through the descriptor before anything
// in it is touched: a real directory of root's, not one the run holds
// (HOLKCTrustHoldDir), whose every entry below is root's, on its own device
// (the tree looked at without following a link or crossing a mount point).
// It is kept with whatever it holds, and its mode set to mode with fchmod
// on the descriptor, only where the mode differs. A missing one is made
// with mode (whatever the umask). What else stands there (another user's,
// a directory of root's holding someone else's entry or a mount point, a
// directory the run holds, a link, a non-directory) is handled as flags
// (HOLKC_KEPT_*) say; a directory of root's not taken is logged first as
// "[<shown>] is not a kept directory of root's: <why>". shown is the path
// for messages. -1 with errno, logged.
int HOLKCDirOpenKept(int parent, const char *name, mode_t mode, int flags, const char *shown);

// The directories the run holds open (the patch directory): each, by its
// identity, is never taken for a kept directory, wherever it is renamed to.
// HOLKCTrustHoldDir records the directory open on fd (0, or -1 with errno);
// HOLKCTrustReleaseDir forgets it (call it before the descriptor closes).
int HOLKCTrustHoldDir(int fd);
void HOLKCTrustReleaseDir(int fd);

// Whether root may mount on path (just made, say by "mkdir -p", which is
// content with a link to a directory that mount would follow; the forms it
// takes, "/tmp/mp/" and "/tmp/mp/." among them, name the same directory):
// a kept directory of root's (HOLKCDirOpenKept), whatever its mode, which is
// then set to 0755 where it differs (a read-only file system keeps a right
// one); or a directory with a file system mounted on it already, left as it
// is (the caller tells the expected device from another). A link, a FIFO,
// another user's entry or a directory holding one is refused and left
// where it is, never followed. 1 or 0.
int HOLKCMountPointIsRoots(const char *path);

// Where a program of a package is run from.
enum : int {
    // The running program's own directory: a program there is trusted
    // exactly as far as the running updater is, since whoever can rewrite
    // the updater chose what root runs already. A link to a regular file is
    // followed wherever it leads (a package built by tar ships its scripts
    // so); the file must be owned by root, by the directory's owner or by
    // the updater's owner, and may be writable by others only when the
    // updater is as well.
    HOLKC_PROGRAM_OWN_DIR = 0,
    // A directory found by a walk (the fallback patch directory): only a
    // regular file of root's that others may not write, or a link of root's
    // inside the directory (relative, never climbing out with "..", each
    // directory on its way trusted as a walked one) that leads to one.
    HOLKC_PROGRAM_WALKED_DIR = 1,
};

// Whether name, a program in the package directory dirfd, may be run by
// root from there (where: HOLKC_PROGRAM_*). runner is the stat of the
// running updater (the file it was started from, in its own directory), for
// HOLKC_PROGRAM_OWN_DIR; null when it cannot be told, which trusts only
// root's or the directory owner's program that others may not write. 1, or
// 0 with errno (ENOENT missing, EINVAL not a regular file, ELOOP a link not
// allowed, EPERM another owner's or writable by others) and the reason in
// why ("<name> is owned by uid 1000", "<name> is writable by others").
int HOLKCProgramIsTrusted(int dirfd, const char *name, int where, const struct stat *runner,
                          char *why, size_t whySize);

// What HOLKCFileStatIsOwn asks beyond a regular file of root's.
enum : int {
    // Any link count: a file root made in a directory that nobody else may
    // search, or that the caller knows by the identity it recorded when it
    // made it. Another name for it elsewhere (a share user on the same volume
    // may hard-link any file they can reach) gives nobody a way to change it,
    // and is no reason to refuse it.
    HOLKC_OWN_LINKED = 4,
};

// A file root left for itself (a marker, a saved copy): 1 when st (or the
// file open on fd) is root's own and a regular file with a single link, one
// that no other name reaches, whatever its mode; with HOLKC_OWN_LINKED in
// flags, whatever its link count.
int HOLKCFileStatIsOwn(const struct stat *st, int flags = 0);
int HOLKCFileFdIsOwn(int fd, int flags = 0);

// ---- The trust policy: earlier stagings ----------------------------------
// The staged names at the volume's top are replaced every run. What stands
// there may be an earlier run's staging (of this updater, an older one, or
// root by hand), or a share user's tree: shares are often root's
// directories holding their users' files, so a top directory of root's
// proves nothing. The caller first takes the tree out of everyone else's
// reach (renamed into a directory only root can enter) and asks here about
// it there; only a tree this says yes to is removed, there, never across a
// mount point. Anything else is moved aside whole, unchanged.

// Whether the directory open at dirFd is an earlier staging that root may
// remove: it and every entry below it are root's own (whatever their mode),
// and every directory below it lies on dirFd's device (no mount point). Links
// are looked at, never followed. shown is the tree's path for the reason.
// 1, or 0 with the reason in why (as "<shown>/a/b is owned by uid 1000" or
// "<shown>/mnt is a mount point") and errno (EPERM, or what reading the tree
// said).
int HOLKCTrustTreeIsEarlierStaging(int dirFd, const char *shown, char *why, size_t whySize);

// Opens path, which must already be a regular file, with flags (O_RDONLY,
// O_WRONLY or O_RDWR, maybe O_APPEND): a symbolic link at its last name is
// not followed and a FIFO or device is not waited on (O_NOFOLLOW|O_NONBLOCK),
// the type is checked with fstat on the descriptor, and O_NONBLOCK is then
// cleared. *pSt (may be null) gets the fstat. The descriptor, or -1 with
// errno (ELOOP a link, EINVAL not a regular file).
int HOLKCFileOpenRegular(const char *path, int flags, struct stat *pSt);
// The same for path relative to the directory open at dirFd (AT_FDCWD: the
// working directory), where a symbolic link at the last name is followed
// unless flags hold O_NOFOLLOW: a package's image may be a link to a file
// inside the package.
int HOLKCFileOpenRegularAt(int dirFd, const char *path, int flags, struct stat *pSt);

// The fstat of path as HOLKCFileOpenRegular opens it (a link not followed, a
// FIFO not waited on, nothing but a regular file): 0, or -1 with errno.
int HOLKCFileStatRegular(const char *path, struct stat *st);

// Removes whatever stands at path (a file, a link, a FIFO, a whole directory
// tree) without following a link anywhere and without crossing a mount
// point: a directory on another device than the one above it is left, and
// the removal fails with EBUSY. Only for trees of root's own making, never
// for a name others could have put there. 0 when nothing stands there
// afterwards, else -1 with errno.
int HOLKCFileRemoveEntry(const char *path);

// How HOLKCFileOpenOwn treats the file it finds at the name.
enum : int {
    // Even root's own file is replaced by an empty one.
    HOLKC_OPEN_FRESH = 1,
    // A name the user interface reads (the progress file and the like): a
    // regular file with one link is used whoever made it. Writing into it
    // gives nothing away, and the interface may have made it first.
    HOLKC_OPEN_ANY_OWNER = 2,
};

// A fixed name in a shared directory that root writes and others read: a
// descriptor (flags as for HOLKCFileOpenRegular) on a regular file with one
// link at path, owned by root unless how has HOLKC_OPEN_ANY_OWNER. What
// stands there and is not such a file is taken away first (root's own file,
// link or FIFO unlinked, never followed; a directory, or anything of
// another user's, moved aside whole with HOLKCEntryMoveAside and logged,
// never emptied or removed), and the file is made afresh with
// O_EXCL|O_NOFOLLOW (mode as for open). Never truncates a kept file. -1 with
// errno.
int HOLKCFileOpenOwn(const char *path, int flags, mode_t mode, int how);

// Writes len bytes of data to a new file beside path with mode and renames it
// over path, so that path holds either the old text or the new one whole and
// a link planted at the name is replaced, never followed. 0, or with errno
// the step that failed: making the new file, writing it (and its mode and
// sync), or the rename.
enum : int { HOLKC_REPLACE_CREATE = -1, HOLKC_REPLACE_WRITE = -2, HOLKC_REPLACE_RENAME = -3 };
int HOLKCFileReplace(const char *path, const char *data, size_t len, mode_t mode);

// Told about each directory a walk enters: the path walked so far, with
// single slashes ("/", "/volume1", "/volume1/upd@te"; relative to the start
// for a relative walk), its fstat, and whether it is the last one. 1 goes
// on; 0 stops the walk.
typedef int (*HOLKCDirWalkCheck)(const char *walked, const struct stat *st, int last, void *ctx);

// Opens the directory that path names one component at a time, never
// following a link: each name is opened with openat(O_DIRECTORY|O_NOFOLLOW)
// in the directory before it, from dirfd (AT_FDCWD: the working directory)
// or, for an absolute path, from "/". Repeated slashes count as one and "."
// stays where it is; ".." is refused (EINVAL): the walk only descends.
// check (may be null) is asked, with ctx, about every directory the walk
// opens ("/" of an absolute path included, the start dirfd not). An empty
// path opens the start again. walked (may be null) receives the path walked
// so far, on failure up to the name that failed. The descriptor of the last
// directory (read-only, close-on-exec), or -1 with errno: ELOOP a name is a
// link, ENOTDIR something else than a directory, EPERM check said no, or
// what the open said.
int HOLKCDirOpenNoFollow(int dirfd, const char *path, HOLKCDirWalkCheck check, void *ctx,
                         char *walked, size_t walkedSize);

// Whether what lies at path may be trusted by root as its own, as sudo
// checks its secure path: path is absolute, and it and every directory on
// the way to it pass HOLKCTrustWalkedDir (root's, others may not write
// unless sticky above the last name; group-writable accepted). A link of
// root's is followed (the target walked the same way, at most 40 links); a
// link of anyone else is refused, as the kernel's protected_symlinks would
// in a sticky directory. kind says what path must be: a directory, or a
// program (a regular file of root's that others may not write). 1 when it
// holds; else 0 with the reason in why (as "<path> is writable by others").
enum : int { HOLKC_SECURE_DIR = 0, HOLKC_SECURE_PROGRAM = 1 };
int HOLKCPathIsSecure(const char *path, int kind, char *why, size_t whySize);

// The same walk for a directory, giving its descriptor (read-only,
// close-on-exec): the one the walk checked, so that what is used is what was
// checked. -1 with errno (EPERM not trusted, ELOOP a link, ENOTDIR not a
// directory, EINVAL not absolute or not canonical, or the open's) and the
// reason in why.
int HOLKCPathOpenSecure(const char *path, char *why, size_t whySize);

// A scratch file of its own in a shared directory: made by mkstemp from a
// template such as "/tmp/cksum.XXXXXX" (its name unpredictable, the file new
// and only root's) and removed when the holder goes out of scope, on every
// way out. fd() is -1 when it could not be made (errno says why).
class HOLKCScratchFile {
public:
    explicit HOLKCScratchFile(const char *pattern);
    HOLKCScratchFile(const HOLKCScratchFile &) = delete;
    HOLKCScratchFile &operator=(const HOLKCScratchFile &) = delete;
    ~HOLKCScratchFile();
    int fd() const { return fd_; }
    const char *path() const { return path_; }
    // Closes the descriptor (the name stays until destruction); close's result.
    int Close();
    // The name no longer belongs to the holder (renamed away): not removed.
    void Keep() { made_ = false; }

private:
    char path_[256] = {};
    int fd_ = -1;
    bool made_ = false;
};
