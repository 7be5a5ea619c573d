// The emulated MTD driver: what the appliance's kernel does for open, read,
// write, seek, close and the requests on /dev/mtdN, on a NOR flash whose
// image is /run/sim/flash.img, and its answer to system call 405.
//
// Error numbers follow the Linux MTD character device over a CFI NOR chip
// with lock bits: a request that needs write access on a read-only
// descriptor gives EPERM; a range outside the device, or erase and lock
// ranges not aligned to erase blocks, EINVAL (an empty range succeeds); a
// write at or beyond the end ENOSPC (a write crossing it is cut short, a read
// there returns 0); erase and write on a locked block EROFS; a seek outside
// the device EINVAL; an unknown request ENOTTY. Unlike the chip, an erase or
// write over a locked block changes nothing at all, not even the blocks
// before it, so a test sees either the whole change or none of it.
#undef _FILE_OFFSET_BITS // see simdev.h

#include <errno.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>
// <mtd/mtd-user.h> uses _IOR and friends without including them.
#include <mtd/mtd-user.h>

#include "fixed_layout.h"
#include "session.h"

namespace simdev {
namespace {

using simflash::kKindErase;
using simflash::kKindFis;
using simflash::kKindGetInfo;
using simflash::kKindLock;
using simflash::kKindOpen;
using simflash::kKindPart;
using simflash::kKindRead;
using simflash::kKindSys405;
using simflash::kKindUnlock;
using simflash::kKindWrite;
using simflash::Window;

const char *ModeName(int accmode)
{
    switch (accmode) {
    case O_RDONLY: return "O_RDONLY";
    case O_WRONLY: return "O_WRONLY";
    default: return "O_RDWR";
    }
}

// Sets errno and returns -1, for the one-line failure paths.
int Fail(int err)
{
    errno = err;
    return -1;
}

const char *Injected(bool yes)
{
    return yes ? " injected" : "";
}

// Moves all len bytes at offset at with io (the real pread64 or pwrite64),
// resuming after short transfers and EINTR.
template <typename Io, typename Ptr> bool AllAt(Io io, int fd, Ptr p, size_t len, uint64_t at)
{
    while (len > 0) {
        ssize_t n = io(fd, p, len, static_cast<off64_t>(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        at += static_cast<uint64_t>(n);
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool AllRead(int fd, void *buf, size_t len, uint64_t at)
{
    return AllAt(real().pread64, fd, static_cast<char *>(buf), len, at);
}

bool AllWrite(int fd, const void *buf, size_t len, uint64_t at)
{
    return AllAt(real().pwrite64, fd, static_cast<const char *>(buf), len, at);
}

bool Locked(const State &st, uint32_t block)
{
    return ((st.locked[block / 8] >> (block % 8)) & 1u) != 0;
}

// True when a block of flash range [at, at+len) is locked.
bool AnyLocked(const State &st, uint64_t at, uint64_t len)
{
    if (len == 0)
        return false;
    for (uint64_t b = at / st.erase_size; b <= (at + len - 1) / st.erase_size; ++b) {
        if (Locked(st, static_cast<uint32_t>(b)))
            return true;
    }
    return false;
}

// The loop devices keep page caches of their own over the image. Nothing
// here writes through them, but a reader that bypasses the layer (a static
// program, C stdio) would see what they cached before a change: drop it.
void DropCaches(const State &st, uint64_t at, uint64_t len, int own_fd, int own_device)
{
    for (uint32_t d = 0; d < st.device_count; ++d) {
        const Window &w = st.window[d];
        if (at >= uint64_t{w.offset} + w.size || at + len <= w.offset)
            continue;
        if (static_cast<int>(d) == own_device) {
            posix_fadvise64(own_fd, 0, 0, POSIX_FADV_DONTNEED);
            continue;
        }
        char path[16];
        snprintf(path, sizeof path, "/dev/mtd%u", d);
        int fd = real().open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        posix_fadvise64(fd, 0, 0, POSIX_FADV_DONTNEED);
        real().close(fd);
    }
}

// The position of an emulated descriptor lives in the kernel's file of the
// loop device, whose size is the device's window: seeks and positions are
// then shared across dup, fork and exec as on the appliance.
off64_t Position(int fd)
{
    return real().lseek64(fd, 0, SEEK_CUR);
}

int GetInfo(Session &s, int device, void *arg)
{
    const Window &w = s.st().window[device];
    if (arg == nullptr)
        return Fail(EFAULT);
    mtd_info_user info;
    memset(&info, 0, sizeof info);
    info.type = MTD_NORFLASH;
    info.flags = MTD_CAP_NORFLASH;
    info.size = w.size;
    info.erasesize = s.st().erase_size;
    info.writesize = 1;
    info.oobsize = 0;
    memcpy(arg, &info, sizeof info);
    return 0;
}

// Erases flash bytes [at, at+len) of the image (0xFF), past lock bits.
int Clear(Session &s, int fd, int device, uint64_t at, uint64_t len)
{
    static char ones[65536];
    memset(ones, 0xFF, sizeof ones);
    for (uint64_t done = 0; done < len;) {
        size_t n = len - done < sizeof ones ? static_cast<size_t>(len - done) : sizeof ones;
        if (!AllWrite(s.image(), ones, n, at + done))
            return Fail(EIO);
        done += n;
    }
    if (len > 0)
        DropCaches(s.st(), at, len, fd, device);
    return 0;
}

// Programs n bytes at flash offset at: NOR programming only clears bits, so
// what the flash then holds is old AND new (the fixed-layout driver erases
// as it writes: new).
bool Program(Session &s, int fd, int device, uint64_t at, const uint8_t *in, size_t n)
{
    uint8_t chunk[16384];
    for (size_t i = 0; i < n;) {
        size_t len = n - i < sizeof chunk ? n - i : sizeof chunk;
        if (!AllRead(s.image(), chunk, len, at + i))
            return false;
        if (ErasesOnWrite(s.st())) {
            memcpy(chunk, in + i, len);
        } else {
            for (size_t j = 0; j < len; ++j)
                chunk[j] &= in[i + j];
        }
        if (!AllWrite(s.image(), chunk, len, at + i))
            return false;
        i += len;
    }
    if (n > 0)
        DropCaches(s.st(), at, n, fd, device);
    return true;
}

// Checks a byte range of a device the way the MTD core and the chip driver
// do for erase and lock requests.
int CheckRange(const State &st, const Window &w, uint64_t start, uint64_t len)
{
    if (start >= w.size || len > w.size - start)
        return EINVAL;
    if (len == 0)
        return 0;
    if (start % st.erase_size != 0 || len % st.erase_size != 0)
        return EINVAL;
    return 0;
}

// half: the power goes half-way through; only the first half of the blocks
// (rounded down) are cleared.
int Erase(Session &s, int fd, int device, uint64_t start, uint64_t len, bool half = false)
{
    State &st = s.st();
    const Window &w = st.window[device];
    if (int err = CheckRange(st, w, start, len); err != 0)
        return Fail(err);
    if (len == 0)
        return 0;
    if (AnyLocked(st, w.offset + start, len))
        return Fail(EROFS);
    if (half)
        len = len / st.erase_size / 2 * st.erase_size;
    return Clear(s, fd, device, w.offset + start, len);
}

int SetLock(Session &s, int device, uint64_t start, uint64_t len, bool lock)
{
    State &st = s.st();
    const Window &w = st.window[device];
    if (int err = CheckRange(st, w, start, len); err != 0)
        return Fail(err);
    for (uint64_t b = (w.offset + start) / st.erase_size;
         b < (w.offset + start + len) / st.erase_size; ++b) {
        uint8_t bit = static_cast<uint8_t>(1u << (b % 8));
        if (lock) {
            st.locked[b / 8] |= bit;
        } else {
            st.locked[b / 8] &= static_cast<uint8_t>(~bit);
        }
    }
    return 0;
}

int IsLocked(Session &s, int device, uint64_t start, uint64_t len)
{
    State &st = s.st();
    const Window &w = st.window[device];
    if (int err = CheckRange(st, w, start, len); err != 0)
        return Fail(err);
    return AnyLocked(st, w.offset + start, len) ? 1 : 0;
}

// The half-way rewrite of the directory block holding the record at flash
// offset at, whose new content is r (see FisEntry).
int TearDirectory(Session &s, int fd, int device, uint64_t at, const simflash::FisRecord &r)
{
    const uint32_t e = s.st().erase_size;
    const uint64_t block = at / e * e;
    uint8_t *bytes = static_cast<uint8_t *>(malloc(e));
    if (bytes == nullptr)
        return Fail(ENOMEM);
    int rc = 0;
    if (!AllRead(s.image(), bytes, e, block)) {
        rc = Fail(EIO);
    } else {
        memcpy(bytes + (at - block), &r, sizeof r);
        size_t used = e;
        while (used > 0 && bytes[used - 1] == 0xFF)
            --used;
        if (Clear(s, fd, device, block, e) != 0 || !Program(s, fd, device, block, bytes, used / 2))
            rc = Fail(EIO);
    }
    free(bytes);
    return rc;
}

// The flash driver's directory-entry request: finds the directory record of
// that name (compared without regard to case, as the updater names
// partitions) and gives it the new start, size and data length. The driver
// rewrites its directory itself, past lock bits and NOR rules.
//
// half: the power goes while the driver rewrites the directory. A NOR driver
// rewrites a record in place by erasing the directory's erase block and
// programming the whole new block from its start; the power goes half-way
// through the bytes that programming changes, those up to the end of the
// block's last record (the erased rest is programmed with 0xFF, which changes
// nothing). The block is left erased and holding the first half of those
// bytes (rounded down): the later records are gone, one may be torn.
int FisEntry(Session &s, int fd, int device, const simflash::FisEntryUpdate *req, bool half = false)
{
    State &st = s.st();
    if (static_cast<uint32_t>(device) != st.dir_device)
        return Fail(EINVAL);
    char name[17];
    memcpy(name, req->name, 16);
    name[16] = '\0';
    if (name[0] == '\0')
        return Fail(EINVAL);
    uint64_t flash_end = uint64_t{st.base} + st.flash_size;
    if (req->flash_start < st.base || uint64_t{req->flash_start} + req->size > flash_end ||
        req->data_length > req->size) {
        return Fail(EINVAL);
    }
    const Window &w = st.window[device];
    for (uint32_t at = 0; at + sizeof(simflash::FisRecord) <= w.size;
         at += sizeof(simflash::FisRecord)) {
        simflash::FisRecord r;
        if (!AllRead(s.image(), &r, sizeof r, uint64_t{w.offset} + at))
            return Fail(EIO);
        if (static_cast<uint8_t>(r.name[0]) == 0xFF)
            break;
        if (strncasecmp(r.name, name, sizeof r.name) != 0)
            continue;
        r.flash_base = req->flash_start;
        r.size = req->size;
        r.data_length = req->data_length;
        if (half)
            return TearDirectory(s, fd, device, uint64_t{w.offset} + at, r);
        if (!AllWrite(s.image(), &r, sizeof r, uint64_t{w.offset} + at))
            return Fail(EIO);
        DropCaches(st, uint64_t{w.offset} + at, sizeof r, fd, device);
        return 0;
    }
    return Fail(ENOENT);
}

// The flash driver's partition request: the device now covers `size` bytes
// from flash address `start`. The loop device follows, so that seeks, the
// size seen by other programs and every later process agree.
int PartResize(Session &s, int fd, int device, const simflash::PartResize *req)
{
    State &st = s.st();
    const uint32_t e = st.erase_size;
    if (req->size == 0 || req->start < st.base || (req->start - st.base) % e != 0 ||
        req->size % e != 0 || uint64_t{req->start - st.base} + req->size > st.flash_size) {
        return Fail(EINVAL);
    }
    loop_info64 info;
    if (real().ioctl(fd, LOOP_GET_STATUS64, &info) != 0)
        return -1;
    // Reconfiguring a loop device waits for its queue to drain (milliseconds
    // per call); a partition placed where it already lies keeps its window.
    if (info.lo_offset == req->start - st.base && info.lo_sizelimit == req->size) {
        st.window[device] = Window{req->start - st.base, req->size};
        return 0;
    }
    info.lo_offset = req->start - st.base;
    info.lo_sizelimit = req->size;
    int rc = -1;
    for (int tries = 0; tries < 50; ++tries) {
        rc = real().ioctl(fd, LOOP_SET_STATUS64, &info);
        if (rc == 0 || errno != EAGAIN)
            break;
        usleep(1000);
    }
    if (rc != 0)
        return -1;
    st.window[device] = Window{req->start - st.base, req->size};
    return 0;
}

} // namespace

int EmuOpen(int device, int dirfd, const char *path, int flags, mode_t mode, bool at)
{
    Session s;
    const int accmode = flags & O_ACCMODE;
    int fd = -1;
    if (!s.flash()) {
        fd = at ? real().openat(dirfd, path, flags, mode) : real().open(path, flags, mode);
        if (fd >= 0)
            Untrack(fd);
        return fd;
    }
    int err = 0;
    if (s.Count(kKindOpen, device, &err)) {
        s.Journal("open mtd%d %s -> %s injected", device, ModeName(accmode), ErrnoName(err));
        return Fail(err);
    }
    fd = at ? real().openat(dirfd, path, flags, mode) : real().open(path, flags, mode);
    if (fd < 0) {
        s.Journal("open mtd%d %s -> %s", device, ModeName(accmode), ErrnoName(errno));
        return -1;
    }
    struct stat64 st;
    if (real().fstat64(fd, &st) != 0 || !S_ISBLK(st.st_mode)) {
        Untrack(fd); // not one of the appliance's windows: the kernel's business
        return fd;
    }
    Track(fd, device, accmode, st.st_rdev);
    s.Journal("open mtd%d %s -> 0", device, ModeName(accmode));
    return fd;
}

int EmuOpenProcMtd(int flags)
{
    Session s;
    if (!s.flash())
        return Fail(ENOENT);
    // The kernel's list of MTD devices, as the MTD tools parse it.
    char text[1024];
    size_t len =
        static_cast<size_t>(snprintf(text, sizeof text, "dev:    size   erasesize  name\n"));
    const State &st = s.st();
    for (uint32_t d = 0; d < st.device_count && len < sizeof text; ++d) {
        char name[17];
        memcpy(name, st.name[d], 16);
        name[16] = '\0';
        len += static_cast<size_t>(snprintf(text + len, sizeof text - len,
                                            "mtd%u: %8.8x %8.8x \"%s\"\n", d, st.window[d].size,
                                            st.erase_size, name));
    }
    if (len >= sizeof text)
        len = sizeof text - 1;
    const char path[] = "/run/sim/proc_mtd";
    int fd = real().open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return -1;
    bool ok = AllWrite(fd, text, len, 0);
    real().close(fd);
    if (!ok)
        return Fail(EIO);
    return real().open(path, (flags & ~(O_ACCMODE | O_CREAT | O_TRUNC)) | O_RDONLY);
}

int EmuClose(int fd, const Tracked &t)
{
    Untrack(fd);
    int rc = real().close(fd);
    int err = errno;
    Session s;
    s.Journal("close mtd%d -> %s", t.device, rc == 0 ? "0" : ErrnoName(err));
    errno = err;
    return rc;
}

ssize_t EmuRead(int fd, const Tracked &t, void *buf, size_t count, off64_t off, bool positioned)
{
    Session s;
    if (!s.flash())
        return positioned ? real().pread64(fd, buf, count, off) : real().read(fd, buf, count);
    int err = 0;
    off64_t pos = positioned ? off : Position(fd);
    if (s.Count(kKindRead, t.device, &err)) {
        s.Journal("read mtd%d %#llx %#zx -> %s injected", t.device, static_cast<long long>(pos),
                  count, ErrnoName(err));
        return Fail(err);
    }
    if (t.accmode == O_WRONLY)
        err = EBADF;
    if (err == 0 && pos < 0)
        err = positioned ? EINVAL : errno;
    if (err != 0) {
        s.Journal("read mtd%d %#llx %#zx -> %s", t.device, static_cast<long long>(pos), count,
                  ErrnoName(err));
        return Fail(err);
    }
    const Window &w = s.st().window[t.device];
    size_t n = static_cast<uint64_t>(pos) >= w.size ? 0 : count;
    if (n > w.size - static_cast<uint64_t>(pos))
        n = static_cast<size_t>(w.size - static_cast<uint64_t>(pos));
    if (n > 0 && !AllRead(s.image(), buf, n, w.offset + static_cast<uint64_t>(pos))) {
        s.Journal("read mtd%d %#llx %#zx -> EIO", t.device, static_cast<long long>(pos), count);
        return Fail(EIO);
    }
    bool flipped = false;
    const Conf &c = s.conf();
    for (int i = 0; i < c.nflip; ++i) {
        const FlipRule &r = c.flip[i];
        if (r.device != t.device || r.offset < static_cast<uint64_t>(pos) ||
            r.offset >= static_cast<uint64_t>(pos) + n) {
            continue;
        }
        if (++s.st().flip_reads[i] == r.nth) {
            static_cast<uint8_t *>(buf)[r.offset - pos] ^= r.mask;
            flipped = true;
        }
    }
    if (!positioned)
        real().lseek64(fd, pos + static_cast<off64_t>(n), SEEK_SET);
    s.Journal("read mtd%d %#llx %#zx -> %#zx%s", t.device, static_cast<long long>(pos), count, n,
              flipped ? " flipped" : "");
    return static_cast<ssize_t>(n);
}

ssize_t EmuWrite(int fd, const Tracked &t, const void *buf, size_t count, off64_t off,
                 bool positioned)
{
    Session s;
    if (!s.flash())
        return positioned ? real().pwrite64(fd, buf, count, off) : real().write(fd, buf, count);
    int err = 0;
    off64_t pos = positioned ? off : Position(fd);
    auto done = [&](const char *result, bool injected) {
        s.Journal("write mtd%d %#llx %#zx -> %s%s", t.device, static_cast<long long>(pos), count,
                  result, Injected(injected));
    };
    const bool injected = s.Count(kKindWrite, t.device, &err);
    const bool half = injected && s.TakeHalfCut();
    if (injected && !half) {
        done(ErrnoName(err), true);
        return Fail(err);
    }
    State &st = s.st();
    const Window &w = st.window[t.device];
    int refused = 0;
    if (t.accmode == O_RDONLY) {
        refused = EBADF;
    } else if (pos < 0) {
        refused = positioned ? EINVAL : errno;
    } else if (static_cast<uint64_t>(pos) >= w.size) {
        refused = ENOSPC;
    }
    size_t n = count;
    if (refused == 0 && n > w.size - static_cast<uint64_t>(pos)) {
        n = static_cast<size_t>(w.size - static_cast<uint64_t>(pos));
    }
    const uint64_t at = w.offset + static_cast<uint64_t>(pos);
    if (refused == 0 && AnyLocked(st, at, n))
        refused = EROFS;
    const uint8_t *in = static_cast<const uint8_t *>(buf);
    if (half) {
        // The power goes half-way through: the first half of the bytes are programmed.
        if (refused == 0)
            Program(s, fd, t.device, at, in, n / 2);
        done(ErrnoName(err), true);
        return Fail(err);
    }
    if (refused != 0) {
        done(ErrnoName(refused), false);
        return Fail(refused);
    }
    if (!Program(s, fd, t.device, at, in, n)) {
        done("EIO", false);
        return Fail(EIO);
    }
    if (!positioned)
        real().lseek64(fd, pos + static_cast<off64_t>(n), SEEK_SET);
    char result[32];
    snprintf(result, sizeof result, "%#zx", n);
    done(result, false);
    return static_cast<ssize_t>(n);
}

off64_t EmuSeek(int fd, const Tracked &t, off64_t off, int whence)
{
    off64_t out = real().lseek64(fd, off, whence);
    int err = errno;
    Session s;
    static const char *const kWhence[] = {"SET", "CUR", "END"};
    char w[16];
    if (whence >= 0 && whence <= 2) {
        snprintf(w, sizeof w, "%s", kWhence[whence]);
    } else {
        snprintf(w, sizeof w, "%d", whence);
    }
    if (out < 0) {
        s.Journal("seek mtd%d %#llx %s -> %s", t.device, static_cast<long long>(off), w,
                  ErrnoName(err));
    } else {
        s.Journal("seek mtd%d %#llx %s -> %#llx", t.device, static_cast<long long>(off), w,
                  static_cast<long long>(out));
    }
    errno = err;
    return out;
}

namespace {

// The journal's text of a request's argument.
void EraseArgs(unsigned long request, const void *arg, char *out, size_t len)
{
    uint64_t start = 0, length = 0;
    if (arg != nullptr && request == MEMERASE64) {
        const erase_info_user64 *e = static_cast<const erase_info_user64 *>(arg);
        start = e->start;
        length = e->length;
    } else if (arg != nullptr) {
        const erase_info_user *e = static_cast<const erase_info_user *>(arg);
        start = e->start;
        length = e->length;
    }
    snprintf(out, len, " %#llx %#llx", static_cast<unsigned long long>(start),
             static_cast<unsigned long long>(length));
}

void FisArgs(unsigned long, const void *arg, char *out, size_t len)
{
    if (arg == nullptr)
        return;
    const simflash::FisEntryUpdate *u = static_cast<const simflash::FisEntryUpdate *>(arg);
    snprintf(out, len, " \"%.16s\" %#x %#x %#x", u->name, u->flash_start, u->size, u->data_length);
}

void PartArgs(unsigned long, const void *arg, char *out, size_t len)
{
    if (arg == nullptr)
        return;
    const simflash::PartResize *p = static_cast<const simflash::PartResize *>(arg);
    snprintf(out, len, " %#x %#x", p->start, p->size);
}

void OffsetArgs(unsigned long, const void *arg, char *out, size_t len)
{
    if (arg == nullptr)
        return;
    snprintf(out, len, " %#llx", static_cast<long long>(*static_cast<const int64_t *>(arg)));
}

// What a request does, with a non-null argument, once it is allowed.
using Run = int (*)(Session &s, int fd, int device, unsigned long request, void *arg);

int RunGetInfo(Session &s, int, int d, unsigned long, void *arg)
{
    return GetInfo(s, d, arg);
}

int EraseRequest(Session &s, int fd, int d, unsigned long request, const void *arg, bool half)
{
    if (request == MEMERASE64) {
        const erase_info_user64 *e = static_cast<const erase_info_user64 *>(arg);
        return Erase(s, fd, d, e->start, e->length, half);
    }
    const erase_info_user *e = static_cast<const erase_info_user *>(arg);
    return Erase(s, fd, d, e->start, e->length, half);
}

int RunErase(Session &s, int fd, int d, unsigned long request, void *arg)
{
    return EraseRequest(s, fd, d, request, arg, false);
}

int RunLock(Session &s, int, int d, unsigned long request, void *arg)
{
    const erase_info_user *e = static_cast<const erase_info_user *>(arg);
    if (request == MEMISLOCKED)
        return IsLocked(s, d, e->start, e->length);
    return SetLock(s, d, e->start, e->length, request == MEMLOCK);
}

int RunBadBlock(Session &s, int, int d, unsigned long, void *arg)
{
    // NOR flash has no bad blocks: every offset inside the device is good.
    int64_t offs = *static_cast<const int64_t *>(arg);
    return offs < 0 || static_cast<uint64_t>(offs) >= s.st().window[d].size ? Fail(EINVAL) : 0;
}

int RunFis(Session &s, int fd, int d, unsigned long, void *arg)
{
    return FisEntry(s, fd, d, static_cast<const simflash::FisEntryUpdate *>(arg));
}

int RunPart(Session &s, int fd, int d, unsigned long, void *arg)
{
    return PartResize(s, fd, d, static_cast<const simflash::PartResize *>(arg));
}

// A power cut half-way through a request: what reaches the flash.
int HalfErase(Session &s, int fd, int d, unsigned long request, void *arg)
{
    return EraseRequest(s, fd, d, request, arg, true);
}

int HalfFis(Session &s, int fd, int d, unsigned long, void *arg)
{
    return FisEntry(s, fd, d, static_cast<const simflash::FisEntryUpdate *>(arg), true);
}

// The MTD requests the layer answers: its name in the journal, the kind of
// call counted for fault injection (-1: none), whether it needs write
// access, the journal text of its argument, what it does, and what of it
// reaches the flash when the power goes half-way through (nullptr: nothing;
// the partition request only changes the driver's table in memory).
struct Request {
    unsigned long request;
    const char *name;
    int kind;
    bool dangerous;
    void (*args)(unsigned long request, const void *arg, char *out, size_t len);
    Run run;
    Run half;
};

const Request kRequests[] = {
    {MEMGETINFO, simflash::kKindNames[kKindGetInfo], kKindGetInfo, false, nullptr, RunGetInfo,
     nullptr},
    {MEMERASE, simflash::kKindNames[kKindErase], kKindErase, true, EraseArgs, RunErase, HalfErase},
    {MEMERASE64, simflash::kKindNames[kKindErase], kKindErase, true, EraseArgs, RunErase,
     HalfErase},
    {MEMLOCK, simflash::kKindNames[kKindLock], kKindLock, true, EraseArgs, RunLock, nullptr},
    {MEMUNLOCK, simflash::kKindNames[kKindUnlock], kKindUnlock, true, EraseArgs, RunLock, nullptr},
    {MEMISLOCKED, "islocked", -1, false, EraseArgs, RunLock, nullptr},
    {MEMGETBADBLOCK, "getbadblock", -1, false, OffsetArgs, RunBadBlock, nullptr},
    {simflash::kReqFisEntry, simflash::kKindNames[kKindFis], kKindFis, true, FisArgs, RunFis,
     HalfFis},
    {simflash::kReqPartResize, simflash::kKindNames[kKindPart], kKindPart, true, PartArgs, RunPart,
     nullptr},
};

} // namespace

int EmuIoctl(int fd, const Tracked &t, unsigned long request, void *arg)
{
    Session s;
    if (!s.flash())
        return real().ioctl(fd, request, arg);
    const int d = t.device;
    // Two requests of the MTD tools with a fixed answer, neither counted nor
    // faulted.
    if (request == MEMGETREGIONCOUNT) {
        // One uniform erase region: the kernel reports no regions.
        if (arg == nullptr)
            return Fail(EFAULT);
        *static_cast<int *>(arg) = 0;
        s.Journal("getregioncount mtd%d -> 0", d);
        return 0;
    }
    if (request == ECCGETLAYOUT) {
        // NOR flash has no out-of-band area.
        s.Journal("ecclayout mtd%d -> EOPNOTSUPP", d);
        return Fail(EOPNOTSUPP);
    }
    const Request *r = nullptr;
    for (const Request &each : kRequests) {
        if (each.request == request)
            r = &each;
    }
    if (r == nullptr) {
        if (IsFixedLayoutRequest(request))
            return FixedLayoutIoctl(s, fd, t, request, arg);
        s.Journal("ioctl mtd%d %#lx -> ENOTTY", d, request);
        return Fail(ENOTTY);
    }
    char args[96] = "";
    if (r->args != nullptr)
        r->args(request, arg, args, sizeof args);
    int err = 0;
    if (r->kind >= 0 && s.Count(r->kind, d, &err)) {
        if (r->half != nullptr && s.TakeHalfCut() && arg != nullptr &&
            !(r->dangerous && t.accmode == O_RDONLY)) {
            r->half(s, fd, d, request, arg);
        }
        s.Journal("%s mtd%d%s -> %s injected", r->name, d, args, ErrnoName(err));
        return Fail(err);
    }
    int rc = -1;
    if (r->dangerous && t.accmode == O_RDONLY) {
        rc = Fail(EPERM);
    } else if (arg == nullptr) {
        rc = Fail(EFAULT);
    } else {
        rc = r->run(s, fd, d, request, arg);
    }
    err = errno;
    if (rc < 0) {
        s.Journal("%s mtd%d%s -> %s", r->name, d, args, ErrnoName(err));
    } else {
        s.Journal("%s mtd%d%s -> %d", r->name, d, args, rc);
    }
    errno = err;
    return rc;
}

long EmuSys405(long arg)
{
    Session s;
    if (!s.ok())
        return Fail(ENOSYS);
    int err = 0;
    if (s.Count(kKindSys405, -1, &err)) {
        s.Journal("sys405 - %#lx -> %s injected", arg, ErrnoName(err));
        return Fail(err);
    }
    const Conf &c = s.conf();
    if (c.sys_result < 0) {
        s.Journal("sys405 - %#lx -> %s", arg, ErrnoName(c.sys_errno));
        return Fail(c.sys_errno);
    }
    s.Journal("sys405 - %#lx -> %ld", arg, c.sys_result);
    return c.sys_result;
}

void FakeCharDevice(int device, struct stat64 *st)
{
    st->st_mode = S_IFCHR | (st->st_mode & 07777);
    st->st_rdev = makedev(90, 2 * device);
    st->st_size = 0;
    st->st_blocks = 0;
}

void FakeCharDevice(int device, struct stat *st)
{
    st->st_mode = S_IFCHR | (st->st_mode & 07777);
    st->st_rdev = makedev(90, 2 * device);
    st->st_size = 0;
    st->st_blocks = 0;
}

} // namespace simdev
