// The fixed-layout flash driver's requests on /dev/mtd0:
//
//   format     0x40044d18  the number of usable erase blocks as the argument
//                          value: erases them all (0xFF) and remembers the
//                          number; the partitions keep their windows until
//                          the next partition request.
//   partition  0x40044d19  eight u32 block counts: /dev/mtd0..7 become
//                          windows of those many blocks, one after the other
//                          from offset 0; the flash keeps its bytes.
//   layout     0x80044d1a  fills eight pairs of u32: each partition's size
//                          and data length in bytes. The data length is the
//                          extent of the programmed bytes: up to and
//                          including the last byte that is not 0xFF.
//
// Each needs /dev/mtd0 (EINVAL on another device); format and partition need
// a writable descriptor (EPERM), partition and layout an argument (EFAULT);
// a format of 0 blocks or of more than the flash holds, and a partition with
// a count of 0 or more blocks than the last format left usable, are EINVAL.
// A flash without this driver answers ENOTTY.
#undef _FILE_OFFSET_BITS // see simdev.h

#include "fixed_layout.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace simdev {
namespace {

using simflash::kFixedPartitions;
using simflash::Window;

int Fail(int err)
{
    errno = err;
    return -1;
}

bool Fill(int image, uint64_t at, uint64_t len)
{
    static char ones[65536];
    memset(ones, 0xFF, sizeof ones);
    while (len > 0) {
        size_t n = len < sizeof ones ? static_cast<size_t>(len) : sizeof ones;
        ssize_t put = real().pwrite64(image, ones, n, static_cast<off64_t>(at));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        at += static_cast<uint64_t>(put);
        len -= static_cast<uint64_t>(put);
    }
    return true;
}

// Offset just past the last byte of [at, at+len) that is not 0xFF, relative
// to `at`; 0 when the range is erased. -1 when the image cannot be read.
int64_t DataExtent(int image, uint64_t at, uint64_t len)
{
    static uint8_t buf[65536];
    uint64_t end = len;
    while (end > 0) {
        size_t n = end < sizeof buf ? static_cast<size_t>(end) : sizeof buf;
        uint64_t from = end - n;
        size_t got = 0;
        while (got < n) {
            ssize_t r =
                real().pread64(image, buf + got, n - got, static_cast<off64_t>(at + from + got));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return -1;
            got += static_cast<size_t>(r);
        }
        for (size_t i = n; i > 0; --i) {
            if (buf[i - 1] != 0xFF)
                return static_cast<int64_t>(from + i);
        }
        end = from;
    }
    return 0;
}

// Loop devices keep page caches of their own: after a change, readers that
// bypass the layer must not see what they cached before.
void DropAllCaches(const State &st)
{
    for (uint32_t d = 0; d < st.device_count; ++d) {
        char path[24];
        snprintf(path, sizeof path, "/dev/mtd%u", d);
        int fd = real().open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        posix_fadvise64(fd, 0, 0, POSIX_FADV_DONTNEED);
        real().close(fd);
    }
}

// Points the loop device of /dev/mtd<d> at a new window of the image.
bool Rewindow(int d, const Window &w)
{
    char path[24];
    snprintf(path, sizeof path, "/dev/mtd%d", d);
    int fd = real().open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    loop_info64 info;
    int rc = real().ioctl(fd, LOOP_GET_STATUS64, &info);
    if (rc == 0) {
        info.lo_offset = w.offset;
        info.lo_sizelimit = w.size;
        for (int tries = 0; tries < 50; ++tries) {
            rc = real().ioctl(fd, LOOP_SET_STATUS64, &info);
            if (rc == 0 || errno != EAGAIN)
                break;
            usleep(1000);
        }
    }
    int err = errno;
    real().close(fd);
    errno = err;
    return rc == 0;
}

int Format(Session &s, uint32_t blocks)
{
    State &st = s.st();
    if (blocks == 0 || blocks > st.flash_size / st.erase_size)
        return Fail(EINVAL);
    if (!Fill(s.image(), 0, uint64_t{blocks} * st.erase_size))
        return Fail(EIO);
    st.fixed_blocks = blocks;
    DropAllCaches(st);
    return 0;
}

int Partition(Session &s, const uint32_t *counts)
{
    State &st = s.st();
    uint64_t total = 0;
    for (int d = 0; d < kFixedPartitions; ++d) {
        if (counts[d] == 0)
            return Fail(EINVAL);
        total += counts[d];
    }
    if (total > st.fixed_blocks || st.device_count != static_cast<uint32_t>(kFixedPartitions))
        return Fail(EINVAL);
    uint32_t at = 0;
    for (int d = 0; d < kFixedPartitions; ++d) {
        Window w{at, counts[d] * st.erase_size};
        if (!Rewindow(d, w))
            return Fail(EIO);
        st.window[d] = w;
        at += w.size;
    }
    DropAllCaches(st);
    return 0;
}

int Layout(Session &s, uint32_t *out)
{
    const State &st = s.st();
    for (int d = 0; d < kFixedPartitions; ++d) {
        const Window &w = st.window[d];
        int64_t extent = DataExtent(s.image(), w.offset, w.size);
        if (extent < 0)
            return Fail(EIO);
        out[2 * d] = w.size;
        out[2 * d + 1] = static_cast<uint32_t>(extent);
    }
    return 0;
}

} // namespace

