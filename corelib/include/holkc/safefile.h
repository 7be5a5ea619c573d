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

// What an own-file check asks beyond root's ownership.
enum : int {
    // Writable by its owner alone (no group or other write bit).
    HOLKC_OWN_UNSHARED = 1,
    // A real directory (in place of a regular file with a single link).
    HOLKC_OWN_DIR = 2,
};

// 1 when st (or the file open on fd) is owned by root and is, by default, a
// regular file with a single link: one that only root made and that names no
// other file. flags (HOLKC_OWN_*) ask for a directory instead, or for no
// write bit of group or others as well.
int HOLKCFileStatIsOwn(const struct stat *st, int flags = 0);
int HOLKCFileFdIsOwn(int fd, int flags = 0);

// Opens path, which must already be a regular file, with flags (O_RDONLY,
// O_WRONLY or O_RDWR, maybe O_APPEND): a symbolic link at its last name is
// not followed and a FIFO or device is not waited on (O_NOFOLLOW|O_NONBLOCK),
// the type is checked with fstat on the descriptor, and O_NONBLOCK is then
// cleared. *pSt (may be null) gets the fstat. The descriptor, or -1 with
// errno (ELOOP a link, EINVAL not a regular file).
int HOLKCFileOpenRegular(const char *path, int flags, struct stat *pSt);

// The fstat of path as HOLKCFileOpenRegular opens it (a link not followed, a
// FIFO not waited on, nothing but a regular file): 0, or -1 with errno.
int HOLKCFileStatRegular(const char *path, struct stat *st);

// Removes whatever stands at path (a file, a link, a FIFO, a whole directory
// tree) without following a link anywhere. 0 when nothing stands there
// afterwards, else -1 with errno.
int HOLKCFileRemoveEntry(const char *path);

// A fixed name that root writes and others read: a descriptor (flags as for
// HOLKCFileOpenRegular) on a regular file owned by root with one link at
// path. What stands there and is not such a file is removed first, and the
// file is made afresh with O_EXCL|O_NOFOLLOW (mode as for open); with fresh
// set, even such a file is replaced by an empty one. Never truncates a kept
// file. -1 with errno.
int HOLKCFileOpenOwn(const char *path, int flags, mode_t mode, int fresh);

// 1 when path (not followed) is a real directory owned by root and not
// writable by group or others, else 0.
int HOLKCFileIsOwnDir(const char *path);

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

// Whether what lies at path may be trusted by root as its own, as sudo and
// OpenSSH check their trusted paths: path is absolute, and it and every
// directory above it are owned by root and not writable by group or others,
// except a sticky directory (such as /tmp), which may be, since the entry
// below it must be root's anyway. No link is followed. kind says what path
// must be: a directory, or a program (a regular file). 1 when it holds;
// else 0 with the reason in why (as "<path> is writable by group or others").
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
