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
#include <optional>
#include <string>
#include <strings.h>
#include <vector>

#include "holkc/owners.h"
#include "holkc/safefile.h"
#include "updater_flash_backup.h"
#include "updater_flash_common.h"
#include "updater_flash_plan.h"
#include "updater_flash_write.h"
#include "updater_paths.h"
#include "updater_progress.h"
#include "updater_state.h"
#include "updater_text.h"
#include "updater_util.h"
#include "holkc/log.h"

uint64_t gProgressTotal = 0;
uint64_t gProgressDone = 0;
uint64_t gEraseWorkDone = 0;

namespace {

constexpr int kAttempts = 3;
constexpr uint32_t kEraseChunk = 0x80000; // bulk erase range; also the largest erase block accepted
constexpr size_t kCopyBuffer = 0x4000;    // one buffer for the copy
constexpr size_t kVerifyChunk = 0x2000;   // two buffers of this for the read-back
constexpr uint64_t kEraseWeight = 5;      // erasing a byte is worth five written ones
constexpr uint64_t kReadBackWeight = 2;   // written once and read back once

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
// counted into the progress (when progress is set: a backup's check and a
// restore are no part of the write's progress), and a file that must come to
// exactly len bytes. The copy writes each piece to dev; the read-back
// (verify) reads the same length from dev and compares. Logs under the
// caller's name (fn).
int CopyOrVerify(const char *fn, const char *src, const char *dev, int64_t len, size_t bufsize,
                 bool verify, bool progress = true)
{
    if (src == nullptr || dev == nullptr || len <= 0 || bufsize == 0)
        return -1;
    Fd in(UPDTOpenImage(src));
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
                syslog(LOG_ERR, "%s:%d(%s) read file [%s] error: (%d) %s.", __FILE_NAME__, __LINE__,
                       fn, dev, errno, std::strerror(errno));
                return -1;
            }
            if (std::memcmp(want.get(), have.get(), static_cast<size_t>(got)) != 0) {
                syslog(LOG_ERR, "%s:%d(%s) compare file [%s] vs [%s] error at offset 0x%lld",
                       __FILE_NAME__, __LINE__, fn, src, dev, static_cast<long long>(total));
                return -1;
            }
        }
        total += got;
        if (progress) {
            gProgressDone += static_cast<uint64_t>(got);
            WriteFlashProgress();
        }
    }
    if (total != len) {
        syslog(LOG_ERR, "%s:%d(%s) read file [%s] only %lld bytes, %lld bytes needed: (%d) %s.",
               __FILE_NAME__, __LINE__, fn, src, static_cast<long long>(total),
               static_cast<long long>(len), errno, std::strerror(errno));
        return -1;
    }
    return 0;
}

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
    if (!S_ISREG(st.st_mode) || row.datalen == 0 || st.st_size != static_cast<off_t>(row.datalen) ||
        row.datalen > row.size) {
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
// rest. False when the rest is not a whole number of erase blocks, or when a
// range could not be erased: NOR flash programmed over bytes it still holds
// keeps old AND new, so nothing may be written after such a pass. progress:
// count the pass into the write's "P" value.
bool ErasePass(const char *op, const char *dev, const mtd_info_user &info, bool progress)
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
    struct Pass {
        const char *op;
        bool progress;
    } pass{op, progress};
    auto after = [](const VORN_MTD_RANGE *range, int rc, void *ctx) {
        const Pass &p = *static_cast<const Pass *>(ctx);
        if (rc != 0)
            syslog(LOG_ERR, "%s: VORNMTDErasePartitionRange() %d - %d fail", p.op,
                   static_cast<int>(range->start), static_cast<int>(range->start + range->length));
        if (p.progress) {
            gProgressDone += kEraseWeight * range->length;
            WriteFlashProgress();
        }
    };
    const int failed =
        VORNMTDEraseRanges(dev, ranges.data(), static_cast<int>(ranges.size()), after, &pass);
    if (progress)
        gEraseWorkDone += kEraseWeight * size;
    if (failed != 0) {
        syslog(LOG_ERR, "%s:%d(%s) [%s] is not erased whole: nothing is written over it",
               __FILE_NAME__, __LINE__, op, dev);
        return false;
    }
    return true;
}

enum class Attempt { kWritten, kAgain, kStop };

