#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "holkc/safefile.h"

namespace {
// Rounds of take-away-and-create lost to someone who plants the name again.
constexpr int kMaxRounds = 8;

// Whether the file found may be written as the name's file: a regular file
// with one link (no other name of it can be reached through this one), and
// root's unless the caller takes anyone's.
bool Usable(const struct stat &st, int how)
{
    return S_ISREG(st.st_mode) && st.st_nlink == 1 &&
           ((how & HOLKC_OPEN_ANY_OWNER) != 0 || HOLKCTrustIsRootOwn(&st));
}

// Takes away what stands at name in dir: root's own entry that is not a
// directory is unlinked, never followed; anything else (a directory, another
// user's file, link or FIFO) is moved aside whole and logged, never emptied
// or removed.
int TakeAway(int dir, const char *name, const char *shown)
{
    struct stat st;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? 0 : -1;
    }
    if (S_ISDIR(st.st_mode) || !HOLKCTrustIsRootOwn(&st)) {
        return HOLKCEntryMoveAside(dir, name, shown);
    }
    return unlinkat(dir, name, 0) == 0 || errno == ENOENT ? 0 : -1;
}

} // namespace

int HOLKCFileOpenOwn(const char *path, int flags, mode_t mode, int how)
{
    if (path == nullptr || *path == '\0') {
        errno = EINVAL;
        return -1;
    }
    const std::string whole(path);
    const size_t slash = whole.rfind('/');
    const std::string name = slash == std::string::npos ? whole : whole.substr(slash + 1);
    const std::string dirPath = slash == std::string::npos ? std::string(".")
                                : slash == 0               ? std::string("/")
                                                           : whole.substr(0, slash);
    if (name.empty() || name == "." || name == "..") {
        errno = EINVAL;
        return -1;
    }
    const int dir = open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return -1;
    }
    flags &= ~(O_CREAT | O_EXCL | O_TRUNC);
    bool fresh = (how & HOLKC_OPEN_FRESH) != 0;
    int result = -1;
    int err = EEXIST;
    for (int round = 0; round < kMaxRounds; ++round) {
        if (!fresh) {
            struct stat st;
            const int fd = HOLKCFileOpenRegular(path, flags, &st);
            if (fd >= 0 && Usable(st, how)) {
                result = fd;
                break;
            }
            if (fd >= 0) {
                close(fd);
            }
        }
        // Whatever stands there is not a file the name may be written
        // through. In a sticky directory nobody else can take away or
        // replace what root makes next.
        if (TakeAway(dir, name.c_str(), path) != 0) {
            err = errno;
            break;
        }
        const int fd = openat(dir, name.c_str(),
                              flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
        if (fd >= 0) {
            result = fd;
            break;
        }
        err = errno;
        if (err != EEXIST) {
            break;
        }
        fresh = false; // someone was quicker: look at what they made
    }
    close(dir);
    if (result < 0) {
        errno = err;
    }
    return result;
}
