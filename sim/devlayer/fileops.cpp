// File operations on watched paths: the calls that change a file system
// (making, truncating and writing files, renaming, removing, making
// directories, syncs, unmounting), when they touch a path that a "watch"
// line of devlayer.conf names or something below it. Each is counted as
// kind "file" over all processes (so "fail file any N ERRNO" fails it and
// "cut-file N" cuts the power at it, before it reaches the file system) and
// journaled after it ran:
//
//     file - OP "PATH" ["PATH2"] [ARGS] -> RESULT [PROGRAM]
//
// sync() touches every file system: it counts whenever anything is watched.
// With "hook-file PROGRAM" the layer runs PROGRAM OP PATH [PATH2] before
// each of them and waits for it (a test's stand-in for another user acting
// at that moment); the hook's own processes are neither watched nor hooked.
#undef _FILE_OFFSET_BITS // see simdev.h

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "session.h"
#include "simdev.h"

namespace simdev {
namespace {

constexpr char kHookEnv[] = "HRX_SIMDEV_HOOK";

// Set while this thread handles a file operation: whatever the handling
// itself calls goes straight to the C library.
__thread int t_busy = 0;

template <typename F> F Next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Processes a hook started stand for somebody else: never watched.
bool Exempt()
{
    static int exempt = -1;
    if (exempt < 0)
        exempt = getenv(kHookEnv) != nullptr ? 1 : 0;
    return exempt == 1;
}

bool Eligible()
{
    return t_busy == 0 && Active() && !Exempt();
}

// The path the descriptor names, without the kernel's " (deleted)".
bool FdPath(int fd, char *out, size_t len)
{
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, out, len - 1);
    if (n <= 0)
        return false;
    out[n] = '\0';
    static const char kDeleted[] = " (deleted)";
    const size_t d = sizeof kDeleted - 1;
    if (static_cast<size_t>(n) > d && strcmp(out + n - d, kDeleted) == 0)
        out[n - d] = '\0';
    return out[0] == '/';
}

// The absolute path of name relative to dirfd (AT_FDCWD: the working
// directory), joined as written.
bool AtPath(int dirfd, const char *name, char *out, size_t len)
{
    if (name == nullptr)
        return false;
    if (name[0] == '/')
        return static_cast<size_t>(snprintf(out, len, "%s", name)) < len;
    char dir[PATH_MAX];
    if (dirfd == AT_FDCWD ? getcwd(dir, sizeof dir) == nullptr : !FdPath(dirfd, dir, sizeof dir))
        return false;
    const bool root = strcmp(dir, "/") == 0;
    return static_cast<size_t>(snprintf(out, len, "%s/%s", root ? "" : dir, name)) < len;
}

void RunHook(const char *hook, const char *op, const char *path, const char *path2)
{
    if (hook[0] == '\0')
        return;
    pid_t pid = fork();
    if (pid == 0) {
        setenv(kHookEnv, "1", 1);
        const char *argv[] = {hook, op, path, path2, nullptr};
        execv(hook, const_cast<char *const *>(argv));
        _exit(127);
    }
    int status;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// One file operation: the hook, the count (a failure or the power cut
// instead of the call), the call, the journal line. `bytes` says whether a
// result >= 0 is a byte count (hexadecimal) or plain success (0).
template <typename Call> long Operate(const char *op, const char *path, const char *path2,
                                      const char *args, const char *hook, bool bytes, Call call)
{
    ++t_busy;
    const int saved = errno;
    RunHook(hook, op, path, path2);
    char words[2 * PATH_MAX + 128];
    if (path2 != nullptr) {
        snprintf(words, sizeof words, "\"%s\" \"%s\"%s%s", path, path2, args[0] ? " " : "", args);
    } else {
        snprintf(words, sizeof words, "\"%s\"%s%s", path, args[0] ? " " : "", args);
    }
    long result;
    int err = 0;
    {
        Session s;
        if (s.ok() && s.Count(simflash::kKindFile, -1, &err)) {
            // A power cut ends every process inside Journal.
            s.Journal("file - %s %s -> %s injected", op, words, ErrnoName(err));
            --t_busy;
            errno = err;
            return -1;
        }
        errno = saved;
        result = call();
        err = errno;
        if (s.ok()) {
            if (result < 0) {
                s.Journal("file - %s %s -> %s", op, words, ErrnoName(err));
            } else if (bytes && result != 0) {
                s.Journal("file - %s %s -> %#lx", op, words, result);
            } else {
                s.Journal("file - %s %s -> 0", op, words);
            }
        }
    }
    --t_busy;
    errno = err;
    return result;
}

// Operations on what a descriptor names.
template <typename Call> long OnFd(const char *op, int fd, const char *args, bool bytes, Call call)
{
    char path[PATH_MAX];
    char hook[kMaxWatchPath];
    if (!Eligible() || !Watching() || !FdPath(fd, path, sizeof path) ||
        !Watched(path, hook, sizeof hook)) {
        return call();
    }
    return Operate(op, path, nullptr, args, hook, bytes, call);
}

// Operations on a name relative to a directory descriptor.
template <typename Call>
long OnName(const char *op, int dirfd, const char *name, const char *args, Call call)
{
    char path[PATH_MAX];
    char hook[kMaxWatchPath];
    if (!Eligible() || !Watching() || !AtPath(dirfd, name, path, sizeof path) ||
        !Watched(path, hook, sizeof hook)) {
        return call();
    }
    return Operate(op, path, nullptr, args, hook, false, call);
}

template <typename Call>
long OnRename(int olddirfd, const char *oldname, int newdirfd, const char *newname, Call call)
{
    char from[PATH_MAX];
    char to[PATH_MAX];
    char hook[kMaxWatchPath];
    char hook2[kMaxWatchPath];
    if (!Eligible() || !Watching() || !AtPath(olddirfd, oldname, from, sizeof from) ||
        !AtPath(newdirfd, newname, to, sizeof to)) {
        return call();
    }
    const bool a = Watched(from, hook, sizeof hook);
    const bool b = Watched(to, hook2, sizeof hook2);
    if (!a && !b)
        return call();
    return Operate("rename", from, to, "", a ? hook : hook2, false, call);
}

const char *OpenArgs(int flags, char *out, size_t len)
{
    snprintf(out, len, "%s%s%s", (flags & O_CREAT) ? "creat" : "", (flags & O_EXCL) ? "|excl" : "",
             (flags & O_TRUNC) ? ((flags & O_CREAT) ? "|trunc" : "trunc") : "");
    return out;
}

} // namespace

bool ChangingOpen(int flags)
{
    return (flags & O_CREAT) != 0 || ((flags & O_TRUNC) != 0 && (flags & O_ACCMODE) != O_RDONLY);
}

int FileOpen(int dirfd, const char *path, int flags, mode_t mode, bool at)
{
    const Real &r = real();
    auto call = [&] {
        return static_cast<long>(at ? r.openat(dirfd, path, flags, mode)
                                    : r.open(path, flags, mode));
    };
    char args[32];
    return static_cast<int>(
        OnName("open", at ? dirfd : AT_FDCWD, path, OpenArgs(flags, args, sizeof args), call));
}

ssize_t FileWrite(int fd, const void *buf, size_t count, off64_t off, bool positioned)
{
    const Real &r = real();
    auto call = [&] {
        return static_cast<long>(positioned ? r.pwrite64(fd, buf, count, off)
                                            : r.write(fd, buf, count));
    };
    char args[48];
    if (positioned) {
        snprintf(args, sizeof args, "%#llx %#zx", static_cast<long long>(off), count);
    } else {
        snprintf(args, sizeof args, "%#zx", count);
    }
    return OnFd("write", fd, args, true, call);
}

} // namespace simdev