// One attempt at putting the file src (len bytes) onto dev: unlock, erase,
// copy and read back. A device whose geometry is unusable stops at once,
// before anything is erased; *changed is set before the first erase.
Attempt WriteAttempt(const char *op, const char *dev, const char *src, int64_t len, ssize_t attempt,
                     bool progress, bool *changed)
{
    if (VORNMTDUnlock(dev) != 0) {
        syslog(LOG_ERR, "%s: unlock [%s] fail", op, dev);
        return Attempt::kAgain;
    }
    syslog(LOG_ERR, "%s:%d(%s) Try to Erase MTD Partition(%s), [%zd/%d]...", __FILE_NAME__,
           __LINE__, op, dev, attempt, kAttempts);
    mtd_info_user info{};
    if (VORNMTDGetDeviceInfo(dev, &info, sizeof info) != 0) {
        syslog(LOG_ERR, "Failed to get information of the device [%s]!!\n", dev);
        syslog(LOG_ERR, "%s:%d(%s) Try to Update [%s] %zd counts failed ...", __FILE_NAME__,
               __LINE__, op, dev, attempt);
        return Attempt::kStop;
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
        return Attempt::kStop;
    }
    *changed = true;
    // A pass that failed costs the attempt before anything is written.
    if (!ErasePass(op, dev, info, progress))
        return Attempt::kAgain;
    syslog(LOG_ERR, "%s:%d(%s) Try to Write MTD Partition(%s), [%zd/%d]...", __FILE_NAME__,
           __LINE__, op, dev, attempt, kAttempts);
    if (CopyOrVerify("UPDTCopyFile", src, dev, len, kCopyBuffer, false, progress) != 0)
        return Attempt::kAgain;
    syslog(LOG_ERR, "%s:%d(%s) Try to Verify MTD Partition(%s), [%zd/%d]...", __FILE_NAME__,
           __LINE__, op, dev, attempt, kAttempts);
    if (CopyOrVerify("UPDTVerifyFile", src, dev, len, kVerifyChunk, true, progress) != 0)
        return Attempt::kAgain;
    return Attempt::kWritten;
}

// Puts the file src (len bytes) onto dev with up to three attempts: the
// write of a new image and the restore of a backup alike. progressBase: the
// write's progress before this partition (work of the earlier rows), or
// null for a restore, which shows no progress. *changed is set once the
// device's content may have changed. 0 / -1.
int WriteDevice(const char *op, const char *dev, const char *src, int64_t len,
                const uint64_t *progressBase, bool *changed)
{
    for (ssize_t attempt = 0; attempt < kAttempts; ++attempt) {
        if (progressBase != nullptr) {
            gProgressDone = gEraseWorkDone + *progressBase;
            WriteFlashProgress();
        }
        switch (WriteAttempt(op, dev, src, len, attempt, progressBase != nullptr, changed)) {
        case Attempt::kWritten: return 0;
        case Attempt::kStop: return -1;
        case Attempt::kAgain: break;
        }
    }
    syslog(LOG_ERR, "%s:%d(%s) Try to Update [%s] %zd counts failed ...", __FILE_NAME__, __LINE__,
           op, dev, static_cast<ssize_t>(kAttempts));
    return -1;
}

// Sends the directory entry of the partition name: start, size and data
// length. 0 / -1.
int RewriteEntry(const char *op, const char *name, uint32_t start, uint32_t size, uint32_t datalen)
{
    FIS_ENTRY_UPDATE entry{};
    CopyEntryName(entry, name);
    entry.start = start;
    entry.size = size;
    entry.datalen = datalen;
    if (VORNMTDModifyFISEntry(gszDevMtdPartition, &entry) != 0) {
        syslog(LOG_ERR, "%s: VORNMTDModifyFISEntry() fail", op);
        return -1;
    }
    return 0;
}

int RewriteEntry(const char *op, const UPDTPatchEntry &row)
{
    return RewriteEntry(op, row.name, row.start, row.size, row.datalen);
}

