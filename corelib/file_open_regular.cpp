#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "holkc/safefile.h"

int HOLKCFileStatIsOwn(const struct stat *st, int flags)
{
    if (st == nullptr || st->st_uid != 0)
        return 0;
    if ((flags & HOLKC_OWN_UNSHARED) != 0 && (st->st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return 0;
    if ((flags & HOLKC_OWN_DIR) != 0)
        return S_ISDIR(st->st_mode) ? 1 : 0;
    if (!S_ISREG(st->st_mode))
        return 0;
    return (flags & HOLKC_OWN_LINKED) != 0 || st->st_nlink == 1 ? 1 : 0;
}

int HOLKCFileFdIsOwn(int fd, int flags)
{
    struct stat st;
    return fd >= 0 && fstat(fd, &st) == 0 ? HOLKCFileStatIsOwn(&st, flags) : 0;
}

int HOLKCFileOpenRegular(const char *path, int flags, struct stat *pSt)
{
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // Creating or truncating by name would act on whatever stands there
    // before its type is known: a truncation waits for the check.
    const bool truncate = (flags & O_TRUNC) != 0;
    flags &= ~(O_CREAT | O_EXCL | O_TRUNC);
    const int fd = open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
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

int HOLKCFileIsOwnDir(const char *path)
{
    struct stat st;
    return path != nullptr && lstat(path, &st) == 0
               ? HOLKCFileStatIsOwn(&st, HOLKC_OWN_DIR | HOLKC_OWN_UNSHARED)
               : 0;
}
