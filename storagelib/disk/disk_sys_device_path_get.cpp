/*
 * Writes the system partition's device path into a caller's buffer: the RAID array when the
 * configuration supports RAID, else the first disk's first partition.
 */
#include <cstdio>
#include <syslog.h>

#include "holkc/conf.h"
#include "vorn/disk.h"
#include "holkc/log.h"

int VORNDiskSysDevicePathGet(char *szDevPath, int size)
{
    const bool raid = HOLKCConfSupportRaid() != 0;
    // A negative size would reach snprintf as a huge unsigned one.
    if (szDevPath == nullptr || size <= 0) {
        HOLKC_LOG(LOG_ERR, "out put szDevPath can not be NULL and path length can't be zero");
        return -1;
    }
    if (raid) {
        snprintf(szDevPath, static_cast<size_t>(size), "%s", "/dev/md0");
    } else {
        // Builds "/dev/sda1", cut to size - 1 bytes; a size of 5 leaves "/dev".
        snprintf(szDevPath, static_cast<size_t>(size), "%s/%sa1", "/dev", "sd");
    }
    return 0;
}
