// The C library entry points that libsimdev replaces, the table of emulated
// descriptors and the resolution of the C library's own functions.
#undef _FILE_OFFSET_BITS // see simdev.h

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "simdev.h"

namespace simdev {
namespace {

// The C library's own functions, filled once by Init under g_once; real() and Active() both pass
// through that once-guard, so no caller sees a half-filled table.
Real g_real;
// Init sets this true before its lookups and Resolve clears it on any miss, so it ends true only
// when all fifteen functions were found.
bool g_resolved = false;
// True only when every lookup succeeded and the process is not a qemu- binary; each emulation path
// checks it through Active().
bool g_active = false;
pthread_once_t g_once = PTHREAD_ONCE_INIT;

// RTLD_NEXT yields the next definition after this library in lookup order, which is the C
// library's, not the replacement defined below; a missing symbol leaves the slot null and marks
// the whole table unresolved.
template <typename F> void Resolve(F *slot, const char *name)
{
    *slot = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
    if (*slot == nullptr)
        g_resolved = false;
}

// Judged by the executable's base name: "/usr/bin/qemu-arm" gives "qemu-arm", which starts with
// "qemu-", so the layer stays off. A failed readlink counts as not inside.
bool InsideQemu()
{
    char exe[512];
    // readlink does not terminate the string, so one byte is kept for the '\0' written below.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return false;
    exe[n] = '\0';
    const char *base = strrchr(exe, '/');
    base = base == nullptr ? exe : base + 1;
    return strncmp(base, "qemu-", 5) == 0;
}

void Init()
{
    g_resolved = true;
    Resolve(&g_real.open, "open");
    Resolve(&g_real.openat, "openat");
    Resolve(&g_real.close, "close");
    Resolve(&g_real.read, "read");
    Resolve(&g_real.write, "write");
    Resolve(&g_real.pread64, "pread64");
    Resolve(&g_real.pwrite64, "pwrite64");
    Resolve(&g_real.lseek64, "lseek64");
    Resolve(&g_real.ioctl, "ioctl");
    Resolve(&g_real.syscall, "syscall");
    Resolve(&g_real.dup, "dup");
    Resolve(&g_real.dup2, "dup2");
    Resolve(&g_real.dup3, "dup3");
    Resolve(&g_real.fcntl, "fcntl");
    Resolve(&g_real.fstat64, "fstat64");
    g_active = g_resolved && !InsideQemu();
}

// Emulated descriptors. Few are open at a time; a short array keeps the
// lookup for every other descriptor one load of a counter.
constexpr int kSlots = 64;
// rdev is the device number seen when the descriptor was tracked; Lookup compares it with a fresh
// fstat64 to notice a number reused for another file.
struct Slot {
    int fd;
    int device;
    int accmode;
    dev_t rdev;
};
// Entries are packed in [0, g_used); RemoveSlot keeps that packing by moving the last entry into
// the gap, so their order is not kept.
Slot g_slots[kSlots];
int g_used = 0;
pthread_mutex_t g_table_lock = PTHREAD_MUTEX_INITIALIZER;

struct TableGuard {
    TableGuard() { pthread_mutex_lock(&g_table_lock); }
    ~TableGuard() { pthread_mutex_unlock(&g_table_lock); }
};

// The caller must hold g_table_lock.
int FindSlot(int fd)
{
    for (int i = 0; i < g_used; ++i) {
        if (g_slots[i].fd == fd)
            return i;
    }
    return -1;
}

// With g_used 3, removing slot 0 copies slot 2 into it and leaves g_used at 2.
void RemoveSlot(int i)
{
    g_slots[i] = g_slots[g_used - 1];
    --g_used;
}

} // namespace

const Real &real()
{
    pthread_once(&g_once, Init);
    return g_real;
}

bool Active()
{
    pthread_once(&g_once, Init);
    return g_active;
}

// Accepts only "/dev/mtd" followed by exactly one digit: "/dev/mtd3" gives 3, while "/dev/mtd10"
// and "/dev/mtd" give -1, so at most ten devices can match.
int MtdIndexOfPath(const char *path)
{
    if (path == nullptr || strncmp(path, "/dev/mtd", 8) != 0)
        return -1;
    if (path[8] < '0' || path[8] > '9' || path[9] != '\0')
        return -1;
    return path[8] - '0';
}

// A relaxed read without the lock: while nothing is tracked, every descriptor skips the mutex.
// Lookup and Untrack search again under the lock, so a stale read only costs that search.
bool AnyTracked()
{
    return __atomic_load_n(&g_used, __ATOMIC_RELAXED) != 0;
}

// Tracking a descriptor that already has a slot overwrites it. With all 64 slots full a new
// descriptor stays untracked, and its calls reach the kernel unemulated.
void Track(int fd, int device, int accmode, dev_t rdev)
{
    TableGuard guard;
    int i = FindSlot(fd);
    if (i < 0) {
        if (g_used == kSlots)
            return; // more than we ever open: leave it to the kernel
        i = g_used++;
    }
    g_slots[i] = Slot{fd, device, accmode, rdev};
}

// The slot is copied under the lock and the lock released before fstat64, so the system call never
// runs while other threads wait on the table; Untrack takes the lock again on its own.
bool Lookup(int fd, Tracked *out)
{
    if (!AnyTracked())
        return false;
    Slot s;
    {
        TableGuard guard;
        int i = FindSlot(fd);
        if (i < 0)
            return false;
        s = g_slots[i];
    }
    // A descriptor closed behind our back (close_range, a closing exec of a
    // child's setup) may have been reused for something else.
    struct stat64 st;
    // The check is the layer's own business: a failing fstat64 must not change the errno the
    // caller sees.
    int saved = errno;
    if (real().fstat64(fd, &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != s.rdev) {
        errno = saved;
        Untrack(fd);
        return false;
    }
    errno = saved;
    *out = Tracked{s.device, s.accmode};
    return true;
}

bool Untrack(int fd)
{
    if (!AnyTracked())
        return false;
    TableGuard guard;
    int i = FindSlot(fd);
    if (i < 0)
        return false;
    RemoveSlot(i);
    return true;
}

// The target is untracked first because dup2 or dup3 may have closed a tracked descriptor at that
// number. It inherits the source's device and access mode but records its own rdev, which fstat64
// reports for the same open file.
void CopyTracking(int from, int to)
{
    Untrack(to);
    Tracked t;
    if (!Lookup(from, &t))
        return;
    struct stat64 st;
    if (real().fstat64(to, &st) == 0)
        Track(to, t.device, t.accmode, st.st_rdev);
}

// Descriptors opened before this library loaded, such as those inherited across exec, have no
// slot. This walks /proc/self/fd and tracks each one that links to an existing /dev/mtdN and is a
// block device, taking its access mode from F_GETFL.
void AdoptInherited()
{
    if (!Active())
        return;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return;
    // The directory stream's own descriptor is in the listing too and is skipped.
    int self = dirfd(d);
    while (struct dirent *e = readdir(d)) {
        char *end = nullptr;
        long fd = strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || fd == self)
            continue;
        // A link longer than 63 bytes is cut short, but any name MtdIndexOfPath accepts is nine
        // bytes.
        char link[64], path[64];
        snprintf(link, sizeof link, "/proc/self/fd/%ld", fd);
        ssize_t n = readlink(link, path, sizeof path - 1);
        if (n <= 0)
            continue;
        path[n] = '\0';
        int device = MtdIndexOfPath(path);
        if (device < 0 || !DeviceExists(device))
            continue;
        struct stat64 st;
        int flags = real().fcntl(static_cast<int>(fd), F_GETFL);
        if (flags < 0 || real().fstat64(static_cast<int>(fd), &st) != 0 || !S_ISBLK(st.st_mode))
            continue;
        Track(static_cast<int>(fd), device, flags & O_ACCMODE, st.st_rdev);
    }
    closedir(d);
}

} // namespace simdev