// Writes one row: place, write with up to three attempts, then the
// directory entry. The row counts as changed (gPartitionChanged) from a
// placement that moves it (list: the directory as read before) or its first
// erase on. 0 / -1.
int WritePartition(const char *op, int index, const FIS_DIR_ENTRY *list, int n)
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
    // A partition that moves (or that the directory does not describe) is
    // changed by the request itself, whether or not it succeeds.
    const int idx = GetIdxByName(row.name, list, n);
    bool &changed = gPartitionChanged[index];
    changed = idx < 0 || list[idx].flash_base != row.start || list[idx].size != row.size;
    if (UPDTPlacePartition(dev, row.start, row.size) != 0) {
        syslog(LOG_ERR, "%s: VORNMTDModifyPartitionSize() fail", op);
        return -1;
    }
    const uint64_t before = kReadBackWeight * PlannedBytes(index);
    if (WriteDevice(op, dev, path, row.datalen, &before, &changed) != 0)
        return -1;

    if (RewriteEntry(op, row) != 0)
        return -1;
    syslog(LOG_ERR, "%s: Finish updating [%s]", op, row.name);
    return 0;
}

// Is the row's partition the FIS directory's own?
bool HoldsDirectory(const char *name)
{
    const char *dev = name != nullptr ? SzUPDTGetDeviceByName(name) : nullptr;
    return dev != nullptr && std::strcmp(dev, gszDevMtdPartition) == 0;
}

// The directory records on dev (a device, or a saved copy of one), or false
// (logged under op).
bool ReadDirectory(const char *op, const char *dev, std::vector<FIS_DIR_ENTRY> *out)
{
    int bytes = 0;
    const int n = VORNMTDGetPartitionInfo(dev, nullptr, 0, &bytes);
    if (n > 0) {
        out->assign(static_cast<size_t>(n), FIS_DIR_ENTRY{});
        if (VORNMTDGetPartitionInfo(dev, out->data(), bytes, &bytes) == n)
            return true;
    }
    syslog(LOG_ERR, "%s:%d(%s) cannot read the directory of [%s]", __FILE_NAME__, __LINE__, op,
           dev);
    return false;
}

// Do the first and the last piece of the image src (len bytes) lie at the
// start of dev? The whole image was read back right after it was written;
// this finds a later write or placement that went over it.
bool ImageAtStart(const char *op, const char *src, const char *dev, uint32_t len)
{
    Fd in(UPDTOpenImage(src));
    Fd flash(open(dev, O_RDONLY | O_CLOEXEC));
    unsigned char want[kVerifyChunk];
    unsigned char have[kVerifyChunk];
    const size_t piece = std::min<size_t>(len, kVerifyChunk);
    for (off_t at : {off_t{0}, static_cast<off_t>(len - piece)}) {
        if (in.get() < 0 || flash.get() < 0 ||
            pread(in.get(), want, piece, at) != static_cast<ssize_t>(piece) ||
            pread(flash.get(), have, piece, at) != static_cast<ssize_t>(piece) ||
            std::memcmp(want, have, piece) != 0) {
            syslog(LOG_ERR, "%s:%d(%s) [%s] does not hold [%s] at offset %lld", __FILE_NAME__,
                   __LINE__, op, dev, src, static_cast<long long>(at));
            return false;
        }
    }
    return true;
}

// The records the directory must hold once the write is done: those of
// list (read before it), changed as the write itself changed them, in table
// order: each row's entry request, and the package's own directory image,
// which replaces them all where its row is written. false (logged under op)
// when that image cannot be read.
bool WrittenDirectory(const char *op, const FIS_DIR_ENTRY *list, int n, int count,
                      std::vector<FIS_DIR_ENTRY> *out)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(list);
    std::vector<unsigned char> dir(bytes, bytes + static_cast<size_t>(n) * sizeof(FIS_DIR_ENTRY));
    for (int i = 0; i < count; ++i) {
        const UPDTPatchEntry &row = gPatchTable[i];
        if (row.name == nullptr || !(row.fneedupdate || gEntryOnly[i]))
            continue;
        char path[1024];
        if (row.fneedupdate && HoldsDirectory(row.name) &&
            (row.file == nullptr || !UPDTFormatWhole(path, "%s/%s", gszPatchDir, row.file) ||
             !UPDTReadImage(path, row.size, &dir))) {
            syslog(LOG_ERR, "%s:%d(%s) cannot read the directory image of [%s]", __FILE_NAME__,
                   __LINE__, op, row.name);
            return false;
        }
        UPDTApplyEntry(dir.data(), dir.size(), row.name, row.start, row.size, row.datalen);
    }
    *out = UPDTRecordsIn(dir.data(), dir.size());
    return true;
}