using namespace simdev;

extern "C" {

int rename(const char *from, const char *to)
{
    static auto next = Next<int (*)(const char *, const char *)>("rename");
    return static_cast<int>(
        OnRename(AT_FDCWD, from, AT_FDCWD, to, [&] { return static_cast<long>(next(from, to)); }));
}

int renameat(int fromfd, const char *from, int tofd, const char *to)
{
    static auto next = Next<int (*)(int, const char *, int, const char *)>("renameat");
    return static_cast<int>(OnRename(
        fromfd, from, tofd, to, [&] { return static_cast<long>(next(fromfd, from, tofd, to)); }));
}

int renameat2(int fromfd, const char *from, int tofd, const char *to, unsigned int flags)
{
    static auto next =
        Next<int (*)(int, const char *, int, const char *, unsigned int)>("renameat2");
    return static_cast<int>(OnRename(fromfd, from, tofd, to, [&] {
        return static_cast<long>(next(fromfd, from, tofd, to, flags));
    }));
}

int unlink(const char *path)
{
    static auto next = Next<int (*)(const char *)>("unlink");
    return static_cast<int>(
        OnName("unlink", AT_FDCWD, path, "", [&] { return static_cast<long>(next(path)); }));
}

int unlinkat(int dirfd, const char *path, int flags)
{
    static auto next = Next<int (*)(int, const char *, int)>("unlinkat");
    const char *op = (flags & AT_REMOVEDIR) != 0 ? "rmdir" : "unlink";
    return static_cast<int>(
        OnName(op, dirfd, path, "", [&] { return static_cast<long>(next(dirfd, path, flags)); }));
}

int rmdir(const char *path)
{
    static auto next = Next<int (*)(const char *)>("rmdir");
    return static_cast<int>(
        OnName("rmdir", AT_FDCWD, path, "", [&] { return static_cast<long>(next(path)); }));
}

int mkdir(const char *path, mode_t mode)
{
    static auto next = Next<int (*)(const char *, mode_t)>("mkdir");
    return static_cast<int>(
        OnName("mkdir", AT_FDCWD, path, "", [&] { return static_cast<long>(next(path, mode)); }));
}

int mkdirat(int dirfd, const char *path, mode_t mode)
{
    static auto next = Next<int (*)(int, const char *, mode_t)>("mkdirat");
    return static_cast<int>(OnName("mkdir", dirfd, path, "",
                                   [&] { return static_cast<long>(next(dirfd, path, mode)); }));
}

int fsync(int fd)
{
    static auto next = Next<int (*)(int)>("fsync");
    return static_cast<int>(
        OnFd("fsync", fd, "", false, [&] { return static_cast<long>(next(fd)); }));
}

int fdatasync(int fd)
{
    static auto next = Next<int (*)(int)>("fdatasync");
    return static_cast<int>(
        OnFd("fdatasync", fd, "", false, [&] { return static_cast<long>(next(fd)); }));
}

int syncfs(int fd)
{
    static auto next = Next<int (*)(int)>("syncfs");
    return static_cast<int>(
        OnFd("syncfs", fd, "", false, [&] { return static_cast<long>(next(fd)); }));
}

void sync(void)
{
    static auto next = Next<void (*)(void)>("sync");
    if (!Eligible() || !Watching()) {
        next();
        return;
    }
    Operate("sync", "-", nullptr, "", "", false, [&] {
        next();
        return 0L;
    });
}

int umount(const char *target)
{
    static auto next = Next<int (*)(const char *)>("umount");
    return static_cast<int>(
        OnName("umount", AT_FDCWD, target, "", [&] { return static_cast<long>(next(target)); }));
}

int umount2(const char *target, int flags)
{
    static auto next = Next<int (*)(const char *, int)>("umount2");
    return static_cast<int>(OnName("umount", AT_FDCWD, target, "",
                                   [&] { return static_cast<long>(next(target, flags)); }));
}

int ftruncate(int fd, off_t len)
{
    static auto next = Next<int (*)(int, off_t)>("ftruncate");
    char args[32];
    snprintf(args, sizeof args, "%#llx", static_cast<long long>(len));
    return static_cast<int>(
        OnFd("truncate", fd, args, false, [&] { return static_cast<long>(next(fd, len)); }));
}

int ftruncate64(int fd, off64_t len)
{
    static auto next = Next<int (*)(int, off64_t)>("ftruncate64");
    char args[32];
    snprintf(args, sizeof args, "%#llx", static_cast<long long>(len));
    return static_cast<int>(
        OnFd("truncate", fd, args, false, [&] { return static_cast<long>(next(fd, len)); }));
}

ssize_t copy_file_range(int in, off64_t *inoff, int out, off64_t *outoff, size_t len,
                        unsigned int flags)
{
    static auto next =
        Next<ssize_t (*)(int, off64_t *, int, off64_t *, size_t, unsigned int)>("copy_file_range");
    char args[32];
    snprintf(args, sizeof args, "%#zx", len);
    return OnFd("copy", out, args, true,
                [&] { return static_cast<long>(next(in, inoff, out, outoff, len, flags)); });
}

} // extern "C"
