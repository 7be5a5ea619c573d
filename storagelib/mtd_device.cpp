/*
 * Carries the open checks shared by the flash operations. Opened logs a failed open with errno and
 * the caller's name and line. OpenedWithSize also asks MEMGETINFO for the device's total size,
 * which the lock and erase operations use as their whole-device range.
 */
#include <cerrno>
#include <sys/ioctl.h>
#include <syslog.h>
// <mtd/mtd-user.h> uses the ioctl macros without including them.
#include <mtd/mtd-user.h>

#include "mtd_device.h"

namespace vorn_mtd {

bool Opened(const Device &mtd, const char *caller, int line, const char *dev)
{
    if (mtd.ok())
        return true;
    syslog(LOG_ERR, "%s(%d): fail to open mtd device %s, errno = %d", caller, line, dev, errno);
    return false;
}

bool OpenedWithSize(const Device &mtd, const char *caller, int line, const char *dev,
                    uint32_t *size)
{
    if (!Opened(mtd, caller, line, dev))
        return false;
    // Zeroed so that no stack bytes reach the driver.
    mtd_info_user info{};
    if (ioctl(mtd.fd(), MEMGETINFO, &info) != 0) {
        syslog(LOG_ERR, "%s(%d): Could not get MTD device info for %s, errno = %d", caller, line,
               dev, errno);
        return false;
    }
    *size = info.size;
    return true;
}

} // namespace vorn_mtd