// Before the write is reported done, the flash is read back as the boot
// loader will find it: the directory holds what the write itself wrote last
// (the records as read with the planned rows' entries, or the package's own
// directory image and the entries after it), no two partitions overlap, and
// every written partition begins and ends with its image. A power cut of an
// earlier run can leave a directory that planning did not foresee; this
// turns such a write into a failure with its rollback, never a success over
// a flash that cannot start.
bool FlashAsPlanned(const char *op, const FIS_DIR_ENTRY *list, int n, int count)
{
    std::vector<FIS_DIR_ENTRY> want;
    std::vector<FIS_DIR_ENTRY> now;
    if (!WrittenDirectory(op, list, n, count, &want) ||
        !ReadDirectory(op, gszDevMtdPartition, &now))
        return false;
    const int m = static_cast<int>(now.size());
    for (int i = 0; i < count; ++i) {
        const UPDTPatchEntry &row = gPatchTable[i];
        if (row.name == nullptr)
            continue;
        const int wanted = GetIdxByName(row.name, want.data(), static_cast<int>(want.size()));
        const int idx = GetIdxByName(row.name, now.data(), m);
        if (wanted < 0 && idx < 0)
            continue; // the package's directory has no record of it
        if (wanted < 0 || idx < 0) {
            syslog(LOG_ERR, "%s:%d(%s) no directory record of [%s]", __FILE_NAME__, __LINE__, op,
                   row.name);
            return false;
        }
        const FIS_DIR_ENTRY &rec = now[static_cast<size_t>(idx)];
        const uint32_t start = want[static_cast<size_t>(wanted)].flash_base;
        const uint32_t size = want[static_cast<size_t>(wanted)].size;
        const uint32_t datalen = want[static_cast<size_t>(wanted)].data_length;
        if (rec.flash_base != start || rec.size != size || rec.data_length != datalen) {
            syslog(LOG_ERR,
                   "%s:%d(%s) directory record of [%s] holds start 0x%08X size 0x%08X length "
                   "0x%08X, not 0x%08X 0x%08X 0x%08X",
                   __FILE_NAME__, __LINE__, op, row.name, rec.flash_base, rec.size, rec.data_length,
                   start, size, datalen);
            return false;
        }
    }
    if (int a, b; UPDTFirstOverlap(now.data(), m, &a, &b)) {
        syslog(LOG_ERR, "%s:%d(%s) partitions [%.16s] and [%.16s] overlap", __FILE_NAME__, __LINE__,
               op, now[static_cast<size_t>(a)].name, now[static_cast<size_t>(b)].name);
        return false;
    }
    for (int i = 0; i < count; ++i) {
        const UPDTPatchEntry &row = gPatchTable[i];
        // The directory's own partition was checked through its records:
        // its entry requests changed it after its image was written.
        if (!row.fneedupdate || HoldsDirectory(row.name))
            continue;
        const char *dev = SzUPDTGetDeviceByName(row.name);
        char path[1024];
        if (dev == nullptr || row.file == nullptr ||
            !UPDTFormatWhole(path, "%s/%s", gszPatchDir, row.file) ||
            !ImageAtStart(op, path, dev, row.datalen))
            return false;
    }
    return true;
}

enum class Entry { kRewrite, kKeep };

