/*
 * Replaces a file's contents in one step. The data goes to a scratch file made beside path, which
 * is given its mode, synced, closed and renamed over path. HOLKCScratchFile owns the scratch
 * descriptor and unlinks the scratch name when destroyed, unless Keep was called. Each failing
 * step returns its own code.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "holkc/safefile.h"

HOLKCScratchFile::HOLKCScratchFile(const char *pattern)
{
    // The pattern is copied because mkostemp rewrites the XXXXXX in place.
    if (pattern == nullptr ||
        std::snprintf(path_, sizeof path_, "%s", pattern) >= static_cast<int>(sizeof path_)) {
        path_[0] = '\0';
        errno = ENAMETOOLONG;
        return;
    }
    fd_ = mkostemp(path_, O_CLOEXEC);
    // Remembers that a file exists at path_, so the destructor knows to remove it.
    made_ = fd_ >= 0;
}

HOLKCScratchFile::~HOLKCScratchFile()
{
    Close();
    if (made_) {
        unlink(path_);
    }
}

int HOLKCScratchFile::Close()
{
    const int fd = fd_;
    // fd_ is cleared first, so a second Close returns 0.
    fd_ = -1;
    return fd >= 0 ? close(fd) : 0;
}

int HOLKCFileReplace(const char *path, const char *data, size_t len, mode_t mode)
{
    if (path == nullptr || (data == nullptr && len > 0)) {
        errno = EINVAL;
        return HOLKC_REPLACE_CREATE;
    }
    const std::string pattern = std::string(path) + ".XXXXXX";
    HOLKCScratchFile tmp(pattern.c_str());
    if (tmp.fd() < 0) {
        return HOLKC_REPLACE_CREATE;
    }
    while (len > 0) {
        const ssize_t n = write(tmp.fd(), data, len);
        // An interrupted write is retried; a write of 0 bytes is reported as EIO.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return HOLKC_REPLACE_WRITE;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    // The sync comes before the rename, so path never names data that has not reached the disk.
    if (fchmod(tmp.fd(), mode) != 0 || fsync(tmp.fd()) != 0 || tmp.Close() != 0) {
        return HOLKC_REPLACE_WRITE;
    }
    if (rename(tmp.path(), path) != 0) {
        return HOLKC_REPLACE_RENAME;
    }
    // After the rename path_ names the real file, which the destructor must not unlink.
    tmp.Keep();
    return 0;
}
