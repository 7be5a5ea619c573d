// The trust policy's judgement of an earlier staging: a whole tree of
// root's, on one file system.

#include "holkc/safefile.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "trust_internal.h"

namespace {

// O_NOFOLLOW makes a symbolic link in place of a subdirectory fail to open instead of being walked
// into.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// How deep a tree is looked at before it is taken for someone else's.
constexpr int kMaxDepth = 16;

// Whether every entry of the directory open at fd (taken over: closed here)
// is root's and on dev, its subdirectories too. shown is its path.
bool TreeIsRoots(int fd, dev_t dev, const std::string &shown, int depth, char *why, size_t whySize)
{
    // The top directory is depth 0, so directories down to depth 16 are read and one at depth 17
    // is refused with ELOOP.
    if (depth > kMaxDepth) {
        close(fd);
        HOLKCTrustWhy(why, whySize, "%s is nested too deep", shown.c_str());
        errno = ELOOP;
        return false;
    }
    // On success the DIR owns fd and closedir releases it; on failure fd is closed here so it does
    // not leak.
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        const int e = errno;
        close(fd);
        HOLKCTrustWhy(why, whySize, "%s: %s", shown.c_str(), std::strerror(e));
        errno = e;
        return false;
    }
    bool ok = true;
    // errno is cleared before each readdir, because a null return means either the end of the
    // directory or an error, and only errno tells them apart.
    errno = 0;
    for (struct dirent *ent; ok && (ent = readdir(d)) != nullptr; errno = 0) {
        const char *name = ent->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
            continue;
        }
        const std::string path = shown + "/" + name;
        struct stat st;
        // Entries are looked at relative to the open directory and without following links, so a
        // link is judged by its own owner.
        if (fstatat(dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            const int e = errno;
            HOLKCTrustWhy(why, whySize, "%s: %s", path.c_str(), std::strerror(e));
            errno = e;
            ok = false;
        } else if (!HOLKCTrustIsRootOwn(&st)) {
            HOLKCTrustWhy(why, whySize, "%s is owned by uid %u", path.c_str(),
                          static_cast<unsigned>(st.st_uid));
            errno = EPERM;
            ok = false;
        } else if (st.st_dev != dev) {
            HOLKCTrustWhy(why, whySize, "%s is a mount point", path.c_str());
            errno = EPERM;
            ok = false;
        } else if (S_ISDIR(st.st_mode)) {
            const int sub = openat(dirfd(d), name, kDirFlags);
            struct stat opened;
            // The directory looked at is the one opened.
            if (sub < 0 || fstat(sub, &opened) != 0 || opened.st_dev != st.st_dev ||
                opened.st_ino != st.st_ino) {
                // EAGAIN reports that the name was replaced between fstatat and openat, so the
                // opened directory is not the one judged.
                const int e = sub < 0 ? errno : EAGAIN;
                if (sub >= 0) {
                    close(sub);
                }
                HOLKCTrustWhy(why, whySize, "%s: %s", path.c_str(), std::strerror(e));
                errno = e;
                ok = false;
            } else {
                // The recursive call takes over sub and closes it; its first failure ends this
                // loop through ok.
                ok = TreeIsRoots(sub, dev, path, depth + 1, why, whySize);
            }
        }
    }
    if (ok && errno != 0) {
        const int e = errno;
        HOLKCTrustWhy(why, whySize, "%s: %s", shown.c_str(), std::strerror(e));
        ok = false;
    }
    // closedir may change errno, so the errno that describes the failure is saved around it.
    const int e = errno;
    closedir(d);
    errno = e;
    return ok;
}

} // namespace

// The top directory itself must be a root-owned directory, since HOLKCTrustTreeHoldsOnlyRoots
// judges only the entries below it.
int HOLKCTrustTreeIsEarlierStaging(int dirFd, const char *shown, char *why, size_t whySize)
{
    struct stat top;
    if (fstat(dirFd, &top) != 0) {
        const int e = errno;
        HOLKCTrustWhy(why, whySize, "%s: %s", shown, std::strerror(e));
        errno = e;
        return 0;
    }
    if (!S_ISDIR(top.st_mode)) {
        HOLKCTrustWhy(why, whySize, "%s is not a directory", shown);
        errno = ENOTDIR;
        return 0;
    }
    if (!HOLKCTrustIsRootOwn(&top)) {
        HOLKCTrustWhy(why, whySize, "%s is owned by uid %u", shown,
                      static_cast<unsigned>(top.st_uid));
        errno = EPERM;
        return 0;
    }
    return HOLKCTrustTreeHoldsOnlyRoots(dirFd, top.st_dev, shown, why, whySize) ? 1 : 0;
}

bool HOLKCTrustTreeHoldsOnlyRoots(int dirFd, dev_t dev, const char *shown, char *why,
                                  size_t whySize)
{
    // A copy of the descriptor: the walk closes what it reads.
    const int walk = openat(dirFd, ".", kDirFlags);
    if (walk < 0) {
        const int e = errno;
        HOLKCTrustWhy(why, whySize, "%s: %s", shown, std::strerror(e));
        errno = e;
        return false;
    }
    // The walk takes over the copy, so dirFd stays open for the caller.
    return TreeIsRoots(walk, dev, shown, 0, why, whySize);
}