// Puts the partition of the directory record rec back from its backup:
// placed where the record says, then written like an image (erase, copy,
// read-back, three attempts), then, with Entry::kRewrite, its directory
// entry. entryFailed is set when only the entry request failed. 0 / -1.
int RestoreRecord(const char *op, const FIS_DIR_ENTRY &rec, Entry entryMode, bool *entryFailed)
{
    const UPDTRecordName name(rec);
    const char *dev = SzUPDTGetDeviceByName(name.text);
    if (dev == nullptr) {
        syslog(LOG_ERR, "%s(%d): fail to get device path", op, __LINE__);
        return -1;
    }
    char backup[1024];
    if (!UPDTFormatWhole(backup, "%s/%s/mtd_%s", gszPatchDir, UPDT_FLASH_BACKUP_DIR, name.text)) {
        syslog(LOG_ERR, "%s:%d(%s) no backup path for [%s]", __FILE_NAME__, __LINE__, op,
               name.text);
        return -1;
    }
    // The partition is erased only when there is something to put back.
    struct stat st;
    if (stat(backup, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        st.st_size > static_cast<off_t>(rec.size)) {
        syslog(LOG_ERR, "%s:%d(%s) backup [%s] cannot be restored to [%s]", __FILE_NAME__, __LINE__,
               op, backup, dev);
        return -1;
    }
    // A window this run already gave the device is not requested again.
    if (!UPDTPlacedAt(dev, rec.flash_base, rec.size) &&
        UPDTPlacePartition(dev, rec.flash_base, rec.size) != 0) {
        syslog(LOG_ERR, "%s: VORNMTDModifyPartitionSize() fail", op);
        return -1;
    }
    // A partition that still holds its backup is not erased.
    if (UPDTSameAsDevice(op, backup, dev, st.st_size) == 0) {
        syslog(LOG_ERR, "%s:%d(%s) [%s] holds its backup", __FILE_NAME__, __LINE__, op, dev);
    } else {
        syslog(LOG_ERR, "%s:%d(%s) VORNMTDErasePartition(%s)...", __FILE_NAME__, __LINE__, op, dev);
        bool erased = false;
        if (WriteDevice(op, dev, backup, st.st_size, nullptr, &erased) != 0) {
            syslog(LOG_ERR, "%s:%d(%s) [%s] could not be restored from [%s]", __FILE_NAME__,
                   __LINE__, op, dev, backup);
            return -1;
        }
    }
    if (entryMode == Entry::kKeep)
        return 0;
    if (RewriteEntry(op, name.text, rec.flash_base, rec.size, rec.data_length) != 0) {
        *entryFailed = true;
        return -1;
    }
    return 0;
}

// The rows the rollback puts back: those the write changed, and those whose
// old place in the flash a changed row's new place overlaps (a grown
// partition erases into its neighbour's old range).
void RowsToRestore(const FIS_DIR_ENTRY *list, int n, int count,
                   bool (&restore)[UPDT_PATCH_TABLE_ROWS])
{
    for (int i = 0; i < count; ++i)
        restore[i] = gPartitionChanged[i];
    for (int j = 0; j < count; ++j) {
        if (restore[j] || gPatchTable[j].name == nullptr)
            continue;
        const int idx = GetIdxByName(gPatchTable[j].name, list, n);
        if (idx < 0)
            continue;
        const uint64_t from = list[idx].flash_base;
        const uint64_t to = from + list[idx].size;
        for (int i = 0; i < count && !restore[j]; ++i) {
            const UPDTPatchEntry &c = gPatchTable[i];
            restore[j] = gPartitionChanged[i] && c.start < to && uint64_t{c.start} + c.size > from;
        }
    }
}

// A file or directory only root can have made, reached without a link.
bool RootOwned(const char *path, bool directory, off_t size = -1)
{
    struct stat st;
    if (lstat(path, &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return false;
    if (directory)
        return S_ISDIR(st.st_mode);
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && (size < 0 || st.st_size == size);
}

bool SyncPath(const char *path, int flags)
{
    Fd fd(open(path, flags | O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    return fd.get() >= 0 && fsync(fd.get()) == 0;
}

// Does dir hold a copy of each of the records' partitions, of the record's
// size, that only root can have made?
bool CopiesComplete(const char *dir, const std::vector<FIS_DIR_ENTRY> &records)
{
    char path[1100];
    if (!RootOwned(dir, true))
        return false;
    for (const FIS_DIR_ENTRY &rec : records) {
        if (!UPDTFormatWhole(path, "%s/mtd_%s", dir, UPDTRecordName(rec).text) ||
            !RootOwned(path, false, static_cast<off_t>(rec.size)))
            return false;
    }
    return true;
}

// Do the two directories name the same partitions at the same places with
// the same data lengths, in the same order?
bool SameRecords(const std::vector<FIS_DIR_ENTRY> &a, const FIS_DIR_ENTRY *b, int n)
{
    if (a.size() != static_cast<size_t>(n))
        return false;
    for (int k = 0; k < n; ++k) {
        const FIS_DIR_ENTRY &x = a[static_cast<size_t>(k)];
        if (std::strcmp(UPDTRecordName(x).text, UPDTRecordName(b[k]).text) != 0 ||
            x.flash_base != b[k].flash_base || x.size != b[k].size ||
            x.data_length != b[k].data_length)
            return false;
    }
    return true;
}

// The records of the saved copy of the directory partition in dir.
bool SavedDirectory(const char *dir, std::vector<FIS_DIR_ENTRY> *out)
{
    char path[1100];
    for (int i = 0; i < UPDT_DEV_TABLE_ROWS && gDevTable[i].name != nullptr; ++i) {
        if (gDevTable[i].dev != nullptr && std::strcmp(gDevTable[i].dev, gszDevMtdPartition) == 0)
            return UPDTFormatWhole(path, "%s/mtd_%s", dir, gDevTable[i].name) &&
                   RootOwned(path, false) && ReadDirectory(__func__, path, out);
    }
    return false;
}

// Marks dir's backup complete once every copy is on the medium: a power cut
// before the marker is durable leaves a backup the next run replaces.
bool MarkBackupComplete(const char *dir, const FIS_DIR_ENTRY *list, int n, const UPDTBackupRun &run)
{
    char path[1100];
    for (int k = 0; k < n; ++k) {
        if (!UPDTFormatWhole(path, "%s/mtd_%s", dir, UPDTRecordName(list[k]).text) ||
            !SyncPath(path, 0))
            return false;
    }
    return UPDTWriteBackupMarker(dir, run);
}

// Gives each device in placed the window that the directory on the flash
// describes for it: the check of an earlier backup placed them at that
// backup's records, and this run plans, saves and writes from the directory
// as it is.
void PlaceAsTheDirectorySays(const char *op, const std::vector<std::string> &placed)
{
    std::vector<FIS_DIR_ENTRY> now;
    if (placed.empty() || !ReadDirectory(op, gszDevMtdPartition, &now))
        return;
    for (const FIS_DIR_ENTRY &rec : now) {
        const UPDTRecordName name(rec);
        const char *dev = SzUPDTGetDeviceByName(name.text);
        if (dev != nullptr && std::find(placed.begin(), placed.end(), dev) != placed.end() &&
            !UPDTPlacedAt(dev, rec.flash_base, rec.size) &&
            UPDTPlacePartition(dev, rec.flash_base, rec.size) != 0)
            syslog(LOG_ERR, "%s: VORNMTDModifyPartitionSize() fail", op);
    }
}

bool gCompleting = false;          // this run goes on from an earlier run's backup
std::optional<UPDTBackupRun> gRun; // what the marker of the backup in use says

} // namespace

bool UPDTCompletingInterruptedRun()
{
    return gCompleting;
}

int UPDTSameAsDevice(const char *caller, const char *file, const char *dev, int64_t len)
{
    return CopyOrVerify(caller, file, dev, len, kVerifyChunk, true, false);
}

int UPDTTakeUpEarlierBackup()
{
    gCompleting = false;
    gRun.reset();
    char dir[1024];
    char marker[1100];
    struct stat st;
    if (!UPDTFormatWhole(dir, "%s/%s", gszPatchDir, UPDT_FLASH_BACKUP_DIR) ||
        !UPDTFormatWhole(marker, "%s/complete", dir) || lstat(marker, &st) != 0)
        return 0;
    // What is not root's own directory holds no backup of ours; the fresh
    // backup replaces it.
    if (!RootOwned(dir, true))
        return 0;
    UPDTBackupRun run;
    std::vector<FIS_DIR_ENTRY> savedDir;
    std::vector<std::string> placed;
    const char *why = nullptr;
    if (!UPDTReadBackupMarker(dir, &run))
        why = "names no run";
    else if (run.package != UPDTPackageName())
        why = "was made for another package";
    else if (!CopiesComplete(dir, run.saved) || !SavedDirectory(dir, &savedDir) ||
             !SameRecords(run.saved, savedDir.data(), static_cast<int>(savedDir.size())))
        why = "does not hold the copies its marker names";
    else if (!UPDTFlashHoldsRunContent(__func__, dir, run, &placed))
        why = "describes a flash that has changed since";
    if (why != nullptr) {
        // Going on from it would put back a flash that another update
        // replaced: this run saves the flash as it finds it.
        HOLKC_LOG_FN(LOG_ERR, "the complete backup in [%s] %s: a fresh one is made", dir, why);
        PlaceAsTheDirectorySays(__func__, placed);
        return UPDTRemoveBackupMarker(__func__, dir) == 0 ? 0 : -1;
    }
    gCompleting = true;
    gRun = run;
    HOLKC_LOG_FN(LOG_ERR, "the complete backup in [%s] is of an interrupted run of this package",
                 dir);
    int dirIdx = -1;
    for (size_t k = 0; k < savedDir.size() && dirIdx < 0; ++k)
        dirIdx = HoldsDirectory(UPDTRecordName(savedDir[k]).text) ? static_cast<int>(k) : -1;
    if (dirIdx < 0)
        return 0;
    const FIS_DIR_ENTRY &rec = savedDir[static_cast<size_t>(dirIdx)];
    char path[1100];
    if (!UPDTFormatWhole(path, "%s/mtd_%s", dir, UPDTRecordName(rec).text) ||
        UPDTSameAsDevice(__func__, path, gszDevMtdPartition, rec.size) == 0)
        return 0;
    // A run cut off in the middle of its write left a directory that
    // describes neither the old flash nor the new one. Planned from the
    // directory as it was before that run, this run makes the same plan
    // and so writes every partition that run may have left torn.
    HOLKC_LOG_FN(LOG_ERR,
                 "the directory on [%s] is not the one saved in the complete backup [%s]: put back",
                 gszDevMtdPartition, dir);
    bool ignored = false;
    return RestoreRecord(__func__, rec, Entry::kKeep, &ignored) == 0 ? 0 : -1;
}

int UPDTBackupOldPartition(FIS_DIR_ENTRY *list, int n)
{
    if (list == nullptr || n <= 0) {
        HOLKC_LOG_FN(LOG_ERR, "parameter error ");
        return -1;
    }
    // The backup that UPDTTakeUpEarlierBackup went on from, still as it was
    // found, for the directory this run planned from.
    char dir[1024];
    UPDTBackupRun there;
    if (gCompleting && gRun && SameRecords(gRun->saved, list, n) &&
        UPDTFormatWhole(dir, "%s/%s", gszPatchDir, UPDT_FLASH_BACKUP_DIR) &&
        UPDTReadBackupMarker(dir, &there) && UPDTMarkerText(there) == UPDTMarkerText(*gRun)) {
        // Copying the flash now could replace the only good copy of an old
        // image by a torn partition.
        HOLKC_LOG_FN(LOG_ERR, "keep the complete backup of an earlier run in [%s]", dir);
        for (int k = 0; k < n; ++k)
            UPDTSetProgress('P', 30 + 5 * k);
        return 0;
    }
    gCompleting = false;
    gRun.reset();
    if (!UPDTFreshBackupDir(__func__, dir))
        return -1;

    for (int k = 0; k < n; ++k) {
        const UPDTRecordName name(list[k]);
        const char *dev = SzUPDTGetDeviceByName(name.text);
        if (dev == nullptr) {
            HOLKC_LOG_FN(LOG_ERR, "fail to get device path");
            return -1;
        }
        char file[1040];
        if (!UPDTFormatWhole(file, "%s/mtd_%s", dir, name.text) ||
            !UPDTBackupPartition(__func__, dev, file, list[k].size))
            return -1;
        UPDTSetProgress('P', 30 + 5 * k);
    }
    const UPDTBackupRun run = UPDTThisRun(list, n);
    if (!MarkBackupComplete(dir, list, n, run)) {
        HOLKC_LOG_FN(LOG_ERR, "cannot make the backup in [%s] durable: (%d) %s", dir, errno,
                     std::strerror(errno));
        return -1;
    }
    gRun = run;
    return 0;
}

int UPDTRetireBackupMarker()
{
    char dir[1024];
    if (!UPDTFormatWhole(dir, "%s/%s", gszPatchDir, UPDT_FLASH_BACKUP_DIR))
        return -1;
    return UPDTRemoveBackupMarker(__func__, dir);
}

int UPDTDoPatch(FIS_DIR_ENTRY *list, int n)
{
    // With the backup of an earlier, cut-off run any partition may be torn:
    // the rollback compares them all with the backup.
    std::fill(std::begin(gPartitionChanged), std::end(gPartitionChanged), gCompleting);
    if (list == nullptr || n <= 0) {
        HOLKC_LOG_FN(LOG_ERR, "parameter error ");
        return -1;
    }
    const int count = std::clamp(gPatchCount, 0, UPDT_PATCH_TABLE_ROWS);
    bool negative = false;
    for (int i = 0; i < count; ++i)
        negative = negative || gPatchTable[i].balance < 0;
    if (negative) {
        HOLKC_LOG_FN(LOG_ERR, "NEED RESIZE THE PARTITION");
        if (ErrUPDTAdjustPartitionSize(gPatchTable, count) != 0) {
            HOLKC_LOG_FN(LOG_ERR, "fail to resize");
            return -1;
        }
    }
    gProgressTotal =
        static_cast<uint64_t>(7.7 * static_cast<double>(gProgressTotal + PlannedBytes(count)));

    for (int i = 0; i < count; ++i) {
        const UPDTPatchEntry &row = gPatchTable[i];
        if (!row.fneedupdate && gEntryOnly[i] && row.name != nullptr) {
            syslog(LOG_ERR, "%s: rewrite the directory entry of [%s]", __func__, row.name);
            gPartitionChanged[i] = true;
            if (RewriteEntry(__func__, row) != 0)
                return -1;
            continue;
        }
        if (!row.fneedupdate) {
            syslog(LOG_ERR, "%s: skip updating [%s]", __func__, UPDTPrintable(row.name));
            continue;
        }
        if (WritePartition(__func__, i, list, n) != 0)
            return -1;
    }
    // Nothing written, nothing to check: the flash is as it was.
    bool wrote = false;
    for (int i = 0; i < count; ++i)
        wrote = wrote || gPatchTable[i].fneedupdate || gEntryOnly[i];
    if (!wrote)
        return 0;
    // A read that fails once costs one try, as in the write's read-back.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (FlashAsPlanned(__func__, list, n, count))
            return 0;
    }
    return -1;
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
        HOLKC_LOG_FN(LOG_ERR, "parameter error ");
        return -1;
    }
    const int count = std::clamp(gPatchCount, 0, UPDT_PATCH_TABLE_ROWS);
    bool restore[UPDT_PATCH_TABLE_ROWS] = {};
    RowsToRestore(list, n, count, restore);
    // The directory partition goes back first: the directory-entry requests
    // of the other rows need the records it holds, and a write that failed
    // on the directory itself may have left it erased. Every row is tried:
    // one that cannot be restored must not keep the others from it.
    int result = 0;
    bool entryFailed = false;
    for (bool directoryPass : {true, false}) {
        for (int i = 0; i < count; ++i) {
            const UPDTPatchEntry &row = gPatchTable[i];
            if (!restore[i]) {
                if (!directoryPass)
                    syslog(LOG_ERR, "%s: skip recoverying [%s]", __func__, UPDTPrintable(row.name));
                continue;
            }
            if (HoldsDirectory(row.name) != directoryPass)
                continue;
            const int idx = GetIdxByName(row.name, list, n);
            if (idx < 0) {
                HOLKC_LOG_FN(LOG_ERR, "get idx of partition %d [%s] fail", i,
                             UPDTPrintable(row.name));
                result = -1;
                continue;
            }
            // A failed entry request alone is mended by the directory's
            // restore below.
            bool entry = false;
            if (RestoreRecord(__func__, list[idx], Entry::kRewrite, &entry) != 0 && !entry)
                result = -1;
            entryFailed = entryFailed || entry;
        }
    }
    // A directory entry that could not be put back leaves an old image
    // described by the new record; the raw backup of the directory partition
    // holds every record as it was (also those an earlier, cut-off run
    // rewrote, which the list read by this run holds).
    if (entryFailed || gCompleting) {
        int dir = -1;
        for (int k = 0; k < n && dir < 0; ++k)
            dir = HoldsDirectory(UPDTRecordName(list[k]).text) ? k : -1;
        syslog(LOG_ERR, "%s:%d(%s) restoring [%s] whole", __FILE_NAME__, __LINE__, __func__,
               gszDevMtdPartition);
        bool ignored = false;
        if (dir < 0 || RestoreRecord(__func__, list[dir], Entry::kKeep, &ignored) != 0)
            result = -1;
    }
    // What could not be put back survives only in the backup: a later run
    // of this package must go on from it, so its marker stands again (the
    // write's success had removed it).
    char dir[1024];
    if (result != 0 && gRun && UPDTFormatWhole(dir, "%s/%s", gszPatchDir, UPDT_FLASH_BACKUP_DIR) &&
        !UPDTWriteBackupMarker(dir, *gRun) && errno != EEXIST)
        HOLKC_LOG_FN(LOG_ERR, "cannot mark the backup in [%s] complete again: (%d) %s", dir, errno,
                     std::strerror(errno));
    return result;
}