using namespace simdev;

namespace {

// Runs when the library is loaded, before the program's main, so inherited MTD descriptors are
// emulated from the first call.
__attribute__((constructor)) void SimdevStart()
{
    AdoptInherited();
}

// /proc/mtd is emulated only when device 0 exists.
bool IsProcMtd(const char *path)
{
    return Active() && path != nullptr && strcmp(path, "/proc/mtd") == 0 && DeviceExists(0);
}

// Tried in order: an emulated MTD device, a BIOS path, /proc/mtd, then the real open. If
// EmuOpenProcMtd fails, the real /proc/mtd is opened instead. Opens that create or truncate go
// through FileOpen so watched paths are hooked, counted and journaled.
int OpenCommon(int dirfd, const char *path, int flags, mode_t mode, bool at)
{
    const Real &r = real();
    if (Active()) {
        int device = MtdIndexOfPath(path);
        if (device >= 0 && DeviceExists(device))
            return EmuOpen(device, dirfd, path, flags, mode, at);
        if (IsBiosPath(path))
            return EmuBiosOpen(flags);
        if (IsProcMtd(path)) {
            int fd = EmuOpenProcMtd(flags);
            if (fd >= 0)
                return fd;
        }
    }
    int fd = Active() && ChangingOpen(flags) ? FileOpen(dirfd, path, flags, mode, at)
             : at                            ? r.openat(dirfd, path, flags, mode)
                                             : r.open(path, flags, mode);
    // A real descriptor can reuse a number whose slot was left stale by a close that bypassed this
    // layer; dropping it keeps later calls on it unemulated.
    if (fd >= 0)
        Untrack(fd);
    return fd;
}

// The mode argument is passed only with O_CREAT or O_TMPFILE; O_TMPFILE is compared whole because
// its value includes O_DIRECTORY's bit, which alone does not mean a mode was passed.
mode_t ModeArg(int flags, va_list ap)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE
               ? static_cast<mode_t>(va_arg(ap, int))
               : 0;
}

