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

// Root owns it; and nobody but root can change its entries, unless it is a
// sticky directory above the last name (its entry below must be root's, which
// the next step checks).
bool Trusted(const std::string &shown, const struct stat &st, bool last, char *why, size_t size)
{
    if (st.st_uid != 0) {
        Why(why, size, "%s is owned by uid %u", shown.c_str(), static_cast<unsigned>(st.st_uid));
        return false;
    }
    const bool stickyAbove = !last && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !stickyAbove) {
        Why(why, size, "%s is writable by group or others", shown.c_str());
        return false;
    }
    return true;
}

} // namespace

int HOLKCPathIsSecure(const char *path, int kind, char *why, size_t whySize)
{
    if (path == nullptr || path[0] != '/') {
        Why(why, whySize, "%s is not an absolute path", path != nullptr ? path : "(null)");
        return 0;
    }
    int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        Why(why, whySize, "/: %s", std::strerror(errno));
        if (fd >= 0) {
            close(fd);
        }
        return 0;
    }
    std::string shown = "/";
    const char *p = path;
    while (*p == '/') {
        ++p;
    }
    bool ok = Trusted(shown, st, *p == '\0', why, whySize);
    while (ok && *p != '\0') {
        const char *end = std::strchr(p, '/');
        std::string name = end != nullptr ? std::string(p, end) : std::string(p);
        p = end != nullptr ? end : p + name.size();
        while (*p == '/') {
            ++p;
        }
        const bool last = *p == '\0';
        shown += (shown.size() > 1 ? "/" : "") + name;
        if (name == "." || name == "..") {
            Why(why, whySize, "%s is not a canonical path", path);
            ok = false;
            break;
        }
        if (last && kind == HOLKC_SECURE_PROGRAM) {
            if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                Why(why, whySize, "%s: %s", shown.c_str(), std::strerror(errno));
                ok = false;
            } else if (!S_ISREG(st.st_mode)) {
                Why(why, whySize, "%s is not a regular file", shown.c_str());
                ok = false;
            } else {
                ok = Trusted(shown, st, true, why, whySize);
            }
            break;
        }
        const int next =
            openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (next < 0) {
            if (errno == ELOOP || errno == ENOTDIR) {
                Why(why, whySize, "%s is not a directory", shown.c_str());
            } else {
                Why(why, whySize, "%s: %s", shown.c_str(), std::strerror(errno));
            }
            ok = false;
            break;
        }
        close(fd);
        fd = next;
        if (fstat(fd, &st) != 0) {
            Why(why, whySize, "%s: %s", shown.c_str(), std::strerror(errno));
            ok = false;
            break;
        }
        ok = Trusted(shown, st, last, why, whySize);
    }
    close(fd);
    return ok ? 1 : 0;
}
