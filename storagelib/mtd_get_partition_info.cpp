/*
 * Walks the flash image directory one record at a time from offset 0 of the device, counting
 * records up to the 0xFF end marker. In copy mode it also packs them into the caller's buffer.
 */
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <syslog.h>

#include "holkc/proc.h"
#include "mtd_device.h"
#include "vorn/mtd.h"
#include "holkc/log.h"

namespace {
constexpr int kRecord = sizeof(FIS_DIR_ENTRY);
}

int VORNMTDGetPartitionInfo(const char *dev, void *buf, int bufSize, int *pBytes)
{
    // Only two forms pass: null buf with bufSize 0 (count only), or buf with a positive bufSize;
    // any mix is refused.
    if (dev == nullptr || pBytes == nullptr || (buf != nullptr && bufSize <= 0) ||
        (buf == nullptr && bufSize != 0)) {
        HOLKC_LOG_FN(LOG_ERR, "parameter error");
        return -1;
    }
    vorn_mtd::Device mtd(dev, O_RDONLY);
    if (!mtd.ok()) {
        HOLKC_LOG_FN(LOG_ERR, "fail to open mtd device, errno = %d", errno);
        return -1;
    }
    auto *out = static_cast<unsigned char *>(buf);
    int count = 0;
    for (;;) {
        FIS_DIR_ENTRY record;
        std::memset(&record, 0, sizeof record);
        // A short read, including the device ending before the marker, fails the call and leaves
        // *pBytes untouched.
        if (HOLKCProcRead(mtd.fd(), &record, sizeof record) !=
            static_cast<ssize_t>(sizeof record)) {
            HOLKC_LOG_FN(LOG_ERR, "failed to read from %s(errno = %d)", dev, errno);
            return -1;
        }
        // The marker record is neither counted nor copied: three records and then the marker give
        // 3 and *pBytes 768.
        if (static_cast<unsigned char>(record.name[0]) == 0xFF) {
            *pBytes = count * kRecord;
            return count;
        }
        // *pBytes is an int: a directory that large is not one (nor fits any buffer).
        if (static_cast<int64_t>(count + 1) * kRecord > INT_MAX) {
            HOLKC_LOG_FN(LOG_ERR, "not enough memory");
            return -1;
        }
        count++;
        if (out != nullptr) {
            // Checked record by record. A bufSize of 1000 holds three records (768 bytes); the
            // fourth needs 1024 and fails, with the first three already copied.
            if (bufSize < count * kRecord) {
                HOLKC_LOG_FN(LOG_ERR, "not enough memory");
                return -1;
            }
            std::memcpy(out + (count - 1) * sizeof record, &record, sizeof record);
        }
    }
}