// The next function is a parameter so __ioctl_time64 shares this dispatch with its own C library
// entry.
int IoctlCommon(int fd, unsigned long request, void *arg, int (*next)(int, unsigned long, ...))
{
    Tracked t;
    if (Active() && Lookup(fd, &t))
        return EmuIoctl(fd, t, request, arg);
    if (Active() && IsBiosFd(fd))
        return EmuBiosIoctl(fd, request, arg);
    return next(fd, request, arg);
}

// The real call runs first; only a successful F_DUPFD or F_DUPFD_CLOEXEC copies the tracking to
// the new number.
int FcntlCommon(int fd, int cmd, void *arg, int (*next)(int, int, ...))
{
    int out = next(fd, cmd, arg);
    if (out >= 0 && (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC))
        CopyTracking(fd, out);
    return out;
}

// Rewrites the result only when the stat succeeded and the path names an existing /dev/mtdN that
// the kernel reports as a block device.
template <typename Stat> void PatchStat(int rc, const char *path, Stat *st)
{
    if (rc != 0 || !Active())
        return;
    int device = MtdIndexOfPath(path);
    if (device >= 0 && S_ISBLK(st->st_mode) && DeviceExists(device))
        FakeCharDevice(device, st);
}

// AnyTracked is checked first so that fstat on ordinary files costs no lock.
template <typename Stat> void PatchFstat(int rc, int fd, Stat *st)
{
    if (rc != 0 || !Active() || !AnyTracked())
        return;
    Tracked t;
    if (Lookup(fd, &t))
        FakeCharDevice(t.device, st);
}

template <typename F> F Next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

int open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = ModeArg(flags, ap);
    va_end(ap);
    return OpenCommon(AT_FDCWD, path, flags, mode, false);
}

int open64(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = ModeArg(flags, ap);
    va_end(ap);
    // The 64 variants add O_LARGEFILE as the C library's own do, so later handling sees the same
    // flags.
    return OpenCommon(AT_FDCWD, path, flags | O_LARGEFILE, mode, false);
}

// The fortified entries are called only without O_CREAT, so no mode is passed and 0 stands for it.
int __open_2(const char *path, int flags)
{
    return OpenCommon(AT_FDCWD, path, flags, 0, false);
}
int __open64_2(const char *path, int flags)
{
    return OpenCommon(AT_FDCWD, path, flags | O_LARGEFILE, 0, false);
}

int openat(int dirfd, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = ModeArg(flags, ap);
    va_end(ap);
    return OpenCommon(dirfd, path, flags, mode, true);
}

int openat64(int dirfd, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = ModeArg(flags, ap);
    va_end(ap);
    return OpenCommon(dirfd, path, flags | O_LARGEFILE, mode, true);
}

