#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "holkc/safefile.h"

namespace {

// Deeper trees than this are not ours to clear.
constexpr int kMaxDepth = 64;
// Passes over a directory whose entries keep coming back.
constexpr int kMaxPasses = 4;

// Every step is relative to a descriptor opened without following a link, so
// that nobody can turn a directory of the tree into a link to elsewhere
// while it is being cleared.
int RemoveAt(int dirFd, const char *name, int depth)
{
    if (unlinkat(dirFd, name, 0) == 0 || errno == ENOENT) {
        return 0;
    }
    if (errno != EISDIR && errno != EPERM) {
        return -1;
    }
    if (depth >= kMaxDepth) {
        errno = ELOOP;
        return -1;
    }
    const int fd =
        openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    // Another file system mounted here is not part of the tree.
    struct stat up;
    struct stat here;
    if (fstat(dirFd, &up) != 0 || fstat(fd, &here) != 0 || up.st_dev != here.st_dev) {
        close(fd);
        errno = EBUSY;
        return -1;
    }
    DIR *dir = fdopendir(fd);
    if (dir == nullptr) {
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    int rc = -1;
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        rewinddir(dir);
        bool failed = false;
        while (struct dirent *e = readdir(dir)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) {
                continue;
            }
            if (RemoveAt(fd, e->d_name, depth + 1) != 0) {
                failed = true;
                break;
            }
        }
        if (failed) {
            break;
        }
        if (unlinkat(dirFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) {
            rc = 0;
            break;
        }
        if (errno != ENOTEMPTY && errno != EEXIST) {
            break;
        }
    }
    const int e = errno;
    closedir(dir);
    errno = e;
    return rc;
}

} // namespace

int HOLKCFileRemoveEntry(const char *path)
{
    if (path == nullptr || *path == '\0') {
        errno = EINVAL;
        return -1;
    }
    std::string whole(path);
    while (whole.size() > 1 && whole.back() == '/') {
        whole.pop_back();
    }
    const size_t slash = whole.rfind('/');
    const std::string name = slash == std::string::npos ? whole : whole.substr(slash + 1);
    const std::string dir = slash == std::string::npos ? std::string(".")
                            : slash == 0               ? std::string("/")
                                                       : whole.substr(0, slash);
    if (name.empty() || name == "." || name == "..") {
        errno = EINVAL;
        return -1;
    }
    const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        return errno == ENOENT ? 0 : -1;
    }
    const int rc = RemoveAt(dirFd, name.c_str(), 0);
    const int e = errno;
    close(dirFd);
    errno = e;
    return rc;
}
