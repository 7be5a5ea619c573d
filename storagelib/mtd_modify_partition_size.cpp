/*
 * Asks the flash driver, through its 'M' 22 write request, to place the partition of the device it
 * is issued on at flash address start with size bytes.
 */
#include <cerrno>
#include <sys/ioctl.h>
#include <syslog.h>

#include "mtd_device.h"
#include "vorn/mtd.h"
#include "holkc/log.h"

// Checks that the constant encodes the 8-byte MTD_PART_RESIZE and request number 22.
static_assert(VORN_MTD_REQ_PART_RESIZE == _IOW('M', 22, MTD_PART_RESIZE));

int VORNMTDModifyPartitionSize(const char *dev, unsigned start, unsigned size)
{
    if (dev == nullptr) {
        HOLKC_LOG_FN(LOG_ERR, "parameter error");
        return -1;
    }
    vorn_mtd::Device mtd(dev, O_RDWR);
    if (!vorn_mtd::Opened(mtd, __func__, __LINE__, dev))
        return -1;
    // start and size go out as given; nothing here checks them against the device's current
    // geometry.
    MTD_PART_RESIZE request{start, size};
    if (ioctl(mtd.fd(), VORN_MTD_REQ_PART_RESIZE, &request) != 0) {
        syslog(LOG_ERR, "Failed to set the mtd info of %s by ioctl, errno = %d\n", dev, errno);
        return -1;
    }
    return 0;
}
