#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "holkc/safefile.h"

namespace {

// A directory of the walk: read-only (kernels before O_PATH), never a link,
// never waited on, never handed to a child.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

void Show(char *walked, size_t size, const std::string &text)
{
    if (walked != nullptr && size > 0) {
        std::snprintf(walked, size, "%s", text.c_str());
    }
}

// The next component of *p (repeated slashes are one); empty at the end.
std::string NextName(const char **p)
{
    const char *s = *p;
    while (*s == '/') {
        ++s;
    }
    const char *end = s;
    while (*end != '\0' && *end != '/') {
        ++end;
    }
    *p = end;
    return std::string(s, end);
}

// Whether a component other than "." follows at p.
bool MoreFollow(const char *p)
{
    for (;;) {
        const std::string name = NextName(&p);
        if (name.empty()) {
            return false;
        }
        if (name != ".") {
            return true;
        }
    }
}

} // namespace

int HOLKCDirOpenNoFollow(int dirfd, const char *path, HOLKCDirWalkCheck check, void *ctx,
                         char *walked, size_t walkedSize)
{
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const bool absolute = path[0] == '/';
    std::string shown = absolute ? "/" : "";
    Show(walked, walkedSize, absolute ? shown : ".");
    int fd = absolute ? open("/", kDirFlags) : openat(dirfd, ".", kDirFlags);
    if (fd < 0) {
        return -1;
    }
    const char *p = path;
    int err = 0;
    struct stat st;
    // The root directory is a directory of the walk; the caller's start is
    // the caller's own.
    if (absolute && check != nullptr) {
        if (fstat(fd, &st) != 0) {
            err = errno;
        } else if (check(shown.c_str(), &st, MoreFollow(p) ? 0 : 1, ctx) == 0) {
            err = EPERM;
        }
    }
    while (err == 0) {
        const std::string name = NextName(&p);
        if (name.empty()) {
            break;
        }
        if (name == ".") {
            continue;
        }
        if (!shown.empty() && shown.back() != '/') {
            shown += '/';
        }
        shown += name;
        Show(walked, walkedSize, shown);
        // ".." would climb back out of a directory the walk has entered (or
        // above the start): the walk only descends.
        if (name == "..") {
            err = EINVAL;
            break;
        }
        const int next = openat(fd, name.c_str(), kDirFlags);
        if (next < 0) {
            err = errno;
            // The kernel says ELOOP or ENOTDIR for a link, depending on its
            // version: tell a link from any other non-directory.
            struct stat ls;
            if ((err == ELOOP || err == ENOTDIR) &&
                fstatat(fd, name.c_str(), &ls, AT_SYMLINK_NOFOLLOW) == 0) {
                err = S_ISLNK(ls.st_mode) ? ELOOP : ENOTDIR;
            }
            break;
        }
        close(fd);
        fd = next;
        if (check == nullptr) {
            continue;
        }
        if (fstat(fd, &st) != 0) {
            err = errno;
        } else if (check(shown.c_str(), &st, MoreFollow(p) ? 0 : 1, ctx) == 0) {
            err = EPERM;
        }
    }
    if (err != 0) {
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}
