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
#include "updater_flash_run.h"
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

// The file a write puts onto a device or compares with it. shown is its path
// in the log. A package image is open on fd, the one descriptor the write
// examined, reads and checks it through, from its start at each use; a saved
// copy of a partition (fd -1) is opened by that path at each use.
struct Source {
    const char *shown;
    int fd = -1;
};

// The copy and the read-back walk the image file alike: bufsize pieces, each
// counted into the progress (when progress is set: a backup's check and a
// restore are no part of the write's progress), and a file that must come to
// exactly len bytes. The copy writes each piece to dev; the read-back
// (verify) reads the same length from dev and compares. Logs under the
// caller's name.
int CopyOrVerify(const char *caller, const Source &source, const char *dev, int64_t len,
                 size_t bufsize, bool verify, bool progress = true)
{
    const char *src = source.shown;
    if (src == nullptr || dev == nullptr || len <= 0 || bufsize == 0)
        return -1;
    Fd opened(source.fd < 0 ? UPDTOpenImage(src) : -1);
    const int file = source.fd < 0 ? opened.get() : source.fd;
    if (file < 0) {
        HOLKC_LOG_AT(LOG_ERR, caller, "open [%s] error: (%d) %s.", src, errno,
                     std::strerror(errno));
        return -1;
    }
    if (lseek(file, 0, SEEK_SET) != 0) {
        HOLKC_LOG_AT(LOG_ERR, caller, "read file [%s] error: (%d) %s.", src, errno,
                     std::strerror(errno));
        return -1;
    }
    Fd flash(open(dev, (verify ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
    if (flash.get() < 0) {
        HOLKC_LOG_AT(LOG_ERR, caller, "open [%s] error: (%d) %s.", dev, errno,
                     std::strerror(errno));
        return -1;
    }
    Buffer want(static_cast<unsigned char *>(std::malloc(bufsize)));
    Buffer have(verify && want ? static_cast<unsigned char *>(std::malloc(bufsize)) : nullptr);
    if (!want || (verify && !have)) {
        HOLKC_LOG_AT(LOG_ERR, caller, "malloc [%zd] fail: (%d) %s.", static_cast<ssize_t>(bufsize),
                     errno, std::strerror(errno));
        return -1;
    }
    int64_t total = 0;
    for (;;) {
        errno = 0;
        ssize_t got = read(file, want.get(), bufsize);
        if (got == 0)
            break;
        if (got < 0) {
            HOLKC_LOG_AT(LOG_ERR, caller, "read file [%s] error: (%d) %s.", src, errno,
                         std::strerror(errno));
            return -1;
        }
        if (!verify) {
            ssize_t put = write(flash.get(), want.get(), static_cast<size_t>(got));
            if (put != got) {
                HOLKC_LOG_AT(LOG_ERR, caller, "write file [%s] error: (%d) %s.", dev, errno,
                             std::strerror(errno));
                return -1;
            }
        } else {
            errno = 0;
            ssize_t back = read(flash.get(), have.get(), static_cast<size_t>(got));
            if (back != got) {
                HOLKC_LOG_AT(LOG_ERR, caller, "read file [%s] error: (%d) %s.", dev, errno,
                             std::strerror(errno));
                return -1;
            }
            if (std::memcmp(want.get(), have.get(), static_cast<size_t>(got)) != 0) {
                HOLKC_LOG_AT(LOG_ERR, caller, "compare file [%s] vs [%s] error at offset 0x%lld",
                             src, dev, static_cast<long long>(total));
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
        HOLKC_LOG_AT(LOG_ERR, caller, "read file [%s] only %lld bytes, %lld bytes needed: (%d) %s.",
                     src, static_cast<long long>(total), static_cast<long long>(len), errno,
                     std::strerror(errno));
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

// The row's image, opened in the patch directory the run holds (path names
// it in the log), if it can be written at all: an image that is missing,
// empty, not of the planned length or larger than its partition would fail
// every attempt after the erase and leave the partition without any image:
// such a row is refused (-1) before its partition is touched.
int OpenUsableImage(const char *caller, const UPDTPatchEntry &row, const char *path)
{
    Fd fd(UPDTOpenPackageImage(row.file));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
        HOLKC_LOG_AT(LOG_ERR, caller, "image [%s] of [%s] cannot be used: (%d) %s.", path, row.name,
                     errno, std::strerror(errno));
        return -1;
    }
    if (!S_ISREG(st.st_mode) || row.datalen == 0 || st.st_size != static_cast<off_t>(row.datalen) ||
        row.datalen > row.size) {
        HOLKC_LOG_AT(LOG_ERR, caller,
                     "image [%s] of [%s] has %lld bytes, %lld bytes planned in a partition of "
                     "%lld bytes",
                     path, row.name, static_cast<long long>(st.st_size),
                     static_cast<long long>(row.datalen), static_cast<long long>(row.size));
        return -1;
    }
    return fd.Release();
}

// Erases the device: whole 512 KiB ranges, then single erase blocks for the
// rest. False when the rest is not a whole number of erase blocks, or when a
// range could not be erased: NOR flash programmed over bytes it still holds
// keeps old AND new, so nothing may be written after such a pass. progress:
// count the pass into the write's "P" value.
bool ErasePass(const char *caller, const char *dev, const mtd_info_user &info, bool progress)
{
    const uint32_t size = info.size;
    const uint32_t eb = info.erasesize;
    const uint32_t rest = size % kEraseChunk;
    if (rest % eb != 0) {
        HOLKC_LOG_NAMED_AS(LOG_ERR, caller,
                           "VORNMTDErasePartition() fail, Erase MTD rest of size fail !!");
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
        const char *caller;
        bool progress;
    } pass{caller, progress};
    auto after = [](const VORN_MTD_RANGE *range, int rc, void *ctx) {
        const Pass &p = *static_cast<const Pass *>(ctx);
        if (rc != 0)
            HOLKC_LOG_NAMED_AS(LOG_ERR, p.caller, "VORNMTDErasePartitionRange() %d - %d fail",
                               static_cast<int>(range->start),
                               static_cast<int>(range->start + range->length));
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
        HOLKC_LOG_AT(LOG_ERR, caller, "[%s] is not erased whole: nothing is written over it", dev);
        return false;
    }
    return true;
}

enum class Attempt { kWritten, kAgain, kStop };

// One attempt at putting the file src (len bytes) onto dev: unlock, erase,
// copy and read back. A device whose geometry is unusable stops at once,
// before anything is erased; *changed is set before the first erase.
Attempt WriteAttempt(const char *caller, const char *dev, const Source &src, int64_t len,
                     ssize_t attempt, bool progress, bool *changed)
{
    if (VORNMTDUnlock(dev) != 0) {
        HOLKC_LOG_NAMED_AS(LOG_ERR, caller, "unlock [%s] fail", dev);
        return Attempt::kAgain;
    }
    HOLKC_LOG_AT(LOG_ERR, caller, "Try to Erase MTD Partition(%s), [%zd/%d]...", dev, attempt,
                 UPDT_FLASH_ATTEMPTS);
    mtd_info_user info{};
    if (VORNMTDGetDeviceInfo(dev, &info, sizeof info) != 0) {
        syslog(LOG_ERR, "Failed to get information of the device [%s]!!\n", dev);
        HOLKC_LOG_AT(LOG_ERR, caller, "Try to Update [%s] %zd counts failed ...", dev, attempt);
        return Attempt::kStop;
    }
    // An erase block of 0 leaves no erase plan: such a geometry is as
    // unusable as an unreadable one.
    if (info.erasesize == 0 || info.erasesize > kEraseChunk) {
        if (info.erasesize == 0)
            HOLKC_LOG_AT(LOG_ERR, caller, "erase size of [%s] is 0", dev);
        else
            HOLKC_LOG_AT(LOG_ERR, caller,
                         "ERROR!! Erase Size Per Cycle Smaller Than Flash Minimal Erase Size!!");
        HOLKC_LOG_AT(LOG_ERR, caller, "Try to Update [%s] %zd counts failed ...", dev, attempt);
        return Attempt::kStop;
    }
    *changed = true;
    // A pass that failed costs the attempt before anything is written.
    if (!ErasePass(caller, dev, info, progress))
        return Attempt::kAgain;
    HOLKC_LOG_AT(LOG_ERR, caller, "Try to Write MTD Partition(%s), [%zd/%d]...", dev, attempt,
                 UPDT_FLASH_ATTEMPTS);
    if (CopyOrVerify("UPDTCopyFile", src, dev, len, kCopyBuffer, false, progress) != 0)
        return Attempt::kAgain;
    HOLKC_LOG_AT(LOG_ERR, caller, "Try to Verify MTD Partition(%s), [%zd/%d]...", dev, attempt,
                 UPDT_FLASH_ATTEMPTS);
    if (CopyOrVerify("UPDTVerifyFile", src, dev, len, kVerifyChunk, true, progress) != 0)
        return Attempt::kAgain;
    return Attempt::kWritten;
}

// Puts the file src (len bytes) onto dev with up to three attempts: the
// write of a new image and the restore of a backup alike. progressBase: the
// write's progress before this partition (work of the earlier rows), or
// null for a restore, which shows no progress. *changed is set once the
// device's content may have changed. 0 / -1.
int WriteDevice(const char *caller, const char *dev, const Source &src, int64_t len,
                const uint64_t *progressBase, bool *changed)
{
    for (ssize_t attempt = 0; attempt < UPDT_FLASH_ATTEMPTS; ++attempt) {
        if (progressBase != nullptr) {
            gProgressDone = gEraseWorkDone + *progressBase;
            WriteFlashProgress();
        }
        switch (WriteAttempt(caller, dev, src, len, attempt, progressBase != nullptr, changed)) {
        case Attempt::kWritten: return 0;
        case Attempt::kStop: return -1;
        case Attempt::kAgain: break;
        }
    }
    HOLKC_LOG_AT(LOG_ERR, caller, "Try to Update [%s] %zd counts failed ...", dev,
                 static_cast<ssize_t>(UPDT_FLASH_ATTEMPTS));
    return -1;
}

// Sends the directory entry of the partition name: start, size and data
// length. 0 / -1.
int RewriteEntry(const char *caller, const char *name, uint32_t start, uint32_t size,
                 uint32_t datalen)
{
    FIS_ENTRY_UPDATE entry{};
    CopyEntryName(entry, name);
    entry.start = start;
    entry.size = size;
    entry.datalen = datalen;
    if (VORNMTDModifyFISEntry(gszDevMtdPartition, &entry) != 0) {
        HOLKC_LOG_NAMED_AS(LOG_ERR, caller, "VORNMTDModifyFISEntry() fail");
        return -1;
    }
    return 0;
}

int RewriteEntry(const char *caller, const UPDTPatchEntry &row)
{
    return RewriteEntry(caller, row.name, row.start, row.size, row.datalen);
}

// Writes one row: place, write with up to three attempts, then the
// directory entry. The row counts as changed (changed) from a
// placement that moves it (list: the directory as read before) or its first
// erase on. 0 / -1.
int WritePartition(const char *caller, int index, const FIS_DIR_ENTRY *list, int n, bool &changed,
                   UPDTFlashRun &run)
{
    const UPDTPatchEntry &row = gPatchTable[index];
    const char *dev = SzUPDTGetDeviceByName(row.name);
    if (dev == nullptr) {
        HOLKC_LOG_FN_AS(LOG_ERR, caller, "fail to get device path");
        return -1;
    }
    char path[1024];
    if (row.file == nullptr || !UPDTFormatWhole(path, "%s/%s", gszPatchDir, row.file)) {
        HOLKC_LOG_AT(LOG_ERR, caller, "no image path for [%s]", row.name);
        return -1;
    }
    Fd image(OpenUsableImage(caller, row, path));
    if (image.get() < 0)
        return -1;
    // A partition that moves (or that the directory does not describe) is
    // changed by the request itself, whether or not it succeeds. One the
    // write already counts as changed (an earlier, cut-off run may have left
    // it torn) stays so, whatever this attempt does to it.
    const int idx = GetIdxByName(row.name, list, n);
    changed = changed || idx < 0 || list[idx].flash_base != row.start || list[idx].size != row.size;
    if (UPDTPlacePartition(run, dev, row.start, row.size) != 0) {
        HOLKC_LOG_NAMED_AS(LOG_ERR, caller, "VORNMTDModifyPartitionSize() fail");
        return -1;
    }
    const uint64_t before = kReadBackWeight * PlannedBytes(index);
    if (WriteDevice(caller, dev, {path, image.get()}, row.datalen, &before, &changed) != 0)
        return -1;

    if (RewriteEntry(caller, row) != 0)
        return -1;
    HOLKC_LOG_NAMED_AS(LOG_ERR, caller, "Finish updating [%s]", row.name);
    return 0;
}

} // namespace

// Is the row's partition the FIS directory's own?
bool UPDTHoldsDirectory(const char *name)
{
    const char *dev = name != nullptr ? SzUPDTGetDeviceByName(name) : nullptr;
    return dev != nullptr && std::strcmp(dev, gszDevMtdPartition) == 0;
}

// The directory records on dev (a device, or a saved copy of one), or false
// (logged under caller).
bool UPDTReadDirectory(const char *caller, const char *dev, std::vector<FIS_DIR_ENTRY> *out)
{
    int bytes = 0;
    const int n = VORNMTDGetPartitionInfo(dev, nullptr, 0, &bytes);
    if (n > 0) {
        out->assign(static_cast<size_t>(n), FIS_DIR_ENTRY{});
        if (VORNMTDGetPartitionInfo(dev, out->data(), bytes, &bytes) == n)
            return true;
    }
    HOLKC_LOG_AT(LOG_ERR, caller, "cannot read the directory of [%s]", dev);
    return false;
}

namespace {

// Do the first and the last piece of the package image file (len bytes; src
// its path in the log) lie at the start of dev? The whole image was read
// back right after it was written; this finds a later write or placement
// that went over it.
bool ImageAtStart(const char *caller, const char *file, const char *src, const char *dev,
                  uint32_t len)
{
    Fd in(UPDTOpenPackageImage(file));
    Fd flash(open(dev, O_RDONLY | O_CLOEXEC));
    unsigned char want[kVerifyChunk];
    unsigned char have[kVerifyChunk];
    const size_t piece = std::min<size_t>(len, kVerifyChunk);
    for (off_t at : {off_t{0}, static_cast<off_t>(len - piece)}) {
        if (in.get() < 0 || flash.get() < 0 ||
            pread(in.get(), want, piece, at) != static_cast<ssize_t>(piece) ||
            pread(flash.get(), have, piece, at) != static_cast<ssize_t>(piece) ||
            std::memcmp(want, have, piece) != 0) {
            HOLKC_LOG_AT(LOG_ERR, caller, "[%s] does not hold [%s] at offset %lld", dev, src,
                         static_cast<long long>(at));
            return false;
        }
    }
    return true;
}

// The records the directory must hold once the write is done: those of
// list (read before it), changed as the write itself changed them, in table
// order: each row's entry request, and the package's own directory image,
// which replaces them all where its row is written. false (logged under caller)
// when that image cannot be read.
bool WrittenDirectory(const char *caller, const FIS_DIR_ENTRY *list, int n, int count,
                      const bool (&entryOnly)[UPDT_PATCH_TABLE_ROWS],
                      std::vector<FIS_DIR_ENTRY> *out)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(list);
    std::vector<unsigned char> dir(bytes, bytes + static_cast<size_t>(n) * sizeof(FIS_DIR_ENTRY));
    for (int i = 0; i < count; ++i) {
        const UPDTPatchEntry &row = gPatchTable[i];
        if (row.name == nullptr || !(row.fneedupdate || entryOnly[i]))
            continue;
        if (row.fneedupdate && UPDTHoldsDirectory(row.name) &&
            (row.file == nullptr || !UPDTReadPackageImage(row.file, row.size, &dir))) {
            HOLKC_LOG_AT(LOG_ERR, caller, "cannot read the directory image of [%s]", row.name);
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
bool FlashAsPlanned(const char *caller, const FIS_DIR_ENTRY *list, int n, int count,
                    const bool (&entryOnly)[UPDT_PATCH_TABLE_ROWS])
{
    std::vector<FIS_DIR_ENTRY> want;
    std::vector<FIS_DIR_ENTRY> now;
    if (!WrittenDirectory(caller, list, n, count, entryOnly, &want) ||
        !UPDTReadDirectory(caller, gszDevMtdPartition, &now))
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
            HOLKC_LOG_AT(LOG_ERR, caller, "no directory record of [%s]", row.name);
            return false;
        }
        const FIS_DIR_ENTRY &rec = now[static_cast<size_t>(idx)];
        const uint32_t start = want[static_cast<size_t>(wanted)].flash_base;
        const uint32_t size = want[static_cast<size_t>(wanted)].size;
        const uint32_t datalen = want[static_cast<size_t>(wanted)].data_length;
        if (rec.flash_base != start || rec.size != size || rec.data_length != datalen) {
            HOLKC_LOG_AT(LOG_ERR, caller,
                         "directory record of [%s] holds start 0x%08X size 0x%08X length "
                         "0x%08X, not 0x%08X 0x%08X 0x%08X",
                         row.name, rec.flash_base, rec.size, rec.data_length, start, size, datalen);
            return false;
        }
    }
    if (int a, b; UPDTFirstOverlap(now.data(), m, &a, &b)) {
        HOLKC_LOG_AT(LOG_ERR, caller, "partitions [%.16s] and [%.16s] overlap",
                     now[static_cast<size_t>(a)].name, now[static_cast<size_t>(b)].name);
        return false;
    }
    for (int i = 0; i < count; ++i) {
        const UPDTPatchEntry &row = gPatchTable[i];
        // The directory's own partition was checked through its records:
        // its entry requests changed it after its image was written.
        if (!row.fneedupdate || UPDTHoldsDirectory(row.name))
            continue;
        const char *dev = SzUPDTGetDeviceByName(row.name);
        char path[1024];
        if (dev == nullptr || row.file == nullptr ||
            !UPDTFormatWhole(path, "%s/%s", gszPatchDir, row.file) ||
            !ImageAtStart(caller, row.file, path, dev, row.datalen))
            return false;
    }
    return true;
}

} // namespace

// Puts the partition of the directory record rec back from its backup:
// placed where the record says, then written like an image (erase, copy,
// read-back, three attempts), then, with UPDTEntryMode::kRewrite, its directory
// entry. entryFailed is set when only the entry request failed. 0 / -1.
int UPDTRestoreRecord(const char *caller, int dir, const FIS_DIR_ENTRY &rec,
                      UPDTEntryMode entryMode, bool *entryFailed, UPDTFlashRun &run)
{
    const UPDTRecordName name(rec);
    const char *dev = SzUPDTGetDeviceByName(name.text);
    if (dev == nullptr) {
        HOLKC_LOG_FN_AS(LOG_ERR, caller, "fail to get device path");
        return -1;
    }
    char shownDir[1024];
    char backup[1100];
    char copyName[64];
    if (!UPDTBackupDirPath(shownDir) || !UPDTBackupCopyPath(backup, shownDir, name.text) ||
        !UPDTBackupCopyName(copyName, name.text)) {
        HOLKC_LOG_AT(LOG_ERR, caller, "no backup path for [%s]", name.text);
        return -1;
    }
    // The partition is erased only when there is something to put back.
    struct stat st;
    Fd copy(dir >= 0 ? UPDTOpenBackupCopy(dir, copyName, &st) : -1);
    if (copy.get() < 0 || st.st_size <= 0 || st.st_size > static_cast<off_t>(rec.size)) {
        HOLKC_LOG_AT(LOG_ERR, caller, "backup [%s] cannot be restored to [%s]", backup, dev);
        return -1;
    }
    // A window this run already gave the device is not requested again.
    if (!UPDTPlacedAt(run, dev, rec.flash_base, rec.size) &&
        UPDTPlacePartition(run, dev, rec.flash_base, rec.size) != 0) {
        HOLKC_LOG_NAMED_AS(LOG_ERR, caller, "VORNMTDModifyPartitionSize() fail");
        return -1;
    }
    // A partition that still holds its backup is not erased.
    if (UPDTSameAsDeviceFd(caller, copy.get(), backup, dev, st.st_size) == 0) {
        HOLKC_LOG_AT(LOG_ERR, caller, "[%s] holds its backup", dev);
    } else {
        HOLKC_LOG_AT(LOG_ERR, caller, "VORNMTDErasePartition(%s)...", dev);
        bool erased = false;
        if (WriteDevice(caller, dev, {backup, copy.get()}, st.st_size, nullptr, &erased) != 0) {
            HOLKC_LOG_AT(LOG_ERR, caller, "[%s] could not be restored from [%s]", dev, backup);
            return -1;
        }
    }
    if (entryMode == UPDTEntryMode::kKeep)
        return 0;
    if (RewriteEntry(caller, name.text, rec.flash_base, rec.size, rec.data_length) != 0) {
        *entryFailed = true;
        return -1;
    }
    return 0;
}

namespace {

// The rows the rollback puts back: those the write changed, and those whose
// old place in the flash a changed row's new place overlaps (a grown
// partition erases into its neighbour's old range).
void RowsToRestore(const FIS_DIR_ENTRY *list, int n, int count,
                   const bool (&changed)[UPDT_PATCH_TABLE_ROWS],
                   bool (&restore)[UPDT_PATCH_TABLE_ROWS])
{
    for (int i = 0; i < count; ++i)
        restore[i] = changed[i];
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
            restore[j] = changed[i] && c.start < to && uint64_t{c.start} + c.size > from;
        }
    }
}

} // namespace

int UPDTSameAsDeviceFd(const char *caller, int fd, const char *shown, const char *dev, int64_t len)
{
    if (fd < 0)
        return -1;
    return CopyOrVerify(caller, {shown, fd}, dev, len, kVerifyChunk, true, false);
}

int UPDTDoPatch(FIS_DIR_ENTRY *list, int n, UPDTFlashRun &run)
{
    // With the backup of an earlier, cut-off run any partition may be torn:
    // the rollback compares them all with the backup.
    std::fill(std::begin(run.changed), std::end(run.changed), run.completing);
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
        if (ErrUPDTAdjustPartitionSize(gPatchTable, count, run.planned) != 0) {
            HOLKC_LOG_FN(LOG_ERR, "fail to resize");
            return -1;
        }
    }
    gProgressTotal =
        static_cast<uint64_t>(7.7 * static_cast<double>(gProgressTotal + PlannedBytes(count)));

    for (int i = 0; i < count; ++i) {
        const UPDTPatchEntry &row = gPatchTable[i];
        if (!row.fneedupdate && run.entryOnly[i] && row.name != nullptr) {
            HOLKC_LOG_NAMED(LOG_ERR, "rewrite the directory entry of [%s]", row.name);
            run.changed[i] = true;
            if (RewriteEntry(__func__, row) != 0)
                return -1;
            continue;
        }
        if (!row.fneedupdate) {
            HOLKC_LOG_NAMED(LOG_ERR, "skip updating [%s]", UPDTPrintable(row.name));
            continue;
        }
        if (WritePartition(__func__, i, list, n, run.changed[i], run) != 0)
            return -1;
    }
    // Nothing written, nothing to check: the flash is as it was.
    bool wrote = false;
    for (int i = 0; i < count; ++i)
        wrote = wrote || gPatchTable[i].fneedupdate || run.entryOnly[i];
    if (!wrote)
        return 0;
    // A read that fails once costs one try, as in the write's read-back.
    for (int attempt = 0; attempt < UPDT_FLASH_ATTEMPTS; ++attempt) {
        if (FlashAsPlanned(__func__, list, n, count, run.entryOnly))
            return 0;
    }
    return -1;
}

int UPDTCopyFile(const char *src, const char *dev, int64_t len, size_t bufsize)
{
    return CopyOrVerify(__func__, {src}, dev, len, bufsize, false);
}

int UPDTVerifyFile(const char *src, const char *dev, int64_t len, size_t bufsize)
{
    return CopyOrVerify(__func__, {src}, dev, len, bufsize, true);
}

int UPDTRollBack(FIS_DIR_ENTRY *list, int n, UPDTFlashRun &run)
{
    if (list == nullptr || n <= 0) {
        HOLKC_LOG_FN(LOG_ERR, "parameter error ");
        return -1;
    }
    const int count = std::clamp(gPatchCount, 0, UPDT_PATCH_TABLE_ROWS);
    bool restore[UPDT_PATCH_TABLE_ROWS] = {};
    RowsToRestore(list, n, count, run.changed, restore);
    // The directory partition goes back first: the directory-entry requests
    // of the other rows need the records it holds, and a write that failed
    // on the directory itself may have left it erased. Every row is tried:
    // one that cannot be restored must not keep the others from it.
    int result = 0;
    bool entryFailed = false;
    // The backup directory, opened once from the patch directory the run
    // holds: every copy the rollback puts back is this run's.
    Fd backupDir(UPDTOpenBackupDir());
    for (bool directoryPass : {true, false}) {
        for (int i = 0; i < count; ++i) {
            const UPDTPatchEntry &row = gPatchTable[i];
            if (!restore[i]) {
                if (!directoryPass)
                    HOLKC_LOG_NAMED(LOG_ERR, "skip recoverying [%s]", UPDTPrintable(row.name));
                continue;
            }
            if (UPDTHoldsDirectory(row.name) != directoryPass)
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
            if (UPDTRestoreRecord(__func__, backupDir.get(), list[idx], UPDTEntryMode::kRewrite,
                                  &entry, run) != 0 &&
                !entry)
                result = -1;
            entryFailed = entryFailed || entry;
        }
    }
    // A directory entry that could not be put back leaves an old image
    // described by the new record; the raw backup of the directory partition
    // holds every record as it was (also those an earlier, cut-off run
    // rewrote, which the list read by this run holds).
    if (entryFailed || run.completing) {
        int dir = -1;
        for (int k = 0; k < n && dir < 0; ++k)
            dir = UPDTHoldsDirectory(UPDTRecordName(list[k]).text) ? k : -1;
        HOLKC_LOG_AT(LOG_ERR, __func__, "restoring [%s] whole", gszDevMtdPartition);
        bool ignored = false;
        if (dir < 0 || UPDTRestoreRecord(__func__, backupDir.get(), list[dir], UPDTEntryMode::kKeep,
                                         &ignored, run) != 0)
            result = -1;
    }
    // What could not be put back survives only in the backup: a later run
    // of this package must go on from it, so its marker stands again (the
    // write's success had removed it).
    char dir[1024];
    if (result != 0 && run.backup && backupDir.get() >= 0 && UPDTBackupDirPath(dir) &&
        !UPDTWriteBackupMarker(backupDir.get(), *run.backup))
        HOLKC_LOG_FN(LOG_ERR, "cannot mark the backup in [%s] complete again: (%d) %s", dir, errno,
                     std::strerror(errno));
    return result;
}
