#include "updater_sync.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "holkc/owners.h"
#include "holkc/log.h"

namespace {

// Opened without following a link and without blocking on a FIFO.
constexpr int kOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

bool IsSyncable(mode_t mode)
{
    return S_ISREG(mode) || S_ISDIR(mode);
}

// fsync of fd, which path names (for the log only).
int SyncFd(int fd, const std::string &path)
{
    if (fsync(fd) != 0) {
        const int e = errno;
        HOLKC_LOG(LOG_ERR, "fsync %s fail [%m]", path.c_str());
        errno = e;
        return -1;
    }
    return 0;
}

int OpenFailed(const std::string &path)
{
    const int e = errno;
    HOLKC_LOG(LOG_ERR, "open %s for fsync fail [%m]", path.c_str());
    errno = e;
    return -1;
}

// Calls fn(name, child path, st) for each regular file and directory in the
// directory open at fd (borrowed; named path), links not followed, until fn
// returns non-zero. 0, or the first non-zero result (-1 when the directory
// cannot be read, logged unless quiet).
template <typename Fn> int ForEachEntry(int fd, const std::string &path, Fn fn, bool quiet = false)
{
    const int walkFd = dup(fd);
    DIR *dir = walkFd < 0 ? nullptr : fdopendir(walkFd);
    if (dir == nullptr) {
        if (walkFd >= 0) {
            close(walkFd);
        }
        return quiet ? -1 : OpenFailed(path);
    }
    HOLKCDir owner(dir);
    // The copy shares its position with fd: an earlier walk of the same
    // directory left it at the end.
    rewinddir(dir);
    for (;;) {
        errno = 0;
        const dirent *e = readdir(dir);
        if (e == nullptr) {
            return errno == 0 ? 0 : quiet ? -1 : OpenFailed(path);
        }
        const std::string name = e->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        // Only files and directories hold data of their own; a device is not
        // even opened.
        struct stat st;
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !IsSyncable(st.st_mode)) {
            continue;
        }
        if (const int rc = fn(name, path + "/" + name, st); rc != 0) {
            return rc;
        }
    }
}

// Opens name in the directory at fd as what st says it is; -1 (logged) when
// it cannot be opened or is something else by now.
int OpenEntry(int fd, const std::string &name, const std::string &child, const struct stat &st)
{
    const int cfd = openat(fd, name.c_str(), kOpenFlags);
    struct stat now;
    if (cfd < 0 || fstat(cfd, &now) != 0 || (now.st_mode & S_IFMT) != (st.st_mode & S_IFMT)) {
        if (cfd >= 0) {
            close(cfd);
            errno = ESTALE;
        }
        OpenFailed(child);
        return -1;
    }
    return cfd;
}

// Starts the write-out of every regular file below the directory at fd
// (borrowed; named path) without waiting for it. Each fsync on a journalling
// file system commits the journal: with the data of all files already on its
// way, the first fsync commits the allocations of them all and the later ones
// find their files on the medium, where one commit (and one cache flush) per
// file would follow otherwise. A head start only: what fails here is left to
// the fsyncs that follow, which decide.
void StartWriteOut(int fd, const std::string &path)
{
    ForEachEntry(
        fd, path,
        [fd](const std::string &name, const std::string &child, const struct stat &st) {
            const int cfd = openat(fd, name.c_str(), kOpenFlags);
            if (cfd < 0) {
                return 0;
            }
            HOLKCFd owner(cfd);
            if (S_ISDIR(st.st_mode)) {
                StartWriteOut(cfd, child);
            } else {
                UPDTStartWriteOut(cfd);
            }
            return 0;
        },
        true);
}

// Syncs what fd (a directory named path, borrowed) holds, then the directory.
int SyncDirTree(int fd, const std::string &path)
{
    const int rc = ForEachEntry(
        fd, path, [fd](const std::string &name, const std::string &child, const struct stat &st) {
            HOLKCFd cfd(OpenEntry(fd, name, child, st));
            if (cfd.get() < 0) {
                return -1;
            }
            return S_ISDIR(st.st_mode) ? SyncDirTree(cfd.get(), child) : SyncFd(cfd.get(), child);
        });
    return rc != 0 ? -1 : SyncFd(fd, path);
}

} // namespace

void UPDTStartWriteOut(int fd)
{
    if (fd >= 0) {
        sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
}

void UPDTStartWriteOut(const char *path)
{
    if (path != nullptr) {
        HOLKCFd fd(open(path, kOpenFlags));
        UPDTStartWriteOut(fd.get());
    }
}

int UPDTSyncPath(const char *path)
{
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    HOLKCFd fd(open(path, kOpenFlags));
    if (fd.get() < 0) {
        return OpenFailed(path);
    }
    return SyncFd(fd.get(), path);
}

int UPDTSyncTree(const char *path)
{
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    HOLKCFd fd(open(path, kOpenFlags));
    if (fd.get() < 0) {
        return OpenFailed(path);
    }
    return UPDTSyncTreeAt(fd.get(), path);
}

int UPDTSyncTreeAt(int fd, const char *path)
{
    if (fd < 0 || path == nullptr) {
        errno = EBADF;
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return OpenFailed(path);
    }
    if (S_ISDIR(st.st_mode)) {
        StartWriteOut(fd, path);
        return SyncDirTree(fd, path);
    }
    return SyncFd(fd, path);
}

int UPDTDropCachedFiles(const char *dir)
{
    if (dir == nullptr) {
        errno = EINVAL;
        return -1;
    }
    HOLKCFd fd(open(dir, kOpenFlags | O_DIRECTORY));
    if (fd.get() < 0) {
        return OpenFailed(dir);
    }
    const int dfd = fd.get();
    return ForEachEntry(
        dfd, dir, [dfd](const std::string &name, const std::string &path, const struct stat &st) {
            if (!S_ISREG(st.st_mode)) {
                return 0;
            }
            HOLKCFd cfd(OpenEntry(dfd, name, path, st));
            if (cfd.get() < 0 || SyncFd(cfd.get(), path) != 0) {
                return -1;
            }
            // Clean pages only: the sync above wrote them.
            if (const int rc = posix_fadvise(cfd.get(), 0, 0, POSIX_FADV_DONTNEED); rc != 0) {
                errno = rc;
                HOLKC_LOG(LOG_ERR, "drop cached pages of %s fail [%m]", path.c_str());
                return -1;
            }
            return 0;
        });
}