bool IsFixedLayoutRequest(unsigned long request)
{
    return request == simflash::kReqFixedFormat || request == simflash::kReqFixedPartition ||
           request == simflash::kReqFixedLayout;
}

int FixedLayoutIoctl(Session &s, int fd, const Tracked &t, unsigned long request, void *arg)
{
    (void)fd;
    const int d = t.device;
    if (s.st().fixed_blocks == 0) {
        s.Journal("ioctl mtd%d %#lx -> ENOTTY", d, request);
        return Fail(ENOTTY);
    }
    int kind = simflash::kKindLayout;
    char args[128] = "";
    if (request == simflash::kReqFixedFormat) {
        kind = simflash::kKindFormat;
        snprintf(args, sizeof args, " %#x",
                 static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg)));
    } else if (request == simflash::kReqFixedPartition) {
        kind = simflash::kKindRepart;
        if (arg != nullptr) {
            const uint32_t *c = static_cast<const uint32_t *>(arg);
            size_t len = 0;
            for (int i = 0; i < kFixedPartitions && len < sizeof args; ++i)
                len += static_cast<size_t>(snprintf(args + len, sizeof args - len, " %#x", c[i]));
        }
    }
    const char *name = simflash::kKindNames[kind];
    int err = 0;
    if (s.Count(kind, d, &err)) {
        s.Journal("%s mtd%d%s -> %s injected", name, d, args, ErrnoName(err));
        return Fail(err);
    }
    uint32_t pairs[2 * kFixedPartitions] = {};
    int rc = -1;
    if (d != 0) {
        rc = Fail(EINVAL);
    } else if (kind != simflash::kKindLayout && t.accmode == O_RDONLY) {
        rc = Fail(EPERM);
    } else if (kind == simflash::kKindFormat) {
        rc = Format(s, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg)));
    } else if (arg == nullptr) {
        rc = Fail(EFAULT);
    } else if (kind == simflash::kKindRepart) {
        rc = Partition(s, static_cast<const uint32_t *>(arg));
    } else {
        rc = Layout(s, pairs);
        if (rc == 0)
            memcpy(arg, pairs, sizeof pairs);
    }
    err = errno;
    if (rc < 0) {
        s.Journal("%s mtd%d%s -> %s", name, d, args, ErrnoName(err));
    } else if (kind == simflash::kKindLayout) {
        // The answer, as size/datalen per partition.
        char answer[256];
        size_t len = 0;
        for (int i = 0; i < kFixedPartitions && len < sizeof answer; ++i)
            len += static_cast<size_t>(snprintf(answer + len, sizeof answer - len, " %#x/%#x",
                                                pairs[2 * i], pairs[2 * i + 1]));
        s.Journal("%s mtd%d -> 0%s", name, d, answer);
    } else {
        s.Journal("%s mtd%d%s -> 0", name, d, args);
    }
    errno = err;
    return rc;
}

} // namespace simdev
