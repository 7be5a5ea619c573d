#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "holkc/safefile.h"

namespace {
// Rounds of remove-and-create lost to someone who plants the name again.
constexpr int kMaxRounds = 8;
} // namespace

int HOLKCFileOpenOwn(const char *path, int flags, mode_t mode, int fresh)
{
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    flags &= ~(O_CREAT | O_EXCL | O_TRUNC);
    for (int round = 0; round < kMaxRounds; ++round) {
        if (!fresh) {
            struct stat st;
            const int fd = HOLKCFileOpenRegular(path, flags, &st);
            if (fd >= 0 && HOLKCFileStatIsOwn(&st)) {
                return fd;
            }
            if (fd >= 0) {
                close(fd);
            }
        }
        // Whatever stands there is not the file root made: away with it. In
        // a sticky directory nobody else can take away or replace what root
        // makes next.
        if (HOLKCFileRemoveEntry(path) != 0) {
            return -1;
        }
        const int fd =
            open(path, flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
        if (fd >= 0) {
            return fd;
        }
        if (errno != EEXIST) {
            return -1;
        }
        fresh = 0; // someone was quicker: look at what they made
    }
    errno = EEXIST;
    return -1;
}
