/*
 * Passes one directory-entry update to the flash driver through its 'M' 23 write request, issued
 * on the directory device.
 */
#include <cerrno>
#include <sys/ioctl.h>
#include <syslog.h>

#include "mtd_device.h"
#include "vorn/mtd.h"
#include "holkc/log.h"

// Checks that the constant encodes this struct's 28-byte size and request number 23.
static_assert(VORN_MTD_REQ_FIS_ENTRY == _IOW('M', 23, FIS_ENTRY_UPDATE));

int VORNMTDModifyFISEntry(const char *dev, const FIS_ENTRY_UPDATE *entry)
{
    if (dev == nullptr || entry == nullptr) {
        HOLKC_LOG_FN(LOG_ERR, "parameter error");
        return -1;
    }
    // The driver reads the name as a string: its last byte is always the end.
    FIS_ENTRY_UPDATE request = *entry;
    // Only the local copy is changed; the caller's entry keeps its bytes.
    request.name[sizeof request.name - 1] = '\0';
    vorn_mtd::Device mtd(dev, O_RDWR);
    if (!vorn_mtd::Opened(mtd, __func__, __LINE__, dev))
        return -1;
    // On failure only errno is logged; the directory is whatever the driver left.
    if (ioctl(mtd.fd(), VORN_MTD_REQ_FIS_ENTRY, &request) != 0) {
        HOLKC_LOG_NAMED(LOG_ERR, "Failed to set the mtd info of %s by ioctl, errno = %d\n", dev,
                        errno);
        return -1;
    }
    return 0;
}