int __openat_2(int dirfd, const char *path, int flags)
{
    return OpenCommon(dirfd, path, flags, 0, true);
}
int __openat64_2(int dirfd, const char *path, int flags)
{
    return OpenCommon(dirfd, path, flags | O_LARGEFILE, 0, true);
}

int close(int fd)
{
    Tracked t;
    // Emulated descriptors close through EmuClose; any other drops a stale MTD slot and BIOS
    // tracking before the real close.
    if (Active() && Lookup(fd, &t))
        return EmuClose(fd, t);
    Untrack(fd);
    UntrackBios(fd);
    return real().close(fd);
}

ssize_t read(int fd, void *buf, size_t count)
{
    Tracked t;
    if (Active() && Lookup(fd, &t))
        return EmuRead(fd, t, buf, count, 0, false);
    return real().read(fd, buf, count);
}

ssize_t __read_chk(int fd, void *buf, size_t count, size_t buflen)
{
    Tracked t;
    // With count above buflen the call goes to the C library, whose check then handles the
    // overflowing buffer.
    if (count <= buflen && Active() && Lookup(fd, &t))
        return EmuRead(fd, t, buf, count, 0, false);
    static auto next = Next<ssize_t (*)(int, void *, size_t, size_t)>("__read_chk");
    return next(fd, buf, count, buflen);
}

ssize_t write(int fd, const void *buf, size_t count)
{
    Tracked t;
    if (Active() && Lookup(fd, &t))
        return EmuWrite(fd, t, buf, count, 0, false);
    // Non-emulated writes go through FileWrite, which counts and journals them only on watched
    // paths.
    return FileWrite(fd, buf, count, 0, false);
}

ssize_t pread64(int fd, void *buf, size_t count, off64_t off)
{
    Tracked t;
    if (Active() && Lookup(fd, &t))
        return EmuRead(fd, t, buf, count, off, true);
    return real().pread64(fd, buf, count, off);
}

ssize_t pread(int fd, void *buf, size_t count, off_t off)
{
    return pread64(fd, buf, count, off);
}

ssize_t __pread64_chk(int fd, void *buf, size_t count, off64_t off, size_t buflen)
{
    Tracked t;
    if (count <= buflen && Active() && Lookup(fd, &t))
        return EmuRead(fd, t, buf, count, off, true);
    static auto next = Next<ssize_t (*)(int, void *, size_t, off64_t, size_t)>("__pread64_chk");
    return next(fd, buf, count, off, buflen);
}

ssize_t __pread_chk(int fd, void *buf, size_t count, off_t off, size_t buflen)
{
    return __pread64_chk(fd, buf, count, off, buflen);
}

ssize_t pwrite64(int fd, const void *buf, size_t count, off64_t off)
{
    Tracked t;
    if (Active() && Lookup(fd, &t))
        return EmuWrite(fd, t, buf, count, off, true);
    return FileWrite(fd, buf, count, off, true);
}

ssize_t pwrite(int fd, const void *buf, size_t count, off_t off)
{
    return pwrite64(fd, buf, count, off);
}

off64_t lseek64(int fd, off64_t off, int whence)
{
    Tracked t;
    if (Active() && Lookup(fd, &t))
        return EmuSeek(fd, t, off, whence);
    return real().lseek64(fd, off, whence);
}

off_t lseek(int fd, off_t off, int whence)
{
    off64_t out = lseek64(fd, off, whence);
    if (out > static_cast<off64_t>(static_cast<off_t>(out))) {
        errno = EOVERFLOW;
        return -1;
    }
    return static_cast<off_t>(out);
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    // Every request is forwarded with one pointer-sized argument, which is how ioctl arguments are
    // passed.
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return IoctlCommon(fd, request, arg, real().ioctl);
}

#if __SIZEOF_LONG__ == 4
// Programs built with 64-bit time on a 32-bit machine call this name.
int __ioctl_time64(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    static auto next = Next<int (*)(int, unsigned long, ...)>("__ioctl_time64");
    return IoctlCommon(fd, request, arg, next != nullptr ? next : real().ioctl);
}
#endif

