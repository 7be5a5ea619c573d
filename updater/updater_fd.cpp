/*
 * Descriptor helpers: whole writes, length-checked copies, and running a function in another
 * directory. UPDTNewFile ties a temporary file's life to the object: fd_ tracks whether it is
 * open, and made_ whether the name still exists on disk and still needs removing.
 */
#include "updater_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

bool UPDTWriteAll(int fd, const char *data, size_t len)
{
    while (len > 0) {
        const ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write that returns 0 made no progress; EIO gives the caller an errno to report.
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool UPDTCopyFd(int in, int out, off_t size)
{
    constexpr size_t kBuffer = 64 * 1024;
    // Rewinds in so the copy starts at its start whatever its offset was; out keeps its own
    // offset.
    if (lseek(in, 0, SEEK_SET) != 0) {
        return false;
    }
    std::unique_ptr<char[]> buf(new char[kBuffer]);
    off_t copied = 0;
    for (;;) {
        const ssize_t n = read(in, buf.get(), kBuffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            // A source that ends early fails: size 100, but only 90 bytes read before end of file,
            // gives EIO.
            if (copied != size) {
                errno = EIO;
                return false;
            }
            return true;
        }
        if (!UPDTWriteAll(out, buf.get(), static_cast<size_t>(n))) {
            return false;
        }
        copied += n;
    }
}

int UPDTInDir(int dirFd, const std::function<int()> &fn, bool *back)
{
    // Preset so that when dirFd cannot be entered, the caller, never moved, does not see a failed
    // way back.
    if (back != nullptr) {
        *back = true;
    }
    const int saved = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (saved < 0 || fchdir(dirFd) != 0) {
        const int e = errno;
        if (saved >= 0) {
            close(saved);
        }
        errno = e;
        return -1;
    }
    const int rc = fn();
    // Saved before fchdir and close can overwrite the errno that fn left.
    const int e = errno;
    const bool returned = fchdir(saved) == 0;
    if (back != nullptr) {
        *back = returned;
    }
    close(saved);
    errno = e;
    return rc;
}

UPDTNewFile::UPDTNewFile(int dirFd, std::string tmp) : dirFd_(dirFd), tmp_(std::move(tmp))
{
    constexpr std::string_view kUnique = "XXXXXX";
    if (std::string_view(tmp_).ends_with(kUnique)) {
        if (dirFd_ != AT_FDCWD) {
            errno = EINVAL;
            return;
        }
        // mkostemp rewrites the name in place, so it needs a writable copy; tmp_ then takes the
        // unique name. It resolves the name against the working directory, which is why only
        // AT_FDCWD is allowed.
        std::vector<char> name(tmp_.begin(), tmp_.end());
        name.push_back('\0');
        fd_ = mkostemp(name.data(), O_CLOEXEC);
        tmp_ = name.data();
    } else {
        fd_ = openat(dirFd_, tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     0600);
    }
    // Only a file this object created counts as made, so Discard never unlinks a name that already
    // existed when O_EXCL failed.
    made_ = fd_ >= 0;
}

UPDTNewFile::~UPDTNewFile()
{
    Discard();
}

bool UPDTNewFile::Sync()
{
    return fsync(fd_) == 0;
}

bool UPDTNewFile::Close()
{
    const int fd = fd_;
    // Cleared first, so a second Close, or Discard after PutOver, does not close the descriptor
    // again.
    fd_ = -1;
    return fd < 0 || close(fd) == 0;
}

bool UPDTNewFile::PutOver(const char *name)
{
    if (!made_) {
        errno = EBADF;
        return false;
    }
    if (!Close() || renameat(dirFd_, tmp_.c_str(), dirFd_, name) != 0) {
        Discard();
        return false;
    }
    // The file now lives at name; clearing made_ keeps the destructor from unlinking it.
    made_ = false;
    return true;
}

bool UPDTNewFile::SyncDir()
{
    if (dirFd_ != AT_FDCWD) {
        return fsync(dirFd_) == 0;
    }
    const int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool ok = fd >= 0 && fsync(fd) == 0;
    if (fd >= 0) {
        const int e = errno;
        close(fd);
        errno = e;
    }
    return ok;
}

void UPDTNewFile::Discard()
{
    const int e = errno;
    Close();
    if (made_) {
        unlinkat(dirFd_, tmp_.c_str(), 0);
        made_ = false;
    }
    errno = e;
}
