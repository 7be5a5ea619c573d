/*
 * Locks or unlocks an MTD device's whole range, from offset 0 up to the size that MEMGETINFO
 * reports.
 */
#include <cerrno>
#include <sys/ioctl.h>
#include <syslog.h>
// <mtd/mtd-user.h> uses the ioctl macros without including them.
#include <mtd/mtd-user.h>

#include "mtd_device.h"
#include "vorn/mtd.h"
#include "holkc/log.h"

static_assert(MEMLOCK == 0x40084d05);
static_assert(MEMUNLOCK == 0x40084d06);

int VORNMTDILock(const char *dev, int lock)
{
    if (dev == nullptr) {
        HOLKC_LOG_FN(LOG_ERR, "parameter error");
        return -1;
    }
    vorn_mtd::Device mtd(dev, O_RDWR);
    uint32_t size = 0;
    if (!vorn_mtd::OpenedWithSize(mtd, __func__, __LINE__, dev, &size))
        return -1;
    // The range always covers the full device; there is no partial form.
    erase_info_user range{0, size};
    // Only lock == 1 locks; 0, 2 or -1 all unlock, and VORNMTDUnlock relies on this by passing 0.
    if (ioctl(mtd.fd(), lock == 1 ? MEMLOCK : MEMUNLOCK, &range) != 0) {
        syslog(LOG_ERR, "Could not lock/unlock MTD device: %s, errno = %d\n", dev, errno);
        return -1;
    }
    return 0;
}

int VORNMTDUnlock(const char *dev)
{
    return VORNMTDILock(dev, 0);
}
