// The one-line checksum list "checksum.vorn" beside a staged archive.

#include "updater_post_action.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libgen.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "holkc/file.h"
#include "holkc/owners.h"
#include "holkc/popen.h"
#include "holkc/safefile.h"
#include "bootimage/updater_cksum.h"
#include "updater_fd.h"
#include "updater_patch_dir.h"
#include "updater_text.h"
#include "holkc/log.h"

namespace {

constexpr char kListName[] = "checksum.vorn";
constexpr size_t kBufSize = 256;

using CharPtr = HOLKCHeapPtr<char>;

// The last line "/usr/bin/cksum -o 3 read" prints, without its line break,
// with base as its name: read is the file's base name in the working
// directory (so that cksum names it so itself), or another path to the same
// file (a descriptor's "/proc/self/fd/N"), whose name in the line is then
// replaced by base. False when cksum cannot be started, fails, or prints
// nothing.
bool CksumLine(const char *read, const char *base, char (&line)[kBufSize])
{
    // A name that begins with "-" would be read as an option.
    char arg[kBufSize + 2];
    std::snprintf(arg, sizeof arg, "%s%s", read[0] == '-' ? "./" : "", read);
    FILE *raw = HOLKCProcPopen("/usr/bin/cksum", "r", "-o", "3", arg, static_cast<char *>(nullptr));
    if (raw == nullptr) {
        HOLKC_LOG(LOG_ERR, "cksum popen failed!");
        return false;
    }
    HOLKCPipe pipe(raw);
    char *buf = nullptr;
    size_t cap = 0;
    ssize_t n;
    line[0] = '\0';
    bool fits = true;
    while ((n = getdelim(&buf, &cap, '\n', pipe.get())) > 0) {
        if (buf[n - 1] == '\n') {
            buf[--n] = '\0';
        }
        fits = static_cast<size_t>(n) < sizeof line;
        std::snprintf(line, sizeof line, "%s", buf);
    }
    free(buf);
    int status = HOLKCProcPclose(pipe.release());
    if (status != 0 || line[0] == '\0' || !fits) {
        HOLKC_LOG(LOG_ERR, "cksum of %s failed, status=%d", base, status);
        return false;
    }
    if (std::strcmp(read, base) != 0) {
        // The checksum and the size, then the name the list gives the file.
        char *name = std::strrchr(line, ' ');
        const size_t at = name == nullptr ? 0 : static_cast<size_t>(name + 1 - line);
        if (name == nullptr || at + std::strlen(base) >= sizeof line) {
            HOLKC_LOG(LOG_ERR, "cksum of %s failed, status=%d", base, status);
            return false;
        }
        std::memcpy(line + at, base, std::strlen(base) + 1);
    }
    return true;
}

// The sample of file, with an offset whose sum with the file's size fits
// the list's 32-bit field: a random offset beyond INT32_MAX - size (files of
// 1 GiB and more) would be written as a number the list cannot hold, and the
// list would not verify.
bool Sample(const char *file, int fd, int *offset, int *sum, int *size)
{
    auto get = [&] {
        return fd >= 0 ? UPDTCksumSampleGetFd(fd, offset, sum, size)
                       : VORNCksumSampleGet(file, offset, sum, size);
    };
    *offset = -1;
    if (get() != 0) {
        return false;
    }
    if (static_cast<int64_t>(*offset) + *size <= INT32_MAX) {
        return true;
    }
    const int32_t room = INT32_MAX - *size; // offsets 0..room fit
    int stored = *offset % (room + 1) + *size;
    *offset = stored;
    return get() == 0;
}

// Replaces the list of the working directory (the file's directory; listPath
// names it in log lines) with the line: written to a new file beside it and
// renamed over it, so that a failed write leaves no half list, and an earlier
// list (or a link planted at its name) is never followed or truncated.
bool ReplaceList(const char *listPath, const char *line)
{
    UPDTNewFile next(AT_FDCWD, std::string(kListName) + ".XXXXXX");
    if (next.fd() < 0) {
        HOLKC_LOG(LOG_ERR, "Failed to open file %s", listPath);
        return false;
    }
    if (!UPDTWriteAll(next.fd(), line, std::strlen(line)) || fchmod(next.fd(), 0644) != 0 ||
        !next.Sync() || !next.Close()) {
        HOLKC_LOG(LOG_ERR, "writing unequal bytes to file");
        return false;
    }
    if (!next.PutOver(kListName)) {
        HOLKC_LOG(LOG_ERR, "rename %s fail [%m]", listPath);
        return false;
    }
    return true;
}

} // namespace

