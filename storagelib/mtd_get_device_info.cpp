/*
 * Fills a caller's buffer with the kernel's mtd_info_user for a device that is opened read-only.
 */
#include <cerrno>
#include <cstring>
#include <sys/ioctl.h>
#include <syslog.h>
// <mtd/mtd-user.h> uses the ioctl macros without including them.
#include <mtd/mtd-user.h>

#include "mtd_device.h"
#include "vorn/mtd.h"
#include "holkc/log.h"

// Ties the header's 32-byte VORN_MTD_INFO_SIZE to the kernel record, so the len check and the copy
// agree.
static_assert(sizeof(mtd_info_user) == VORN_MTD_INFO_SIZE);
static_assert(MEMGETINFO == 0x80204d01);

int VORNMTDGetDeviceInfo(const char *dev, void *buf, unsigned len)
{
    if (dev == nullptr || buf == nullptr || len < sizeof(mtd_info_user)) {
        HOLKC_LOG_FN(LOG_ERR, "parameter error");
        return -1;
    }
    // Cleared before the open, so on any later failure the caller sees zeros. On success the bytes
    // past 32 stay 0; len 64 leaves bytes 32 to 63 zero.
    std::memset(buf, 0, len);
    vorn_mtd::Device mtd(dev, O_RDONLY);
    if (!mtd.ok()) {
        HOLKC_LOG_FN(LOG_ERR, "fail to open mtd device, errno = %d", errno);
        return -1;
    }
    mtd_info_user info{};
    if (ioctl(mtd.fd(), MEMGETINFO, &info) != 0) {
        HOLKC_LOG_FN(LOG_ERR, "fail to get mtd size, errno = %d", errno);
        return -1;
    }
    std::memcpy(buf, &info, sizeof info);
    return 0;
}
