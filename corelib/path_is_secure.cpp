#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "holkc/safefile.h"
#include "trust_internal.h"

namespace {

struct Reason {
    char *why;
    size_t size;
};

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
// As the kernel's own limit on links in one lookup.
constexpr int kMaxLinks = 40;

std::vector<std::string> Names(const std::string &path)
{
    std::vector<std::string> names;
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') {
            ++i;
        }
        size_t end = i;
        while (end < path.size() && path[end] != '/') {
            ++end;
        }
        if (end > i) {
            names.emplace_back(path, i, end - i);
        }
        i = end;
    }
    return names;
}

// An absolute path of plain names from one that may hold "." and "..". Only
// used on paths whose directories the walk has seen to be real ones, so
// ".." is the real parent.
std::string Lexical(const std::string &path)
{
    std::vector<std::string> kept;
    for (const std::string &n : Names(path)) {
        if (n == ".") {
            continue;
        }
        if (n == "..") {
            if (!kept.empty()) {
                kept.pop_back();
            }
            continue;
        }
        kept.push_back(n);
    }
    std::string out;
    for (const std::string &n : kept) {
        out += '/';
        out += n;
    }
    return out.empty() ? "/" : out;
}

std::string Below(const std::string &dir, const std::string &name)
{
    return dir == "/" ? dir + name : dir + "/" + name;
}

// An absolute path of plain names: no "." or "..", which a trusted path
// has no need of.
bool Canonical(const char *path, const Reason &r)
{
    if (path == nullptr || path[0] != '/') {
        HOLKCTrustWhy(r.why, r.size, "%s is not an absolute path",
                      path != nullptr ? path : "(null)");
        return false;
    }
    for (const std::string &name : Names(path)) {
        if (name == "." || name == "..") {
            HOLKCTrustWhy(r.why, r.size, "%s is not a canonical path", path);
            return false;
        }
    }
    return true;
}

// A program at the end of the walk: a regular file of root's that others
// may not write.
bool TrustedProgram(const std::string &shown, const struct stat &st, const Reason &r)
{
    if (!S_ISREG(st.st_mode)) {
        HOLKCTrustWhy(r.why, r.size, "%s is not a regular file", shown.c_str());
        return false;
    }
    return HOLKCTrustWalkedDir(shown.c_str(), &st, 1, r.why, r.size) == 1;
}

// Walks path from "/", one name at a time and every directory checked by
// HOLKCTrustWalkedDir, following links of root's only. For a program the
// last name is the program, checked as one, and the descriptor is its
// directory's with *last its name there. The descriptor, or -1 with errno
// (EPERM untrusted, ELOOP a link of another user's or too many, ENOTDIR,
// or the open's) and the reason.
int WalkTrusted(const std::string &path, bool program, const Reason &r, std::string *last)
{
    std::string todo = path;
    for (int links = 0;;) {
        const std::vector<std::string> names = Names(todo);
        int fd = open("/", kDirFlags);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0) {
            const int e = errno;
            HOLKCTrustWhy(r.why, r.size, "/: %s", std::strerror(e));
            if (fd >= 0) {
                close(fd);
            }
            errno = e;
            return -1;
        }
        if (!HOLKCTrustWalkedDir("/", &st, names.empty() ? 1 : 0, r.why, r.size)) {
            close(fd);
            errno = EPERM;
            return -1;
        }
        std::string real = "/";
        bool restarted = false;
        for (size_t i = 0; i < names.size() && !restarted; ++i) {
            const std::string &name = names[i];
            const bool isLast = i + 1 == names.size();
            const std::string shown = Below(real, name);
            struct stat ls;
            if (fstatat(fd, name.c_str(), &ls, AT_SYMLINK_NOFOLLOW) != 0) {
                const int e = errno;
                HOLKCTrustWhy(r.why, r.size, "%s: %s", shown.c_str(), std::strerror(e));
                close(fd);
                errno = e;
                return -1;
            }
            if (S_ISLNK(ls.st_mode)) {
                // Only root can have put a link of root's in a directory the
                // walk trusts; anyone's link in a sticky one is refused as
                // protected_symlinks would.
                char target[4096];
                const ssize_t n = ls.st_uid == 0 && ++links <= kMaxLinks
                                      ? readlinkat(fd, name.c_str(), target, sizeof target - 1)
                                      : -1;
                if (n <= 0) {
                    HOLKCTrustWhy(r.why, r.size, "%s is a symbolic link", shown.c_str());
                    close(fd);
                    errno = ELOOP;
                    return -1;
                }
                target[n] = '\0';
                std::string next = target[0] == '/' ? std::string(target) : real + "/" + target;
                for (size_t k = i + 1; k < names.size(); ++k) {
                    next += '/';
                    next += names[k];
                }
                todo = Lexical(next);
                close(fd);
                restarted = true;
                break;
            }
            if (isLast && program) {
                if (!TrustedProgram(shown, ls, r)) {
                    close(fd);
                    errno = S_ISREG(ls.st_mode) ? EPERM : EINVAL;
                    return -1;
                }
                *last = name;
                return fd;
            }
            const int next = openat(fd, name.c_str(), kDirFlags);
            const int e = errno;
            close(fd);
            fd = next;
            if (fd < 0) {
                HOLKCTrustWhy(r.why, r.size, e == ENOTDIR ? "%s is not a directory" : "%s: %s",
                              shown.c_str(), std::strerror(e));
                errno = e;
                return -1;
            }
            // The entry opened must be the one looked at.
            if (fstat(fd, &st) != 0 || st.st_dev != ls.st_dev || st.st_ino != ls.st_ino) {
                HOLKCTrustWhy(r.why, r.size, "%s changed while it was walked", shown.c_str());
                close(fd);
                errno = EPERM;
                return -1;
            }
            if (!HOLKCTrustWalkedDir(shown.c_str(), &st, isLast && !program ? 1 : 0, r.why,
                                     r.size)) {
                close(fd);
                errno = EPERM;
                return -1;
            }
            real = shown;
        }
        if (!restarted) {
            if (program) { // the path named a directory
                HOLKCTrustWhy(r.why, r.size, "%s is not a regular file", real.c_str());
                close(fd);
                errno = EINVAL;
                return -1;
            }
            return fd;
        }
    }
}

} // namespace

int HOLKCPathOpenSecure(const char *path, char *why, size_t whySize)
{
    const Reason r = {why, whySize};
    if (!Canonical(path, r)) {
        errno = EINVAL;
        return -1;
    }
    return WalkTrusted(path, false, r, nullptr);
}

int HOLKCPathIsSecure(const char *path, int kind, char *why, size_t whySize)
{
    const Reason r = {why, whySize};
    if (!Canonical(path, r)) {
        return 0;
    }
    std::string name;
    const int fd = WalkTrusted(path, kind == HOLKC_SECURE_PROGRAM, r, &name);
    if (fd < 0) {
        return 0;
    }
    close(fd);
    return 1;
}
