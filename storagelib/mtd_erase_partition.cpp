#include <cerrno>
#include <sys/ioctl.h>
#include <syslog.h>
// <mtd/mtd-user.h> uses the ioctl macros without including them.
#include <mtd/mtd-user.h>

#include "mtd_device.h"
#include "vorn/mtd.h"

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

} // namespace

int VORNMTDErasePartition(const char *dev)
{
    if (dev == nullptr) {
        syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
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
        syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    vorn_mtd::Device mtd(dev, O_RDWR);
    uint32_t size = 0;
    if (!vorn_mtd::OpenedWithSize(mtd, __func__, __LINE__, dev, &size))
        return -1;
    // Compared without forming start + length, which could wrap.
    if (length > size || start >= size || length > size - start) {
        syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    // Erase-block alignment is the callers' business; the driver refuses
    // anything else.
    return Erase(mtd, dev, start, length);
}
