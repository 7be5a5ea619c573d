#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <syslog.h>

#include "holkc/proc.h"
#include "mtd_device.h"
#include "vorn/mtd.h"

namespace {
constexpr int kRecord = sizeof(FIS_DIR_ENTRY);
}

int VORNMTDGetPartitionInfo(const char *dev, void *buf, int bufSize, int *pBytes)
{
    if (dev == nullptr || pBytes == nullptr || (buf != nullptr && bufSize <= 0) ||
        (buf == nullptr && bufSize != 0)) {
        syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    vorn_mtd::Device mtd(dev, O_RDONLY);
    if (!mtd.ok()) {
        syslog(LOG_ERR, "%s(%d): fail to open mtd device, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    auto *out = static_cast<unsigned char *>(buf);
    int count = 0;
    for (;;) {
        FIS_DIR_ENTRY record;
        std::memset(&record, 0, sizeof record);
        if (HOLKCProcRead(mtd.fd(), &record, sizeof record) != static_cast<ssize_t>(sizeof record)) {
            syslog(LOG_ERR, "%s(%d): failed to read from %s(errno = %d)", __func__, __LINE__, dev,
                   errno);
            return -1;
        }
        if (static_cast<unsigned char>(record.name[0]) == 0xFF) {
            *pBytes = count * kRecord;
            return count;
        }
        // *pBytes is an int: a directory that large is not one (nor fits any buffer).
        if (static_cast<int64_t>(count + 1) * kRecord > INT_MAX) {
            syslog(LOG_ERR, "%s(%d): not enough memory", __func__, __LINE__);
            return -1;
        }
        count++;
        if (out != nullptr) {
            if (bufSize < count * kRecord) {
                syslog(LOG_ERR, "%s(%d): not enough memory", __func__, __LINE__);
                return -1;
            }
            std::memcpy(out + (count - 1) * sizeof record, &record, sizeof record);
        }
    }
}
