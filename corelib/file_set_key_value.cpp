#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "holkc/err.h"
#include "holkc/keyvalue.h"
#include "holkc/safefile.h"
#include "keyvalue_internal.h"

using holkc_keyvalue::File;
using holkc_keyvalue::LineBuf;
using holkc_keyvalue::LineOfKey;

namespace {

constexpr const char *kDefaultFmt = "%s=%s\n";

// The line appended for a missing key is formatted from "\n" and the caller's
// format composed in a buffer of this size, so a format may be at most two
// bytes shorter.
constexpr size_t kComposedFmtSize = 4095;
constexpr size_t kMaxFmtLen = kComposedFmtSize - 2;

// Unlinks the temporary name on every way out; after the rename it names
// nothing any more.
struct TempName {
    std::array<char, 4096> path{};
    bool made = false;
    TempName() = default;
    TempName(const TempName &) = delete;
    TempName &operator=(const TempName &) = delete;
    ~TempName()
    {
        if (made) {
            unlink(path.data());
        }
    }
};

// A missing file is created in place, never through a link planted at its
// name and never over a file that appeared meanwhile.
int CreateWithLine(const char *path, const char *key, const char *value, const char *fmt)
{
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        HOLKC_ERR_SET(HOLKC_ERR_OPEN);
        return -1;
    }
    FILE *fp = fdopen(fd, "w");
    if (fp == nullptr) {
        HOLKC_ERR_SET(HOLKC_ERR_OPEN);
        close(fd);
        return -1;
    }
    if (fprintf(fp, fmt, key, value) < 0 || fflush(fp) != 0 || fsync(fd) != 0) {
        HOLKC_ERR_SET(HOLKC_ERR_WRITE);
        fclose(fp);
        return -1;
    }
    if (fclose(fp) != 0) {
        HOLKC_ERR_SET(HOLKC_ERR_WRITE);
        return -1;
    }
    return 1;
}

// The arguments can be written as one line of the file; error set when not.
bool ValidArguments(const char *path, const char *key, const char *value, const char *fmt)
{
    if (path == nullptr || key == nullptr || value == nullptr) {
        HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
        return false;
    }
    // Such a key or value would write further lines into the file.
    if (strpbrk(key, "=\n") != nullptr || strchr(value, '\n') != nullptr) {
        HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
        return false;
    }
    if (strlen(fmt) > kMaxFmtLen) {
        HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
        return false;
    }
    return true;
}

// The existing file as a stream, with its status in st. Only a file that
// does not exist (absent set) may be created instead; any other failure to
// open it (a link at its name, no permission, not a regular file, ...) is a
// failure, error set.
File OpenRegular(const char *path, struct stat &st, bool &absent)
{
    absent = false;
    const int rfd = HOLKCFileOpenRegular(path, O_RDONLY, &st);
    if (rfd < 0) {
        absent = errno == ENOENT;
        if (!absent) {
            HOLKC_ERR_SET(HOLKC_ERR_OPEN);
        }
        return nullptr;
    }
    File in(fdopen(rfd, "r"));
    if (!in) {
        HOLKC_ERR_SET(HOLKC_ERR_OPEN);
        close(rfd);
    }
    return in;
}

// A new temporary file beside path, named in tmp, as a stream; error set
// when it cannot be made.
File MakeTemp(const char *path, TempName &tmp)
{
    const int n = snprintf(tmp.path.data(), tmp.path.size(), "%s.XXXXXX", path);
    if (n < 0 || static_cast<size_t>(n) >= tmp.path.size()) {
        HOLKC_ERR_SET(HOLKC_ERR_OPEN);
        return nullptr;
    }
    const int tfd = mkostemp(tmp.path.data(), O_CLOEXEC);
    if (tfd < 0) {
        HOLKC_ERR_SET(HOLKC_ERR_OPEN);
        return nullptr;
    }
    tmp.made = true;
    File out(fdopen(tfd, "w"));
    if (!out) {
        HOLKC_ERR_SET(HOLKC_ERR_OPEN);
        close(tfd);
    }
    return out;
}

// Copies in to out with the first line of key replaced and its later lines
// dropped, or the key's line appended when there was none; error set when a
// line cannot be read or written.
bool CopyReplacing(FILE *in, FILE *out, const char *key, const char *value, const char *fmt)
{
    bool replaced = false;
    bool lastLineOpen = false; // the last line read lacks its line break
    LineBuf line;
    ssize_t len;
    while ((len = getline(&line.p, &line.cap, in)) != -1) {
        lastLineOpen = len > 0 && line.p[len - 1] != '\n';
        if (!LineOfKey(line.p, key)) {
            if (fwrite(line.p, 1, static_cast<size_t>(len), out) != static_cast<size_t>(len)) {
                HOLKC_ERR_SET(HOLKC_ERR_WRITE);
                return false;
            }
            continue;
        }
        if (replaced) {
            continue; // later lines of the key are dropped
        }
        replaced = true;
        // The line keeps its own key text, blanks and quotes included. A line
        // without "=" or one that starts with "=" has no such text in front of
        // its "=", so it is written with the caller's key.
        const char *keyText = key;
        if (char *eq = strchr(line.p, '='); eq != nullptr && eq != line.p) {
            *eq = '\0';
            keyText = line.p;
        }
        if (fprintf(out, fmt, keyText, value) < 0) {
            HOLKC_ERR_SET(HOLKC_ERR_WRITE);
            return false;
        }
    }
    if (ferror(in)) {
        HOLKC_ERR_SET(HOLKC_ERR_WRITE);
        return false;
    }
    if (!replaced) {
        std::array<char, kComposedFmtSize> composed{};
        snprintf(composed.data(), composed.size(), "%s%s", lastLineOpen ? "\n" : "", fmt);
        if (fprintf(out, composed.data(), key, value) < 0) {
            HOLKC_ERR_SET(HOLKC_ERR_WRITE);
            return false;
        }
    }
    return true;
}

// Puts the finished temporary file in place of path, with the owner, group
// and mode of the old file (st); the sync comes after them so that they
// reach the disk with the data. Error set on failure.
bool Commit(File out, const struct stat &st, const TempName &tmp, const char *path)
{
    const int tfd = fileno(out.get());
    if (fflush(out.get()) != 0 || fchown(tfd, st.st_uid, st.st_gid) != 0 ||
        fchmod(tfd, st.st_mode & 07777) != 0 || fsync(tfd) != 0) {
        HOLKC_ERR_SET(HOLKC_ERR_WRITE);
        return false;
    }
    if (fclose(out.release()) != 0) {
        HOLKC_ERR_SET(HOLKC_ERR_WRITE);
        return false;
    }
    if (rename(tmp.path.data(), path) != 0) {
        HOLKC_ERR_SET(HOLKC_ERR_RENAME);
        return false;
    }
    return true;
}

} // namespace

int HOLKCFileSetKeyValue(const char *path, const char *key, const char *value, const char *fmt)
{
    if (fmt == nullptr) {
        fmt = kDefaultFmt;
    }
    if (!ValidArguments(path, key, value, fmt)) {
        return -1;
    }
    struct stat st;
    bool absent = false;
    File in = OpenRegular(path, st, absent);
    if (!in) {
        return absent ? CreateWithLine(path, key, value, fmt) : -1;
    }
    TempName tmp;
    File out = MakeTemp(path, tmp);
    if (!out || !CopyReplacing(in.get(), out.get(), key, value, fmt)) {
        return -1;
    }
    in.reset();
    return Commit(std::move(out), st, tmp, path) ? 1 : -1;
}
