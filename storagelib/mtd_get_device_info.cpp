#include <cerrno>
#include <cstring>
#include <sys/ioctl.h>
#include <syslog.h>
// <mtd/mtd-user.h> uses the ioctl macros without including them.
#include <mtd/mtd-user.h>

#include "mtd_device.h"
#include "vorn/mtd.h"

static_assert(sizeof(mtd_info_user) == VORN_MTD_INFO_SIZE);
static_assert(MEMGETINFO == 0x80204d01);

int VORNMTDGetDeviceInfo(const char *dev, void *buf, unsigned len)
{
    if (dev == nullptr || buf == nullptr || len < sizeof(mtd_info_user)) {
        syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    std::memset(buf, 0, len);
    vorn_mtd::Device mtd(dev, O_RDONLY);
    if (!mtd.ok()) {
        syslog(LOG_ERR, "%s(%d): fail to open mtd device, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    mtd_info_user info{};
    if (ioctl(mtd.fd(), MEMGETINFO, &info) != 0) {
        syslog(LOG_ERR, "%s(%d): fail to get mtd size, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    std::memcpy(buf, &info, sizeof info);
    return 0;
}