namespace {

// The list of base, written in the working directory (listPath names it in
// log lines; target names the file): the file is read by read, its base
// name in the working directory or another path to it. 1, or 0 (logged).
int ListHere(const char *target, const char *base, const char *read, int fd, const char *listPath)
{
    // From here on the file is named by its base name: a relative target
    // would no longer resolve.
    if (!HOLKCFileIsRegular(read)) {
        HOLKC_LOG(LOG_ERR, "%s not exists!", target);
        return 0;
    }
    char cksum[kBufSize];
    if (!CksumLine(read, base, cksum)) {
        return 0;
    }
    int offset = -1;
    int sum = 0;
    int size = 0;
    if (!Sample(read, fd, &offset, &sum, &size)) {
        HOLKC_LOG(LOG_ERR, "Failed to calculate checksum of %s", target);
        return 0;
    }
    char line[kBufSize];
    if (!UPDTFormatWhole(line, "%s %" PRId64 " %d\n", cksum, static_cast<int64_t>(offset) + size,
                         sum)) {
        HOLKC_LOG(LOG_ERR, "writing unequal bytes to file");
        return 0;
    }
    if (!ReplaceList(listPath, line)) {
        return 0;
    }

    return 1;
}

// UPDTWriteChecksumFile, with the list's directory entered through dirFd
// when it is not negative (else the file's, by its name), the file read by
// read (null: its base name there), and the success line logged only with
// logDone.
int WriteList(const char *target, int dirFd, const char *read, int fd, bool logDone)
{
    if (target == nullptr) {
        return 0;
    }
    // The directory the caller is in, for messages.
    CharPtr saved(getcwd(nullptr, 0));
    if (!saved) {
        HOLKC_LOG(LOG_ERR, "Failed to getcwd [%m]");
        return 0;
    }
    CharPtr dirCopy(strdup(target));
    CharPtr baseCopy(strdup(target));
    if (!dirCopy || !baseCopy) {
        HOLKC_LOG(LOG_ERR, "Failed to strdup [%m]");
        return 0;
    }
    char dir[kBufSize] = {};
    char base[kBufSize] = {};
    char listPath[kBufSize] = {};
    // A cut path would name another directory or file.
    if (!UPDTFormatWhole(dir, "%s", dirname(dirCopy.get())) ||
        !UPDTFormatWhole(base, "%s", basename(baseCopy.get())) ||
        !UPDTFormatWhole(listPath, "%s/%s", dir, kListName)) {
        HOLKC_LOG(LOG_ERR, "path too long: %s", target);
        return 0;
    }

    HOLKCFd byName(dirFd >= 0 ? -1 : open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int in = dirFd >= 0 ? dirFd : byName.get();
    bool back = true;
    const char *from = read != nullptr ? read : base;
    const int rc = in < 0
                       ? -1
                       : UPDTInDir(
                             in, [&] { return ListHere(target, base, from, fd, listPath); }, &back);
    if (rc < 0) {
        HOLKC_LOG(LOG_ERR, "Failed to chdir [%m]");
        return 0;
    }
    if (!back) {
        HOLKC_LOG(LOG_ERR, "Failed to chdir back to %s [%m]", saved.get());
        return 0;
    }
    if (rc == 0) {
        return 0;
    }
    if (logDone) {
        HOLKC_LOG(LOG_ERR, "checksum of %s is written", target);
    }
    return 1;
}

} // namespace

int UPDTWriteChecksumFile(const char *target)
{
    return WriteList(target, -1, nullptr, -1, true);
}

int UPDTWriteChecksumFileFromFd(int dirFd, int fileFd, const char *target)
{
    if (dirFd < 0 || fileFd < 0) {
        return 0;
    }
    // A copy that cksum inherits, so that it reads the very file open here.
    HOLKCFd inherited(fcntl(fileFd, F_DUPFD, 3));
    if (inherited.get() < 0) {
        HOLKC_LOG(LOG_ERR, "%s not exists!", target);
        return 0;
    }
    const std::string read = UPDTProcFdPath(inherited.get());
    return WriteList(target, dirFd, read.c_str(), inherited.get(), false);
}