long syscall(long number, ...)
{
    va_list ap;
    va_start(ap, number);
    long a[6];
    // Six longs are read whatever the call, so any call of up to six arguments reaches the C
    // library with all of them.
    for (long &v : a)
        v = va_arg(ap, long);
    va_end(ap);
    // On the appliance this number is its kernel's own call. Elsewhere it is
    // unassigned or, on 32-bit ARM, a different call: never let it through.
    if (number == simflash::kSysDriverBuffer)
        return EmuSys405(a[0]);
    return real().syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

int dup(int fd)
{
    int out = real().dup(fd);
    if (out >= 0)
        CopyTracking(fd, out);
    return out;
}

int dup2(int fd, int to)
{
    int out = real().dup2(fd, to);
    // dup2 with equal numbers returns fd without duplicating anything; copying would first untrack
    // that very descriptor and lose its emulation.
    if (out >= 0 && fd != to)
        CopyTracking(fd, out);
    return out;
}

int dup3(int fd, int to, int flags)
{
    int out = real().dup3(fd, to, flags);
    if (out >= 0)
        CopyTracking(fd, out);
    return out;
}

int fcntl(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return FcntlCommon(fd, cmd, arg, real().fcntl);
}

int fcntl64(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    static auto next = Next<int (*)(int, int, ...)>("fcntl64");
    return FcntlCommon(fd, cmd, arg, next != nullptr ? next : real().fcntl);
}

// The kernel lists its MTD devices in /proc/mtd, which the MTD tools look
// for before they touch a device.
int access(const char *path, int mode)
{
    if (IsProcMtd(path)) {
        // /proc/mtd is reported as readable only: write or execute access answers EACCES.
        return (mode & (W_OK | X_OK)) != 0 ? (errno = EACCES, -1) : 0;
    }
    static auto next = Next<int (*)(const char *, int)>("access");
    return next(path, mode);
}

int faccessat(int dirfd, const char *path, int mode, int flags)
{
    if (IsProcMtd(path)) {
        return (mode & (W_OK | X_OK)) != 0 ? (errno = EACCES, -1) : 0;
    }
    static auto next = Next<int (*)(int, const char *, int, int)>("faccessat");
    return next(dirfd, path, mode, flags);
}

// An MTD device is a character device of major 90 on the appliance; tools
// such as flash_erase check that before they touch it.
int stat(const char *path, struct stat *st)
{
    static auto next = Next<int (*)(const char *, struct stat *)>("stat");
    int rc = next(path, st);
    PatchStat(rc, path, st);
    return rc;
}

int lstat(const char *path, struct stat *st)
{
    static auto next = Next<int (*)(const char *, struct stat *)>("lstat");
    int rc = next(path, st);
    PatchStat(rc, path, st);
    return rc;
}

int fstat(int fd, struct stat *st)
{
    static auto next = Next<int (*)(int, struct stat *)>("fstat");
    int rc = next(fd, st);
    PatchFstat(rc, fd, st);
    return rc;
}

int fstatat(int dirfd, const char *path, struct stat *st, int flags)
{
    static auto next = Next<int (*)(int, const char *, struct stat *, int)>("fstatat");
    int rc = next(dirfd, path, st, flags);
    PatchStat(rc, path, st);
    return rc;
}

// Programs built with 64-bit file offsets call these names (on a 64-bit
// machine as well).
int stat64(const char *path, struct stat64 *st)
{
    static auto next = Next<int (*)(const char *, struct stat64 *)>("stat64");
    int rc = next(path, st);
    PatchStat(rc, path, st);
    return rc;
}

int lstat64(const char *path, struct stat64 *st)
{
    static auto next = Next<int (*)(const char *, struct stat64 *)>("lstat64");
    int rc = next(path, st);
    PatchStat(rc, path, st);
    return rc;
}

int fstat64(int fd, struct stat64 *st)
{
    // Uses the table's fstat64 rather than a fresh lookup, the same function Lookup uses for its
    // checks.
    int rc = real().fstat64(fd, st);
    PatchFstat(rc, fd, st);
    return rc;
}

int fstatat64(int dirfd, const char *path, struct stat64 *st, int flags)
{
    static auto next = Next<int (*)(int, const char *, struct stat64 *, int)>("fstatat64");
    int rc = next(dirfd, path, st, flags);
    PatchStat(rc, path, st);
    return rc;
}

} // extern "C"
