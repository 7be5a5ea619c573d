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
#include "holkc/safefile.h"
#include "updater_fd.h"
#include "updater_progress.h"

namespace {

constexpr const char *kProgressPath = "/tmp/update.progress";
constexpr const char *kMessagePath = "/tmp/update.message";
constexpr const char *kLogPath = "/var/log/vornupdate.log";

constexpr int kLockRetries = 20;
constexpr useconds_t kLockRetryUs = 337;

using Fd = UPDTFd;

bool TryLock(int fd)
{
    return flock(fd, LOCK_EX | LOCK_NB) == 0;
}

// The files live in world-writable /tmp under fixed names that the UI reads:
// only a regular file that root made, with no other link to it, is written;
// anything else standing there (a link, a hard link to some other file, a
// FIFO, a file a local user made first and could rewrite) is replaced by a
// new one. Root's own file is never truncated on open, so a reader never
// finds it empty. With cut set, the file is shortened to the text after the
// text is written.
int WriteLocked(const char *path, const char *text, int wait, bool cut)
{
    if (path == nullptr || text == nullptr) {
        return -1;
    }
    Fd f(HOLKCFileOpenOwn(path, O_RDWR, 0666, 0));
    if (f.get() < 0) {
        return -1;
    }

    bool locked = TryLock(f.get());
    if (!locked && wait == 0) {
        return -2;
    }
    for (int i = 0; !locked && i < kLockRetries; ++i) {
        locked = TryLock(f.get());
        if (!locked) {
            usleep(kLockRetryUs);
        }
    }
    if (!locked) {
        return -2;
    }

    const size_t len = strlen(text);
    bool ok = UPDTWriteAll(f.get(), text, len);
    if (ok && cut) {
        ok = ftruncate(f.get(), static_cast<off_t>(len)) == 0;
    }
    flock(f.get(), LOCK_UN);
    return ok ? 0 : -3;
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
    return WriteLocked(kMessagePath, line, 1, true);
}

int UPDTSetFileKeyValue(const char *path, const char *key, const char *value, const char *fmt)
{
    const int fd = HOLKCFileOpenOwn(path, O_RDONLY, 0666, 0);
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
    std::unique_ptr<char, decltype(&free)> line(static_cast<char *>(malloc(size)), &free);
    if (!line) {
        return;
    }
    char stamp[24] = "";
    const time_t now = time(nullptr);
    struct tm tm;
    if (localtime_r(&now, &tm) == nullptr || strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &tm) == 0) {
        stamp[0] = '\0';
    }
    snprintf(line.get(), size, "%s\t%s", stamp, text);
    HOLKCErrorLogSet(kLogPath, line.get());
}
