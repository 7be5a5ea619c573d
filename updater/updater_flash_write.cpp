#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
// <mtd/mtd-user.h> uses the ioctl macros without including them.
#include <mtd/mtd-user.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>
#include <vector>

#include "holkc/owners.h"
#include "holkc/safefile.h"
#include "updater_flash_plan.h"
#include "updater_flash_write.h"
#include "updater_paths.h"
#include "updater_progress.h"
#include "updater_state.h"
#include "updater_text.h"
#include "updater_util.h"

uint64_t gProgressTotal = 0;
uint64_t gProgressDone = 0;
uint64_t gEraseWorkDone = 0;

namespace {

constexpr char kDd[] = "/bin/dd";

constexpr int kAttempts = 3;
constexpr uint32_t kEraseChunk = 0x80000;   // bulk erase range; also the largest erase block accepted
constexpr size_t kCopyBuffer = 0x4000;      // one buffer for the copy
constexpr size_t kVerifyChunk = 0x2000;     // two buffers of this for the read-back
constexpr uint64_t kEraseWeight = 5;        // erasing a byte is worth five written ones
constexpr uint64_t kReadBackWeight = 2;     // written once and read back once

static_assert(sizeof(mtd_info_user) == VORN_MTD_INFO_SIZE);

using Fd = HOLKCFd;

using Buffer = HOLKCHeapPtr<unsigned char>;

// "P" progress of the flash write. Without work to do (every image empty)
// the write stands at its start, 60.
void WriteFlashProgress()
{
    uint64_t value = 60;
    if (gProgressTotal != 0)
        value += gProgressDone * 40 / gProgressTotal;
    UPDTSetProgress('P', static_cast<int>(std::min<uint64_t>(value, INT_MAX)));
}

// The copy and the read-back walk the image file alike: bufsize pieces, each
// counted into the progress, and a file that must come to exactly len bytes.
// The copy writes each piece to dev; the read-back (verify) reads the same
// length from dev and compares. Logs under the caller's name (fn).
int CopyOrVerify(const char *fn, const char *src, const char *dev, int64_t len, size_t bufsize,
                 bool verify)
{
    if (src == nullptr || dev == nullptr || len <= 0 || bufsize == 0)
        return -1;
    Fd in(HOLKCFileOpenRegular(src, O_RDONLY, nullptr));
    if (in.get() < 0) {
        syslog(LOG_ERR, "%s:%d(%s) open [%s] error: (%d) %s.", __FILE_NAME__, __LINE__, fn, src,
               errno, std::strerror(errno));
        return -1;
    }
    Fd flash(open(dev, (verify ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
    if (flash.get() < 0) {
        syslog(LOG_ERR, "%s:%d(%s) open [%s] error: (%d) %s.", __FILE_NAME__, __LINE__, fn, dev,
               errno, std::strerror(errno));
        return -1;
    }
    Buffer want(static_cast<unsigned char *>(std::malloc(bufsize)));
    Buffer have(verify && want ? static_cast<unsigned char *>(std::malloc(bufsize)) : nullptr);
    if (!want || (verify && !have)) {
        syslog(LOG_ERR, "%s:%d(%s) malloc [%zd] fail: (%d) %s.", __FILE_NAME__, __LINE__, fn,
               static_cast<ssize_t>(bufsize), errno, std::strerror(errno));
        return -1;
    }
    int64_t total = 0;
    for (;;) {
        errno = 0;
        ssize_t got = read(in.get(), want.get(), bufsize);
        if (got == 0)
            break;
        if (got < 0) {
            syslog(LOG_ERR, "%s:%d(%s) read file [%s] error: (%d) %s.", __FILE_NAME__, __LINE__, fn,
                   src, errno, std::strerror(errno));
            return -1;
        }
        if (!verify) {
            ssize_t put = write(flash.get(), want.get(), static_cast<size_t>(got));
            if (put != got) {
                syslog(LOG_ERR, "%s:%d(%s) write file [%s] error: (%d) %s.", __FILE_NAME__,
                       __LINE__, fn, dev, errno, std::strerror(errno));
                return -1;
            }
        } else {
            errno = 0;
            ssize_t back = read(flash.get(), have.get(), static_cast<size_t>(got));
            if (back != got) {
                syslog(LOG_ERR, "%s:%d(%s) read file [%s] error: (%d) %s.", __FILE_NAME__,
                       __LINE__, fn, dev, errno, std::strerror(errno));
                return -1;
            }
            if (std::memcmp(want.get(), have.get(), static_cast<size_t>(got)) != 0) {
                syslog(LOG_ERR, "%s:%d(%s) compare file [%s] vs [%s] error at offset 0x%lld",
                       __FILE_NAME__, __LINE__, fn, src, dev, static_cast<long long>(total));
                return -1;
            }
        }
        total += got;
        gProgressDone += static_cast<uint64_t>(got);
        WriteFlashProgress();
    }
    if (total != len) {
        syslog(LOG_ERR, "%s:%d(%s) read file [%s] only %lld bytes, %lld bytes needed: (%d) %s.",
               __FILE_NAME__, __LINE__, fn, src, static_cast<long long>(total),
               static_cast<long long>(len), errno, std::strerror(errno));
        return -1;
    }
    return 0;
}

// snprintf that tells whether the whole text fitted.
// Runs a system program from an argument vector (no shell sees the paths).
// display is the equivalent command line, for the log. Only an exit status of
// 0 is a success; a child killed by a signal is a failure.
// The directory entry carries at most 15 characters of a name, NUL after.
void CopyEntryName(FIS_ENTRY_UPDATE &entry, const char *name)
{
    std::memcpy(entry.name, name, strnlen(name, sizeof entry.name - 1));
}

// Sum of datalen over the rows marked to be written, before row `end`.
uint64_t PlannedBytes(int end)
{
    uint64_t sum = 0;
    for (int i = 0; i < end && i < UPDT_PATCH_TABLE_ROWS; ++i) {
        if (gPatchTable[i].fneedupdate)
            sum += gPatchTable[i].datalen;
    }
    return sum;
}

// Can the row's image be written at all? An image that is missing, empty,
// not of the planned length or larger than its partition would fail every
// attempt after the erase and leave the partition without any image: such a
// row is refused before its partition is touched.
bool ImageUsable(const char *op, const UPDTPatchEntry &row, const char *path)
{
    struct stat st;
    if (HOLKCFileStatRegular(path, &st) != 0) {
        syslog(LOG_ERR, "%s:%d(%s) image [%s] of [%s] cannot be used: (%d) %s.", __FILE_NAME__,
               __LINE__, op, path, row.name, errno, std::strerror(errno));
        return false;
    }
    if (!S_ISREG(st.st_mode) || row.datalen == 0 ||
        st.st_size != static_cast<off_t>(row.datalen) || row.datalen > row.size) {
        syslog(LOG_ERR,
               "%s:%d(%s) image [%s] of [%s] has %lld bytes, %lld bytes planned in a partition of "
               "%lld bytes",
               __FILE_NAME__, __LINE__, op, path, row.name, static_cast<long long>(st.st_size),
               static_cast<long long>(row.datalen), static_cast<long long>(row.size));
        return false;
    }
    return true;
}

// Erases the device: whole 512 KiB ranges, then single erase blocks for the
// rest. A failed range is logged only; the read-back decides. False when
// the rest is not a whole number of erase blocks.
bool ErasePass(const char *op, const char *dev, const mtd_info_user &info)
{
    const uint32_t size = info.size;
    const uint32_t eb = info.erasesize;
    const uint32_t rest = size % kEraseChunk;
    if (rest % eb != 0) {
        syslog(LOG_ERR, "%s: VORNMTDErasePartition() fail, Erase MTD rest of size fail !!", op);
        return false;
    }
    // 32 ranges for 16 MiB, all on one open device.
    std::vector<VORN_MTD_RANGE> ranges;
    ranges.reserve(size / kEraseChunk + rest / eb);
    uint32_t at = 0;
    for (uint32_t k = 0; k < size / kEraseChunk; ++k, at += kEraseChunk)
        ranges.push_back({at, kEraseChunk});
    for (uint32_t k = 0; k < rest / eb; ++k, at += eb)
        ranges.push_back({at, eb});
    auto after = [](const VORN_MTD_RANGE *range, int rc, void *ctx) {
        if (rc != 0)
            syslog(LOG_ERR, "%s: VORNMTDErasePartitionRange() %d - %d fail", static_cast<const char *>(ctx),
                   static_cast<int>(range->start), static_cast<int>(range->start + range->length));
        gProgressDone += kEraseWeight * range->length;
        WriteFlashProgress();
    };
    VORNMTDEraseRanges(dev, ranges.data(), static_cast<int>(ranges.size()), after,
                       const_cast<char *>(op));
    gEraseWorkDone += kEraseWeight * size;
    return true;
}

// Writes one row: place, then up to three attempts of unlock, erase, copy
// and read-back, then the directory entry. 0 / -1.
int WritePartition(const char *op, int index)
{
    const UPDTPatchEntry &row = gPatchTable[index];
    const char *dev = SzUPDTGetDeviceByName(row.name);
    if (dev == nullptr) {
        syslog(LOG_ERR, "%s(%d): fail to get device path", op, __LINE__);
        return -1;
    }
    char path[1024];
    if (row.file == nullptr || !UPDTFormatWhole(path, "%s/%s", gszPatchDir, row.file)) {
        syslog(LOG_ERR, "%s:%d(%s) no image path for [%s]", __FILE_NAME__, __LINE__, op, row.name);
        return -1;
    }
    if (!ImageUsable(op, row, path))
        return -1;
    if (VORNMTDModifyPartitionSize(dev, row.start, row.size) != 0) {
        syslog(LOG_ERR, "%s: VORNMTDModifyPartitionSize() fail", op);
        return -1;
    }

    const uint64_t before = kReadBackWeight * PlannedBytes(index);
    bool written = false;
    for (ssize_t attempt = 0; attempt < kAttempts && !written; ++attempt) {
        gProgressDone = gEraseWorkDone + before;
        WriteFlashProgress();
        if (VORNMTDUnlock(dev) != 0) {
            syslog(LOG_ERR, "%s: unlock [%s] fail", op, dev);
            continue;
        }
        syslog(LOG_ERR, "%s:%d(%s) Try to Erase MTD Partition(%s), [%zd/%d]...", __FILE_NAME__,
               __LINE__, op, dev, attempt, kAttempts);
        mtd_info_user info{};
        if (VORNMTDGetDeviceInfo(dev, &info, sizeof info) != 0) {
            syslog(LOG_ERR, "Failed to get information of the device [%s]!!\n", dev);
            syslog(LOG_ERR, "%s:%d(%s) Try to Update [%s] %zd counts failed ...", __FILE_NAME__,
                   __LINE__, op, dev, attempt);
            return -1;
        }
        // An erase block of 0 leaves no erase plan: such a geometry is as
        // unusable as an unreadable one.
        if (info.erasesize == 0 || info.erasesize > kEraseChunk) {
            if (info.erasesize == 0)
                syslog(LOG_ERR, "%s:%d(%s) erase size of [%s] is 0", __FILE_NAME__, __LINE__, op, dev);
            else
                syslog(LOG_ERR,
                       "%s:%d(%s) ERROR!! Erase Size Per Cycle Smaller Than Flash Minimal Erase Size!!",
                       __FILE_NAME__, __LINE__, op);
            syslog(LOG_ERR, "%s:%d(%s) Try to Update [%s] %zd counts failed ...", __FILE_NAME__,
                   __LINE__, op, dev, attempt);
            return -1;
        }
        if (!ErasePass(op, dev, info))
            continue;
        syslog(LOG_ERR, "%s:%d(%s) Try to Write MTD Partition(%s), [%zd/%d]...", __FILE_NAME__,
               __LINE__, op, dev, attempt, kAttempts);
        if (UPDTCopyFile(path, dev, row.datalen, kCopyBuffer) != 0)
            continue;
        syslog(LOG_ERR, "%s:%d(%s) Try to Verify MTD Partition(%s), [%zd/%d]...", __FILE_NAME__,
               __LINE__, op, dev, attempt, kAttempts);
        if (UPDTVerifyFile(path, dev, row.datalen, kVerifyChunk) != 0)
            continue;
        written = true;
    }
    if (!written) {
        syslog(LOG_ERR, "%s:%d(%s) Try to Update [%s] %zd counts failed ...", __FILE_NAME__,
               __LINE__, op, dev, static_cast<ssize_t>(kAttempts));
        return -1;
    }

    FIS_ENTRY_UPDATE entry{};
    CopyEntryName(entry, row.name);
    entry.start = row.start;
    entry.size = row.size;
    entry.datalen = row.datalen;
    if (VORNMTDModifyFISEntry(gszDevMtdPartition, &entry) != 0) {
        syslog(LOG_ERR, "%s: VORNMTDModifyFISEntry() fail", op);
        return -1;
    }
    syslog(LOG_ERR, "%s: Finish updating [%s]", op, row.name);
    return 0;
}

// Restores one row from its backup and its directory record. 0 / -1.
int RestorePartition(const char *op, int index, const FIS_DIR_ENTRY *list, int n)
{
    const UPDTPatchEntry &row = gPatchTable[index];
    const FIS_DIR_ENTRY *found = UPDTRecordOfRow(op, index, list, n);
    if (found == nullptr) {
        return -1;
    }
    const FIS_DIR_ENTRY &rec = *found;
    const UPDTRecordName name(rec);
    const char *dev = SzUPDTGetDeviceByName(row.name);
    if (dev == nullptr) {
        syslog(LOG_ERR, "%s(%d): fail to get device path", op, __LINE__);
        return -1;
    }
    char backup[1024];
    if (!UPDTFormatWhole(backup, "%s/%s/mtd_%s", gszPatchDir, UPDT_FLASH_BACKUP_DIR, name.text)) {
        syslog(LOG_ERR, "%s:%d(%s) no backup path for [%s]", __FILE_NAME__, __LINE__, op, name.text);
        return -1;
    }
    // The partition is erased only when there is something to put back: a
    // row the failed write never reached still holds its old image.
    struct stat st;
    if (stat(backup, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        st.st_size > static_cast<off_t>(rec.size)) {
        syslog(LOG_ERR, "%s:%d(%s) backup [%s] cannot be restored to [%s]", __FILE_NAME__, __LINE__,
               op, backup, dev);
        return -1;
    }
    if (VORNMTDModifyPartitionSize(dev, rec.flash_base, rec.size) != 0) {
        syslog(LOG_ERR, "%s: VORNMTDModifyPartitionSize() fail", op);
        return -1;
    }
    if (VORNMTDUnlock(dev) != 0) {
        syslog(LOG_ERR, "%s: unlock [%s] fail", op, dev);
        return -1;
    }
    syslog(LOG_ERR, "%s:%d(%s) VORNMTDErasePartition(%s)...", __FILE_NAME__, __LINE__, op, dev);
    if (VORNMTDErasePartition(dev) != 0) {
        syslog(LOG_ERR, "%s: VORNMTDErasePartition() fail", op);
        return -1;
    }
    char display[1200];
    UPDTFormatWhole(display, "/bin/dd if=\"%s\" of=\"%s\" bs=131072", backup, dev);
    syslog(LOG_ERR, "%s(%d): command=[%s]", op, __LINE__, display);
    char in[1040];
    char out[64];
    if (!UPDTFormatWhole(in, "if=%s", backup) || !UPDTFormatWhole(out, "of=%s", dev))
        return -1;
    const char *const dd[] = {kDd, in, out, "bs=131072", nullptr};
    if (UPDTRun(dd, {.display = display}) != 0)
        return -1;

    FIS_ENTRY_UPDATE entry{};
    CopyEntryName(entry, name.text);
    entry.start = rec.flash_base;
    entry.size = rec.size;
    entry.datalen = rec.data_length;
    if (VORNMTDModifyFISEntry(gszDevMtdPartition, &entry) != 0) {
        syslog(LOG_ERR, "%s: VORNMTDModifyFISEntry() fail", op);
        return -1;
    }
    return 0;
}

} // namespace

int UPDTBackupOldPartition(FIS_DIR_ENTRY *list, int n)
{
    if (list == nullptr || n <= 0) {
        syslog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    char dir[1024];
    if (!UPDTFreshBackupDir(__func__, dir))
        return -1;

    for (int k = 0; k < n; ++k) {
        const UPDTRecordName name(list[k]);
        const char *dev = SzUPDTGetDeviceByName(name.text);
        if (dev == nullptr) {
            syslog(LOG_ERR, "%s(%d): fail to get device path", __func__, __LINE__);
            return -1;
        }
        char file[1040];
        if (!UPDTFormatWhole(file, "%s/mtd_%s", dir, name.text))
            return -1;
        char cmd[2100];
        UPDTFormatWhole(cmd, "/bin/dd if=\"%s\" of=\"%s\" bs=16384", dev, file);
        syslog(LOG_ERR, "%s(%d): command=[%s]", __func__, __LINE__, cmd);
        char in[64];
        char out[1050];
        if (!UPDTFormatWhole(in, "if=%s", dev) || !UPDTFormatWhole(out, "of=%s", file))
            return -1;
        const char *const dd[] = {kDd, in, out, "bs=16384", nullptr};
        if (UPDTRun(dd, {.display = cmd}) != 0)
            return -1;
        UPDTSetProgress('P', 30 + 5 * k);
    }
    return 0;
}

int UPDTDoPatch(FIS_DIR_ENTRY *list, int n)
{
    if (list == nullptr || n <= 0) {
        syslog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    const int count = std::clamp(gPatchCount, 0, UPDT_PATCH_TABLE_ROWS);
    bool negative = false;
    for (int i = 0; i < count; ++i)
        negative = negative || gPatchTable[i].balance < 0;
    if (negative) {
        syslog(LOG_ERR, "%s(%d): NEED RESIZE THE PARTITION", __func__, __LINE__);
        if (ErrUPDTAdjustPartitionSize(gPatchTable, count) != 0) {
            syslog(LOG_ERR, "%s(%d): fail to resize", __func__, __LINE__);
            return -1;
        }
    }
    gProgressTotal = static_cast<uint64_t>(
        7.7 * static_cast<double>(gProgressTotal + PlannedBytes(count)));

    for (int i = 0; i < count; ++i) {
        if (!gPatchTable[i].fneedupdate) {
            syslog(LOG_ERR, "%s: skip updating [%s]", __func__, UPDTPrintable(gPatchTable[i].name));
            continue;
        }
        if (WritePartition(__func__, i) != 0)
            return -1;
    }
    return 0;
}

int UPDTCopyFile(const char *src, const char *dev, int64_t len, size_t bufsize)
{
    return CopyOrVerify(__func__, src, dev, len, bufsize, false);
}

int UPDTVerifyFile(const char *src, const char *dev, int64_t len, size_t bufsize)
{
    return CopyOrVerify(__func__, src, dev, len, bufsize, true);
}

int UPDTRollBack(FIS_DIR_ENTRY *list, int n)
{
    if (list == nullptr || n <= 0) {
        syslog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    const int count = std::clamp(gPatchCount, 0, UPDT_PATCH_TABLE_ROWS);
    // The directory partition goes back first: the directory-entry requests
    // of the other rows need the records it holds, and a write that failed
    // on the directory itself may have left it erased.
    auto holdsDirectory = [](const UPDTPatchEntry &row) {
        for (int d = 0; d < UPDT_DEV_TABLE_ROWS && gDevTable[d].name != nullptr; ++d) {
            if (row.name != nullptr && strcasecmp(gDevTable[d].name, row.name) == 0)
                return gDevTable[d].dev != nullptr && std::strcmp(gDevTable[d].dev, gszDevMtdPartition) == 0;
        }
        return false;
    };
    int result = 0;
    for (bool directoryPass : {true, false}) {
        for (int i = 0; i < count; ++i) {
            const UPDTPatchEntry &row = gPatchTable[i];
            if (!row.fneedupdate) {
                if (!directoryPass)
                    syslog(LOG_ERR, "%s: skip recoverying [%s]", __func__, UPDTPrintable(row.name));
                continue;
            }
            if (holdsDirectory(row) != directoryPass)
                continue;
            if (RestorePartition(__func__, i, list, n) != 0)
                result = -1;
        }
    }
    return result;
}

bool UPDTFreshBackupDir(const char *caller, char (&dir)[1024])
{
    if (!UPDTFormatWhole(dir, "%s/%s", gszPatchDir, UPDT_FLASH_BACKUP_DIR)) {
        syslog(LOG_ERR, "%s:%d(%s) no backup path in [%s]", __FILE_NAME__, __LINE__, caller,
               gszPatchDir);
        return false;
    }
    char display[2100];
    UPDTFormatWhole(display, "/bin/rm -rf %s/%s; /bin/mkdir -p %s/%s", gszPatchDir, UPDT_FLASH_BACKUP_DIR,
                    gszPatchDir, UPDT_FLASH_BACKUP_DIR);
    syslog(LOG_ERR, "szCmd=[%s]", display);
    // As in "rm; mkdir": only mkdir's result decides.
    return UPDTMakeFreshDir(dir, {.display = display}).made == 0;
}
