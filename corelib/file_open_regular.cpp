/*
 * Opens a path only when the opened object is a regular file, checking its type on the descriptor
 * rather than by name. It returns the descriptor with its status. HOLKCFileOpenRegular also
 * refuses a link at the last component. HOLKCFileStatRegular uses that check only to fetch the
 * status.
 */
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "holkc/safefile.h"

int HOLKCFileOpenRegular(const char *path, int flags, struct stat *pSt)
{
    return HOLKCFileOpenRegularAt(AT_FDCWD, path, flags | O_NOFOLLOW, pSt);
}

int HOLKCFileOpenRegularAt(int dirFd, const char *path, int flags, struct stat *pSt)
{
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // Creating or truncating by name would act on whatever stands there
    // before its type is known: a truncation waits for the check.
    const bool truncate = (flags & O_TRUNC) != 0;
    flags &= ~(O_CREAT | O_EXCL | O_TRUNC);
    // O_NONBLOCK keeps opening a FIFO from hanging before its type is checked; it is cleared again
    // once the file proves regular.
    const int fd = openat(dirFd, path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    int err = 0;
    if (fstat(fd, &st) != 0) {
        err = errno;
    } else if (!S_ISREG(st.st_mode)) {
        err = EINVAL;
    } else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 ||
               (truncate && ftruncate(fd, 0) != 0)) {
        err = errno;
    }
    if (err != 0) {
        close(fd);
        // errno is restored after close, which could change it.
        errno = err;
        return -1;
    }
    if (pSt != nullptr) {
        *pSt = st;
    }
    return fd;
}

int HOLKCFileStatRegular(const char *path, struct stat *st)
{
    const int fd = HOLKCFileOpenRegular(path, O_RDONLY, st);
    if (fd < 0) {
        return -1;
    }
    close(fd);
    return 0;
}
