#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "holkc/err.h"
#include "holkc/keyvalue.h"
#include "holkc/owners.h"
#include "holkc/safefile.h"
#include "updater_fd.h"
#include "updater_progress.h"
#include "updater_paths.h"

namespace {

constexpr const char *kProgressPath = "/tmp/update.progress";
constexpr const char *kLogPath = "/var/log/vornupdate.log";

constexpr int kLockRetries = 20;
constexpr useconds_t kLockRetryUs = 337;

using Fd = HOLKCFd;

bool TryLock(int fd)
{
    return flock(fd, LOCK_EX | LOCK_NB) == 0;
}

// The files live in world-writable /tmp under fixed names that the UI reads
// and may have made first: a regular file with no other link to it is
// written, whoever made it (writing into it gives nothing away); anything
// else standing there (a link, a hard link to some other file, a FIFO) is
// replaced by a new one. A kept file is never truncated on open, so a
// reader never finds it empty.
int OpenRegular(const char *path, struct stat *st)
{
    Fd f(HOLKCFileOpenOwn(path, O_RDWR, 0666, HOLKC_OPEN_ANY_OWNER));
    if (f.get() < 0 || fstat(f.get(), st) != 0) {
        return -1;
    }
    return f.Release();
}

// The progress file is written thousands of times in a flash write: its
// descriptor is kept between writes. Before each write the path is looked
// at again; when it no longer names the file held open (removed, replaced by
// the user interface, or turned into something else), the file is opened
// afresh as on the first write.
class KeptFile {
public:
    explicit KeptFile(const char *path) : path_(path) {}
    ~KeptFile() { Drop(); }
    KeptFile(const KeptFile &) = delete;
    KeptFile &operator=(const KeptFile &) = delete;

    // The descriptor for a write at offset 0, or -1.
    int Get()
    {
        struct stat now;
        if (fd_ >= 0 && (lstat(path_, &now) != 0 || !Same(now))) {
            Drop();
        }
        if (fd_ < 0) {
            fd_ = OpenRegular(path_, &held_);
            return fd_;
        }
        return lseek(fd_, 0, SEEK_SET) == 0 ? fd_ : -1;
    }

private:
    bool Same(const struct stat &now) const
    {
        return S_ISREG(now.st_mode) && now.st_dev == held_.st_dev && now.st_ino == held_.st_ino &&
               now.st_nlink == held_.st_nlink && now.st_uid == held_.st_uid;
    }
    void Drop()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = -1;
    }

    const char *path_;
    int fd_ = -1;
    struct stat held_ = {};
};

// Writes text at offset 0 of fd under an exclusive flock. With cut set, the
// file is shortened to the text after the text is written.
int WriteLockedFd(int fd, const char *text, int wait, bool cut)
{
    bool locked = TryLock(fd);
    if (!locked && wait == 0) {
        return -2;
    }
    for (int i = 0; !locked && i < kLockRetries; ++i) {
        locked = TryLock(fd);
        if (!locked) {
            usleep(kLockRetryUs);
        }
    }
    if (!locked) {
        return -2;
    }

    const size_t len = strlen(text);
    bool ok = UPDTWriteAll(fd, text, len);
    if (ok && cut) {
        ok = ftruncate(fd, static_cast<off_t>(len)) == 0;
    }
    flock(fd, LOCK_UN);
    return ok ? 0 : -3;
}

int WriteLocked(const char *path, const char *text, int wait, bool cut)
{
    if (path == nullptr || text == nullptr) {
        return -1;
    }
    if (!cut && std::strcmp(path, kProgressPath) == 0) {
        static KeptFile progress(kProgressPath);
        const int fd = progress.Get();
        return fd < 0 ? -1 : WriteLockedFd(fd, text, wait, cut);
    }
    struct stat st;
    Fd f(OpenRegular(path, &st));
    if (f.get() < 0) {
        return -1;
    }
    return WriteLockedFd(f.get(), text, wait, cut);
}

} // namespace

int UPDTWriteFileLocked(const char *path, const char *text, int wait)
{
    return WriteLocked(path, text, wait, false);
}

int UPDTSetProgress(char letter, int value)
{
    if (value > 100) {
        value = 100;
    }
    char line[32];
    snprintf(line, sizeof(line), "%c:%d:      ", letter, value);
    return UPDTWriteFileLocked(kProgressPath, line, 1);
}

int UPDTSetMessage(const char *key, const char *text)
{
    if (key == nullptr || text == nullptr) {
        return -1;
    }
    char line[1024];
    snprintf(line, sizeof(line), "%s=\"%s\"", key, text);
    // A shorter message must not leave the tail of a longer earlier one.
    return WriteLocked(UPDT_MESSAGE_FILE, line, 1, true);
}

int UPDTSetFileKeyValue(const char *path, const char *key, const char *value, const char *fmt)
{
    const int fd = HOLKCFileOpenOwn(path, O_RDONLY, 0666, HOLKC_OPEN_ANY_OWNER);
    if (fd < 0) {
        HOLKC_ERR_SET(HOLKC_ERR_OPEN);
        return -1;
    }
    close(fd);
    return HOLKCFileSetKeyValue(path, key, value, fmt);
}

void UPDTLog(const char *text)
{
    if (text == nullptr) {
        return;
    }
    const size_t size = strlen(text) + 24;
    HOLKCHeapPtr<char> line(static_cast<char *>(malloc(size)));
    if (!line) {
        return;
    }
    char stamp[24] = "";
    const time_t now = time(nullptr);
    struct tm tm;
    if (localtime_r(&now, &tm) == nullptr ||
        strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &tm) == 0) {
        stamp[0] = '\0';
    }
    snprintf(line.get(), size, "%s\t%s", stamp, text);
    HOLKCErrorLogSet(kLogPath, line.get());
}
