#include "updater_sync.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "updater_fd.h"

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
        syslog(LOG_ERR, "%s:%d fsync %s fail [%m]", __FILE_NAME__, __LINE__, path.c_str());
        errno = e;
        return -1;
    }
    return 0;
}

int OpenFailed(const std::string &path)
{
    const int e = errno;
    syslog(LOG_ERR, "%s:%d open %s for fsync fail [%m]", __FILE_NAME__, __LINE__, path.c_str());
    errno = e;
    return -1;
}

// Syncs what fd (a directory named path, borrowed) holds, then the directory.
int SyncDirTree(int fd, const std::string &path)
{
    const int walkFd = dup(fd);
    if (walkFd < 0) {
        return OpenFailed(path);
    }
    DIR *dir = fdopendir(walkFd);
    if (dir == nullptr) {
        close(walkFd);
        return OpenFailed(path);
    }
    std::unique_ptr<DIR, int (*)(DIR *)> owner(dir, closedir);
    for (;;) {
        errno = 0;
        const dirent *e = readdir(dir);
        if (e == nullptr) {
            if (errno != 0) {
                return OpenFailed(path);
            }
            break;
        }
        const std::string name = e->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const std::string child = path + "/" + name;
        // Only files and directories hold data of their own; a device is not
        // even opened.
        struct stat st;
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !IsSyncable(st.st_mode)) {
            continue;
        }
        UPDTFd cfd(openat(fd, name.c_str(), kOpenFlags));
        if (cfd.get() < 0 || fstat(cfd.get(), &st) != 0) {
            return OpenFailed(child);
        }
        if (!IsSyncable(st.st_mode)) {
            continue;
        }
        const int rc = S_ISDIR(st.st_mode) ? SyncDirTree(cfd.get(), child)
                                           : SyncFd(cfd.get(), child);
        if (rc != 0) {
            return -1;
        }
    }
    return SyncFd(fd, path);
}

} // namespace

int UPDTSyncPath(const char *path)
{
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    UPDTFd fd(open(path, kOpenFlags));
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
    UPDTFd fd(open(path, kOpenFlags));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
        return OpenFailed(path);
    }
    if (S_ISDIR(st.st_mode)) {
        return SyncDirTree(fd.get(), path);
    }
    return SyncFd(fd.get(), path);
}

int UPDTDropCachedFiles(const char *dir)
{
    if (dir == nullptr) {
        errno = EINVAL;
        return -1;
    }
    DIR *d = opendir(dir);
    if (d == nullptr) {
        return OpenFailed(dir);
    }
    std::unique_ptr<DIR, int (*)(DIR *)> owner(d, closedir);
    for (;;) {
        errno = 0;
        const dirent *e = readdir(d);
        if (e == nullptr) {
            return errno != 0 ? OpenFailed(dir) : 0;
        }
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        const std::string path = std::string(dir) + "/" + e->d_name;
        UPDTFd fd(openat(dirfd(d), e->d_name, kOpenFlags));
        if (fd.get() < 0) {
            return OpenFailed(path);
        }
        if (SyncFd(fd.get(), path) != 0) {
            return -1;
        }
        // Clean pages only: the sync above wrote them.
        if (const int rc = posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED); rc != 0) {
            errno = rc;
            syslog(LOG_ERR, "%s:%d drop cached pages of %s fail [%m]", __FILE_NAME__, __LINE__,
                   path.c_str());
            return -1;
        }
    }
}
