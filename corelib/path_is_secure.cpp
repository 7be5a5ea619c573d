#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "holkc/safefile.h"

namespace {

void Why(char *why, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void Why(char *why, size_t size, const char *fmt, ...)
{
    if (why == nullptr || size == 0) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(why, size, fmt, ap);
    va_end(ap);
}

struct Reason {
    char *why;
    size_t size;
    // The walk's directories are never the last name: a program follows.
    bool programFollows;
};

// Root owns it; and nobody but root can change its entries, unless it is a
// sticky directory above the last name (its entry below must be root's, which
// the next step checks).
bool Trusted(const char *shown, const struct stat &st, bool last, const Reason &r)
{
    if (st.st_uid != 0) {
        Why(r.why, r.size, "%s is owned by uid %u", shown, static_cast<unsigned>(st.st_uid));
        return false;
    }
    const bool stickyAbove = !last && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !stickyAbove) {
        Why(r.why, r.size, "%s is writable by group or others", shown);
        return false;
    }
    return true;
}

int TrustedStep(const char *walked, const struct stat *st, int last, void *ctx)
{
    const Reason &r = *static_cast<const Reason *>(ctx);
    return Trusted(walked, *st, last != 0 && !r.programFollows, r) ? 1 : 0;
}

// An absolute path of plain names: no "." or "..", which a trusted path
// has no need of.
bool Canonical(const char *path, const Reason &r)
{
    if (path == nullptr || path[0] != '/') {
        Why(r.why, r.size, "%s is not an absolute path", path != nullptr ? path : "(null)");
        return false;
    }
    for (const char *p = path; *p != '\0';) {
        while (*p == '/') {
            ++p;
        }
        const char *end = p;
        while (*end != '\0' && *end != '/') {
            ++end;
        }
        const std::string name(p, end);
        if (name == "." || name == "..") {
            Why(r.why, r.size, "%s is not a canonical path", path);
            return false;
        }
        p = end;
    }
    return true;
}

// Walks dir with the trust check of every directory. The descriptor, or -1
// with errno and the reason.
int WalkTrusted(const char *dir, const Reason &r)
{
    char walked[4096];
    const int fd = HOLKCDirOpenNoFollow(AT_FDCWD, dir, TrustedStep, const_cast<Reason *>(&r),
                                        walked, sizeof walked);
    if (fd >= 0) {
        return fd;
    }
    const int e = errno;
    if (e == ELOOP) {
        Why(r.why, r.size, "%s is a symbolic link", walked);
    } else if (e == ENOTDIR) {
        Why(r.why, r.size, "%s is not a directory", walked);
    } else if (e != EPERM) { // EPERM: the check gave its own reason
        Why(r.why, r.size, "%s: %s", walked, std::strerror(e));
    }
    errno = e;
    return -1;
}

} // namespace

int HOLKCPathOpenSecure(const char *path, char *why, size_t whySize)
{
    const Reason r = {why, whySize, false};
    if (!Canonical(path, r)) {
        errno = EINVAL;
        return -1;
    }
    return WalkTrusted(path, r);
}

int HOLKCPathIsSecure(const char *path, int kind, char *why, size_t whySize)
{
    if (kind != HOLKC_SECURE_PROGRAM) {
        const int fd = HOLKCPathOpenSecure(path, why, whySize);
        if (fd < 0) {
            return 0;
        }
        close(fd);
        return 1;
    }
    const Reason r = {why, whySize, true};
    if (!Canonical(path, r)) {
        return 0;
    }
    // The directory the program lies in, then the program itself in it.
    const char *slash = std::strrchr(path, '/');
    const std::string name(slash + 1);
    const std::string dir = slash == path ? std::string(1, '/') : std::string(path, slash);
    if (name.empty()) {
        Why(why, whySize, "%s is not a regular file", path);
        return 0;
    }
    const int fd = WalkTrusted(dir.c_str(), r);
    if (fd < 0) {
        return 0;
    }
    struct stat st;
    const int rc = fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    const int e = errno;
    close(fd);
    if (rc != 0) {
        Why(why, whySize, "%s: %s", path, std::strerror(e));
        return 0;
    }
    if (!S_ISREG(st.st_mode)) {
        Why(why, whySize, "%s is not a regular file", path);
        return 0;
    }
    return Trusted(path, st, true, r) ? 1 : 0;
}
