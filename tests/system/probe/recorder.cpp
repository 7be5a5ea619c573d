// Preloaded into the updater by system tests (--preload): appends to
// /run/sim/record, in the order they happen, one line for every write of the
// progress file ("progress " and the file's line up to its second colon, as
// the user interface reads it after that write) and one for every fsync or
// fdatasync ("fsync " and the path). With HRX_FSYNC_FAIL set, a sync of
// that path fails with EIO ("fsync <path> -> EIO"). With
// HRX_SWAP_BEFORE_RENAME set to a path, the first renameat of that path
// (named from its directory's descriptor) is preceded by a share user's
// swap: what stands there is renamed to "<path>.roots" and, as
// HRX_SWAP_KIND says, a directory ("dir", holding the file "theirs") or a
// file ("file") of uid 1000 is put in its place, holding "theirs".
// Only the process named "updater" records; others pass straight through.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr char kRecord[] = "/run/sim/record";
constexpr char kProgress[] = "/tmp/update.progress";

bool Recording()
{
    static const int on = std::strcmp(program_invocation_short_name, "updater") == 0 ? 1 : 0;
    return on != 0;
}

// Raw system calls: none of them may come back into this library.
std::string PathOf(int fd)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char buf[4096];
    long n = syscall(SYS_readlinkat, AT_FDCWD, link, buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

void Append(const std::string &line)
{
    int saved = errno;
    long fd =
        syscall(SYS_openat, AT_FDCWD, kRecord, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        std::string text = line + "\n";
        syscall(SYS_write, fd, text.data(), text.size());
        syscall(SYS_close, fd);
    }
    errno = saved;
}

void RecordProgress(int fd, ssize_t written)
{
    if (written <= 0 || !Recording() || PathOf(fd) != kProgress) {
        return;
    }
    int saved = errno;
    char buf[64] = {};
    long in = syscall(SYS_openat, AT_FDCWD, kProgress, O_RDONLY | O_CLOEXEC);
    if (in >= 0) {
        syscall(SYS_read, in, buf, sizeof buf - 1);
        syscall(SYS_close, in);
    }
    std::string text = buf;
    size_t first = text.find(':');
    size_t second = first == std::string::npos ? first : text.find(':', first + 1);
    Append("progress " + text.substr(0, second));
    errno = saved;
}

// 0 to go on with the real call, -1 when the sync is to fail.
int RecordSync(int fd)
{
    if (!Recording()) {
        return 0;
    }
    std::string path = PathOf(fd);
    const char *fail = std::getenv("HRX_FSYNC_FAIL");
    if (fail != nullptr && path == fail) {
        Append("fsync " + path + " -> EIO");
        errno = EIO;
        return -1;
    }
    Append("fsync " + path);
    return 0;
}

// The share user's swap before root's rename of path, once.
void SwapBeforeRename(int dirfd, const char *name)
{
    static bool done = false;
    const char *at = std::getenv("HRX_SWAP_BEFORE_RENAME");
    if (done || at == nullptr || !Recording() || name == nullptr || name[0] == '/') {
        return;
    }
    if (PathOf(dirfd) + "/" + name != at) {
        return;
    }
    done = true;
    const int saved = errno;
    const std::string path = at;
    syscall(SYS_renameat, AT_FDCWD, path.c_str(), AT_FDCWD, (path + ".roots").c_str());
    const char *kind = std::getenv("HRX_SWAP_KIND");
    std::string file = path;
    if (kind != nullptr && std::strcmp(kind, "dir") == 0) {
        syscall(SYS_mkdirat, AT_FDCWD, path.c_str(), 0755);
        syscall(SYS_fchownat, AT_FDCWD, path.c_str(), 1000, 1000, 0);
        file += "/theirs";
    }
    long fd =
        syscall(SYS_openat, AT_FDCWD, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
        syscall(SYS_write, fd, "theirs\n", 7);
        syscall(SYS_close, fd);
        syscall(SYS_fchownat, AT_FDCWD, file.c_str(), 1000, 1000, 0);
    }
    errno = saved;
}

template <typename F> F Next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

ssize_t write(int fd, const void *buf, size_t n)
{
    static auto real = Next<ssize_t (*)(int, const void *, size_t)>("write");
    ssize_t r = real(fd, buf, n);
    RecordProgress(fd, r);
    return r;
}

ssize_t pwrite(int fd, const void *buf, size_t n, off_t off)
{
    static auto real = Next<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
    ssize_t r = real(fd, buf, n, off);
    RecordProgress(fd, r);
    return r;
}

ssize_t pwrite64(int fd, const void *buf, size_t n, off64_t off)
{
    static auto real = Next<ssize_t (*)(int, const void *, size_t, off64_t)>("pwrite64");
    ssize_t r = real(fd, buf, n, off);
    RecordProgress(fd, r);
    return r;
}

int fsync(int fd)
{
    static auto real = Next<int (*)(int)>("fsync");
    return RecordSync(fd) != 0 ? -1 : real(fd);
}

int fdatasync(int fd)
{
    static auto real = Next<int (*)(int)>("fdatasync");
    return RecordSync(fd) != 0 ? -1 : real(fd);
}

int renameat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath)
{
    static auto real = Next<int (*)(int, const char *, int, const char *)>("renameat");
    SwapBeforeRename(olddirfd, oldpath);
    return real(olddirfd, oldpath, newdirfd, newpath);
}

} // extern "C"
