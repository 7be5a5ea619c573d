#include <cerrno>
#include <sys/ioctl.h>
#include <syslog.h>
// <mtd/mtd-user.h> uses the ioctl macros without including them.
#include <mtd/mtd-user.h>

#include "mtd_device.h"
#include "vorn/mtd.h"
#include "holkc/log.h"

static_assert(MEMERASE == 0x40084d02);

namespace {

int Erase(const vorn_mtd::Device &mtd, const char *dev, uint32_t start, uint32_t length)
{
    erase_info_user range{start, length};
    if (ioctl(mtd.fd(), MEMERASE, &range) != 0) {
        syslog(LOG_ERR, "Could not erase MTD device: %s, errno = %d\n", dev, errno);
        return -1;
    }
    return 0;
}

// The range check and erase of VORNMTDErasePartitionRange, on an open device
// of the given size.
int EraseRangeOf(const vorn_mtd::Device &mtd, const char *dev, uint32_t size, unsigned start,
                 unsigned length)
{
    // Compared without forming start + length, which could wrap.
    if (length == 0 || length > size || start >= size || length > size - start) {
        HOLKC_LOG_FN_AS(LOG_ERR, "VORNMTDErasePartitionRange", "parameter error");
        return -1;
    }
    // Erase-block alignment is the callers' business; the driver refuses
    // anything else.
    return Erase(mtd, dev, start, length);
}

} // namespace

int VORNMTDErasePartition(const char *dev)
{
    if (dev == nullptr) {
        HOLKC_LOG_FN(LOG_ERR, "parameter error");
        return -1;
    }
    vorn_mtd::Device mtd(dev, O_RDWR);
    uint32_t size = 0;
    if (!vorn_mtd::OpenedWithSize(mtd, __func__, __LINE__, dev, &size))
        return -1;
    return Erase(mtd, dev, 0, size);
}

int VORNMTDErasePartitionRange(const char *dev, unsigned start, unsigned length)
{
    if (dev == nullptr || length == 0) {
        HOLKC_LOG_FN(LOG_ERR, "parameter error");
        return -1;
    }
    vorn_mtd::Device mtd(dev, O_RDWR);
    uint32_t size = 0;
    if (!vorn_mtd::OpenedWithSize(mtd, __func__, __LINE__, dev, &size))
        return -1;
    return EraseRangeOf(mtd, dev, size, start, length);
}

int VORNMTDEraseRanges(const char *dev, const VORN_MTD_RANGE *ranges, int count,
                       void (*after)(const VORN_MTD_RANGE *range, int rc, void *ctx), void *ctx)
{
    if (dev == nullptr || count < 0 || (count > 0 && ranges == nullptr)) {
        HOLKC_LOG_FN(LOG_ERR, "parameter error");
        return -1;
    }
    // One open and one geometry read for the whole series: a partition of
    // 16 MiB is 32 ranges.
    vorn_mtd::Device mtd(dev, O_RDWR);
    uint32_t size = 0;
    const bool opened =
        vorn_mtd::OpenedWithSize(mtd, "VORNMTDErasePartitionRange", __LINE__, dev, &size);
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        int rc = opened ? EraseRangeOf(mtd, dev, size, ranges[i].start, ranges[i].length) : -1;
        if (rc != 0)
            ++failed;
        if (after != nullptr)
            after(&ranges[i], rc, ctx);
    }
    return failed;
}
