// The fixed-layout flash engine: planning against the layout the driver
// reports, dd writes by partition number, and a format plus re-partition of
// the whole flash when an image no longer fits. Programs run from argument
// vectors; the command lines in the log are what they amount to.
#include "updater_fixed_layout.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "holkc/owners.h"
#include "holkc/safefile.h"
#include "updater_flash_common.h"
#include "updater_flash_plan.h"
#include "updater_flash_run.h"
#include "updater_flash_store.h"
#include "updater_flash_write.h"
#include "updater_patch_dir.h"
#include "updater_paths.h"
#include "updater_progress.h"
#include "updater_state.h"
#include "updater_text.h"
#include "updater_util.h"
#include "holkc/log.h"

const UPDTPatchEntry gMSysPatchTemplate[UPDT_MSYS_PARTITIONS] = {
    {"RedBoot", "RedBoot.msys", 0, 0, 0, 0, 0, 0, 1},
    {"RedBoot Config", "RedBoot Config", 0, 0, 0, 0, 0, 0, 1},
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 1},
    {"splash", "splash.bmp", 0, 0, 0, 0, 0, 0, 0},
    {"recovery", "recovery.bin", 0, 0, 0, 0, 0, 0, 0},
    {"spare", "spare.bin", 0, 0, 0, 0, 0, 0, 0},
};

namespace {

constexpr char kMtd0[] = "/dev/mtd0";
constexpr char kDd[] = "/bin/dd";
constexpr int kWriteProgress = 65;
// The name the format logs under.
constexpr char kFormatFn[] = "UPDTMSysFormat";

using Fd = HOLKCFd;

// Erase blocks that bytes occupy, as a count of the layout (32 bits).
uint32_t Blocks(uint64_t bytes, uint32_t eb)
{
    return static_cast<uint32_t>(std::min<uint64_t>(UPDTBlockCount(bytes, eb), UINT32_MAX));
}

// The row's image in the patch directory the run holds: its fstat, false
// when it is not there as a regular file.
bool ImageStat(const UPDTPatchEntry &row, struct stat *st)
{
    Fd fd(row.file != nullptr ? UPDTOpenPackageImage(row.file) : -1);
    return fd.get() >= 0 && fstat(fd.get(), st) == 0;
}

// Size of the row's image, or -1.
int64_t ImageSize(const UPDTPatchEntry &row)
{
    struct stat st;
    return ImageStat(row, &st) ? st.st_size : -1;
}

// "<patch dir>/<file>": the row's image as the log names it.
bool ImagePath(char (&out)[1024], const UPDTPatchEntry &row)
{
    return row.file != nullptr && UPDTFormatWhole(out, "%s/%s", gszPatchDir, row.file);
}

// The saved copy of the record's partition, as the log names it.
bool BackupPath(char (&out)[1100], const FIS_DIR_ENTRY &rec)
{
    char dir[1024];
    return UPDTBackupDirPath(dir) && UPDTBackupCopyPath(out, dir, UPDTRecordName(rec).text);
}

// The saved copy of the record's partition: its name in the patch directory
// the run holds ("b@ckup/mtd_<name>"), for dd.
bool BackupName(char (&out)[96], const FIS_DIR_ENTRY &rec)
{
    return UPDTFormatWhole(out, "%s/mtd_%s", UPDT_FLASH_BACKUP_DIR, UPDTRecordName(rec).text);
}

// The saved copy of the record's partition in the backup directory open on
// dir, opened for reading (UPDTOpenBackupCopy), its fstat in *st; -1 when
// there is none.
int OpenBackup(int dir, const FIS_DIR_ENTRY &rec, struct stat *st)
{
    char name[64];
    return dir >= 0 && UPDTBackupCopyName(name, UPDTRecordName(rec).text)
               ? UPDTOpenBackupCopy(dir, name, st)
               : -1;
}

// Size of the saved copy of the record's partition in the backup directory
// open on dir, or -1.
int64_t BackupSize(int dir, const FIS_DIR_ENTRY &rec)
{
    struct stat st;
    Fd fd(OpenBackup(dir, rec, &st));
    return fd.get() >= 0 ? st.st_size : -1;
}

// Rows the engine can work on: no more than the layout's eight partitions,
// and a record for each.
bool RowsFit(int count, int n)
{
    return count <= n && count <= UPDT_MSYS_PARTITIONS;
}

// "dd" of src onto /dev/mtd<j>, with the command line it amounts to for
// the log. The file (inPatch: a package image's name, or a saved copy's
// "b@ckup/mtd_<name>") is read by dd in the patch directory the run holds;
// src is only its path in the log. A backup taken from a partition that has
// since shrunk is cut to the partition (only erased flash lies beyond its
// data): limitBlocks 16 KiB blocks; 0 copies it whole.
struct DdJob {
    char cmd[1200] = "";
    char in[1040] = "";
    char out[32] = "";
    char bs[32] = "";
    char count[32] = "";
    bool ok = false;

    DdJob(const char *src, const char *inPatch, int j, uint32_t limitBlocks)
    {
        ok = UPDTFormatWhole(in, "if=%s", inPatch) && UPDTFormatWhole(out, "of=/dev/mtd%d", j);
        ok = ok && UPDTFormatWhole(bs, "bs=%u", UPDT_DD_BLOCK);
        if (limitBlocks != 0) {
            UPDTFormatWhole(count, "count=%u", limitBlocks);
            UPDTFormatWhole(cmd, "/bin/dd if=\"%s\" of=\"/dev/mtd%d\" %s %s", src, j, bs, count);
        } else {
            UPDTFormatWhole(cmd, "/bin/dd if=\"%s\" of=\"/dev/mtd%d\" %s", src, j, bs);
        }
    }
    bool Run() const
    {
        const char *const argv[] = {kDd, in, out, bs, count[0] != '\0' ? count : nullptr, nullptr};
        if (!ok)
            return false;
        return UPDTPatchRun(argv, {.display = cmd}) == 0;
    }
};

// UPDTMSysFormat, telling in *formatted whether the format request went
// through (from then on every partition's old data is gone, whatever the
// partition request does).
int FormatAndPartition(const uint32_t *counts, int n, bool *formatted)
{
    if (n != UPDT_MSYS_PARTITIONS || counts == nullptr) {
        HOLKC_LOG_FN_AS(LOG_ERR, kFormatFn, "parameter error");
        return -1;
    }
    // The format erases the whole flash: counts that the partition request
    // cannot lay out would leave it erased and without partitions.
    uint64_t total = 0;
    bool empty = false;
    for (int k = 0; k < n; ++k) {
        total += counts[k];
        empty = empty || counts[k] == 0;
    }
    if (empty || total > UPDT_MSYS_FLASH_BLOCKS) {
        HOLKC_LOG_FN_AS(LOG_ERR, kFormatFn, "cannot lay out the partitions (total = %llu blocks%s)",
                        static_cast<unsigned long long>(total),
                        empty ? ", an empty partition" : "");
        return -1;
    }
    Fd fd(open(kMtd0, O_RDWR | O_CLOEXEC));
    if (fd.get() < 0) {
        HOLKC_LOG_FN_AS(LOG_ERR, kFormatFn, "failed to open /dev/mtd0, errno = %d", errno);
        return -1;
    }
    if (ioctl(fd.get(), UPDT_MSYS_REQ_FORMAT, static_cast<unsigned long>(UPDT_MSYS_FLASH_BLOCKS)) !=
        0) {
        HOLKC_LOG_FN_AS(LOG_ERR, kFormatFn, "failed to format, errno = %d", errno);
        return -1;
    }
    *formatted = true;
    if (ioctl(fd.get(), UPDT_MSYS_REQ_PARTITION, counts) != 0) {
        HOLKC_LOG_FN_AS(LOG_ERR, kFormatFn, "failed to partition, errno = %d", errno);
        return -1;
    }
    return 0;
}

// Restores /dev/mtd<j> from the saved copy of rec's partition (backup: its
// path in the log; copy: open on it in the backup directory): dd, then read
// back through copy, with up to three attempts like the write of the
// directory flash. 0 / -1.
int RestorePartition(const char *caller, int j, const FIS_DIR_ENTRY &rec, const char *backup,
                     int copy, int64_t size)
{
    char dev[32];
    char name[96];
    UPDTFormatWhole(dev, "/dev/mtd%d", j);
    if (!BackupName(name, rec))
        return -1;
    const DdJob dd(backup, name, j, 0);
    for (int attempt = 0; attempt < UPDT_FLASH_ATTEMPTS; ++attempt) {
        HOLKC_LOG_FN_AS(LOG_ERR, caller, "command=[%s]", dd.cmd);
        if (dd.Run() && UPDTSameAsDeviceFd(caller, copy, backup, dev, size) == 0)
            return 0;
    }
    HOLKC_LOG_FN_AS(LOG_ERR, caller, "[%s] could not be restored from [%s]", dev, backup);
    return -1;
}

} // namespace

void UPDTMSysFillPatchTable(void)
{
    for (int i = 0; i < UPDT_MSYS_PARTITIONS; ++i)
        gPatchTable[i] = gMSysPatchTemplate[i];
    gPatchTable[UPDT_MSYS_PARTITIONS] = UPDTPatchEntry{};
    gPatchCount = UPDT_MSYS_PARTITIONS;
}

int UPDTMSysGetPartitionInfo(FIS_DIR_ENTRY *list)
{
    if (list == nullptr) {
        HOLKC_LOG_FN(LOG_ERR, "parameter error");
        return -1;
    }
    uint32_t pairs[2 * UPDT_MSYS_PARTITIONS] = {};
    Fd fd(open(kMtd0, O_RDWR | O_CLOEXEC));
    if (fd.get() < 0) {
        HOLKC_LOG_FN(LOG_ERR, "fail to open /dev/mtd0, errno = %d", errno);
        return -1;
    }
    if (ioctl(fd.get(), UPDT_MSYS_REQ_LAYOUT, pairs) != 0) {
        HOLKC_LOG_FN(LOG_ERR, "fail to get partition information, errno = %d", errno);
        return -1;
    }
    // The starts are the running sum of the sizes: a layout beyond the flash
    // would wrap them, and data longer than its partition cannot be planned.
    uint64_t end = 0;
    for (int k = 0; k < UPDT_MSYS_PARTITIONS; ++k) {
        const uint32_t size = pairs[2 * k];
        const uint32_t datalen = pairs[2 * k + 1];
        end += size;
        if (datalen > size || end > uint64_t{UPDT_MSYS_FLASH_BLOCKS} * UPDT_MSYS_ERASE_BLOCK) {
            HOLKC_LOG_FN(LOG_ERR,
                         "bad partition information of /dev/mtd%d: size = 0x%08X, datalen = "
                         "0x%08X",
                         k, size, datalen);
            return -1;
        }
    }
    uint32_t start = 0;
    for (int k = 0; k < UPDT_MSYS_PARTITIONS; ++k) {
        FIS_DIR_ENTRY &rec = list[k];
        std::memset(&rec, 0, sizeof rec);
        if (const char *name = gPatchTable[k].name; name != nullptr)
            std::memcpy(rec.name, name, strnlen(name, sizeof rec.name - 1));
        rec.flash_base = start;
        rec.size = pairs[2 * k];
        rec.data_length = pairs[2 * k + 1];
        start += rec.size;
    }
    return UPDT_MSYS_PARTITIONS;
}

int UPDTMSysInitPatchInfo(FIS_DIR_ENTRY *list, int n)
{
    if (list == nullptr || n <= 0) {
        HOLKC_LOG_FN(LOG_ERR, "parameter error ");
        return -1;
    }
    gEraseBlockSize = UPDT_MSYS_ERASE_BLOCK;
    const uint32_t eb = gEraseBlockSize;
    syslog(LOG_ERR, "Available flash units = %d blocks, eraseblock = %d bytes",
           static_cast<int>(UPDT_MSYS_FLASH_BLOCKS), static_cast<int>(eb));
    const int count = gPatchCount;
    if (count <= 0)
        return 0;
    if (!RowsFit(count, n)) {
        HOLKC_LOG_FN(LOG_ERR, "parameter error ");
        return -1;
    }
    int64_t total = 0;
    for (int j = 0; j < count; ++j) {
        UPDTPatchEntry &row = gPatchTable[j];
        const FIS_DIR_ENTRY &rec = list[j];
        struct stat st;
        uint32_t blocks = 0;
        row.start = rec.flash_base;
        row.size = rec.size;
        if (!ImageStat(row, &st)) {
            HOLKC_LOG_FN(LOG_ERR, "file [%s] not included in the patch package ",
                         UPDTPrintable(row.file));
            row.datalen = rec.data_length;
            blocks = Blocks(rec.data_length, eb);
            row.fneedupdate = 0;
        } else {
            row.datalen = static_cast<uint32_t>(st.st_size);
            blocks = Blocks(static_cast<uint64_t>(st.st_size), eb);
            row.fneedupdate = 1;
        }
        row.balance = UPDTClampInt(int64_t{row.size / eb} - blocks);
        row.delta = 0;
        syslog(LOG_ERR,
               "PATCHINFO: partition[%s] file[%s] start = [0x%08X] size[0x%d] datalen=[0x%08lX] "
               "nblock[%d] balance[%d] fneedupdate[%d]",
               UPDTPrintable(row.name), UPDTPrintable(row.file), row.start,
               static_cast<int>(row.size), static_cast<unsigned long>(row.datalen),
               UPDTClampInt(blocks), row.balance, row.fneedupdate);
        total += blocks;
    }
    if (total > UPDT_MSYS_FLASH_BLOCKS) {
        HOLKC_LOG_FN(LOG_ERR, "the binary size exceeds flash size limit(total = %d blocks)",
                     UPDTClampInt(total));
        return -1;
    }
    return 0;
}

int UPDTMSysFormat(const uint32_t *counts, int n)
{
    bool formatted = false;
    return FormatAndPartition(counts, n, &formatted);
}

int UPDTMSysBackupOldPartition(FIS_DIR_ENTRY *list, int n)
{
    if (list == nullptr || n <= 0 || n > UPDT_MSYS_PARTITIONS) {
        HOLKC_LOG_FN(LOG_ERR, "parameter error ");
        return -1;
    }
    char dir[1024];
    Fd fresh(UPDTFreshBackupDir(__func__, dir));
    if (fresh.get() < 0)
        return -1;
    for (int k = 0; k < n; ++k) {
        const UPDTRecordName name(list[k]);
        char file[1100];
        char copy[64];
        char dev[32];
        if (!UPDTBackupCopyPath(file, dir, name.text) || !UPDTBackupCopyName(copy, name.text) ||
            !UPDTFormatWhole(dev, "/dev/mtd%d", k) ||
            !UPDTBackupPartition(__func__, dev, fresh.get(), file, copy, list[k].size))
            return -1;
        UPDTSetProgress('P', UPDTBackupProgress(k));
    }
    return 0;
}

namespace {

// Whether any row's image no longer fits its partition.
bool AnyRowShort(int count)
{
    for (int j = 0; j < count; ++j) {
        if (gPatchTable[j].balance < 0)
            return true;
    }
    return false;
}

// A group update re-partitions only with every row's image at hand.
bool EveryImagePresent(const char *caller, int count)
{
    for (int j = 0; j < count; ++j) {
        const char *file = gPatchTable[j].file;
        if (ImageSize(gPatchTable[j]) < 0) {
            HOLKC_LOG_FN_AS(LOG_ERR, caller, "failed to update. [%s] does not exist",
                            UPDTPrintable(file));
            return false;
        }
    }
    return true;
}

// Rebalances the rows over the whole flash and leaves the new layout's
// partition sizes in erase blocks in counts. After a re-partition every
// partition is rewritten, those without a new image from their backups: to
// the rebalancing they are all rows to be written, which may move. On
// failure (logged) the rows keep their marks.
bool Relayout(const char *caller, int count, uint32_t (&counts)[UPDT_MSYS_PARTITIONS])
{
    int marked[UPDT_MSYS_PARTITIONS];
    for (int j = 0; j < count; ++j) {
        marked[j] = gPatchTable[j].fneedupdate;
        gPatchTable[j].fneedupdate = 1;
    }
    if (ErrUPDTAdjustPartitionSize(gPatchTable, count) != 0 || gEraseBlockSize == 0) {
        for (int j = 0; j < count; ++j)
            gPatchTable[j].fneedupdate = marked[j];
        HOLKC_LOG_FN_AS(LOG_ERR, caller, "fail to resize");
        return false;
    }
    for (int k = 0; k < UPDT_MSYS_PARTITIONS; ++k)
        counts[k] = Blocks(gPatchTable[k].size, gEraseBlockSize);
    return true;
}

// The format erases every partition; each must then get its data back, so a
// partition without a source that fits its new size stops the update before
// the flash is touched.
bool EveryPartitionRefillable(const char *caller, int backupDir, const FIS_DIR_ENTRY *list,
                              int count, const uint32_t (&counts)[UPDT_MSYS_PARTITIONS])
{
    for (int j = 0; j < count; ++j) {
        const UPDTPatchEntry &row = gPatchTable[j];
        char image[1024];
        char backup[1100];
        const int64_t imageSize = ImagePath(image, row) ? ImageSize(row) : -1;
        const int64_t backupSize =
            BackupPath(backup, list[j]) ? BackupSize(backupDir, list[j]) : -1;
        const uint64_t room = uint64_t{counts[j]} * gEraseBlockSize;
        if (imageSize < 0 && backupSize < 0) {
            HOLKC_LOG_FN_AS(LOG_ERR, caller, "failed to update. [%s] does not exist",
                            UPDTPrintable(row.file));
            return false;
        }
        const uint64_t needed =
            imageSize >= 0 ? static_cast<uint64_t>(imageSize) : uint64_t{list[j].data_length};
        if (needed > room) {
            HOLKC_LOG_FN_AS(LOG_ERR, caller, "[%s] needs %llu bytes, partition %d gets %llu",
                            imageSize >= 0 ? image : backup,
                            static_cast<unsigned long long>(needed), j,
                            static_cast<unsigned long long>(room));
            HOLKC_LOG_FN_AS(LOG_ERR, caller, "fail to resize");
            return false;
        }
    }
    return true;
}

// Writes partition j from the row's new image, or else from its backup (cut
// to the partition's size now: room bytes). False (logged) when neither is
// there or dd fails.
bool WriteRow(const char *caller, int backupDir, const FIS_DIR_ENTRY &rec, int j, uint64_t room,
              bool &changed)
{
    const UPDTPatchEntry &row = gPatchTable[j];
    char image[1024];
    char backup[1100];
    char backupName[96];
    const char *src = nullptr;
    uint32_t limit = 0;
    if (ImagePath(image, row) && ImageSize(row) >= 0) {
        src = image;
    } else if (BackupPath(backup, rec) && BackupName(backupName, rec)) {
        const int64_t size = BackupSize(backupDir, rec);
        if (size >= 0)
            src = backup;
        if (size > 0 && static_cast<uint64_t>(size) > room)
            limit = static_cast<uint32_t>(room / UPDT_DD_BLOCK);
    }
    const bool fromImage = src == image;
    if (src == nullptr) {
        HOLKC_LOG_FN_AS(LOG_ERR, caller, "failed to update. [%s] does not exist",
                        UPDTPrintable(row.file));
        return false;
    }
    const DdJob dd(src, fromImage ? row.file : backupName, j, limit);
    syslog(LOG_ERR, "szCmd=[%s]", dd.cmd);
    changed = true;
    if (!dd.Run())
        return false;
    UPDTSetProgress('P', kWriteProgress + 5 * j);
    HOLKC_LOG_NAMED_AS(LOG_ERR, caller, "Finish updating [%s]", UPDTPrintable(row.name));
    return true;
}

} // namespace

int UPDTMSysDoPatch(FIS_DIR_ENTRY *list, int n, int *pRepartitioned, UPDTFlashRun &run)
{
    std::fill(std::begin(run.changed), std::end(run.changed), false);
    if (list == nullptr || n <= 0 || pRepartitioned == nullptr) {
        HOLKC_LOG_FN(LOG_ERR, "parameter error ");
        return -1;
    }
    const int count = gPatchCount;
    if (count <= 0)
        return 0;
    if (!RowsFit(count, n)) {
        HOLKC_LOG_FN(LOG_ERR, "parameter error ");
        return -1;
    }

    const bool relaid = AnyRowShort(count);
    // The backup directory this run made, opened once: a partition without
    // a new image is written back from its copy there.
    Fd backupDir(UPDTOpenBackupDir());
    uint32_t counts[UPDT_MSYS_PARTITIONS] = {};
    if (relaid) {
        HOLKC_LOG_FN(LOG_ERR, "NEED RE-PARTITION!!");
        if ((gIsGroupUpdate == 1 && !EveryImagePresent(__func__, count)) ||
            !Relayout(__func__, count, counts) ||
            !EveryPartitionRefillable(__func__, backupDir.get(), list, count, counts))
            return -1;
        // Once the format went through the old layout is gone: the rollback
        // must lay it out again and rewrite every partition, even if the
        // partition request failed. A format that never reached the flash
        // changed nothing.
        bool formatted = false;
        const int rc = FormatAndPartition(counts, UPDT_MSYS_PARTITIONS, &formatted);
        if (formatted) {
            *pRepartitioned = 1;
            std::fill(std::begin(run.changed), std::end(run.changed), true);
        }
        if (rc != 0) {
            HOLKC_LOG_FN(LOG_ERR, "fail to resize");
            return -1;
        }
    }

    for (int j = 0; j < count; ++j) {
        if (*pRepartitioned == 0 && gPatchTable[j].fneedupdate == 0) {
            HOLKC_LOG_NAMED(LOG_ERR, "skip updating [%s]", UPDTPrintable(gPatchTable[j].name));
            continue;
        }
        // The partition's size now: re-laid, or as the layout was read.
        const uint64_t room = relaid ? uint64_t{counts[j]} * gEraseBlockSize : list[j].size;
        if (!WriteRow(__func__, backupDir.get(), list[j], j, room, run.changed[j]))
            return -1;
    }
    return 0;
}

int UPDTMSysRollBack(FIS_DIR_ENTRY *list, int n, int repartitioned, const UPDTFlashRun &run)
{
    if (list == nullptr || n <= 0) {
        HOLKC_LOG_FN(LOG_ERR, "parameter error ");
        return -1;
    }
    const int count = std::max(gPatchCount, 0);
    if (!RowsFit(count, n) || (repartitioned == 1 && n < UPDT_MSYS_PARTITIONS)) {
        HOLKC_LOG_FN(LOG_ERR, "parameter error ");
        return -1;
    }
    if (repartitioned == 1) {
        const uint32_t eb = gEraseBlockSize != 0 ? gEraseBlockSize : UPDT_MSYS_ERASE_BLOCK;
        uint32_t counts[UPDT_MSYS_PARTITIONS];
        for (int k = 0; k < UPDT_MSYS_PARTITIONS; ++k)
            counts[k] = Blocks(list[k].size, eb);
        if (UPDTMSysFormat(counts, UPDT_MSYS_PARTITIONS) != 0) {
            HOLKC_LOG_FN(LOG_ERR, "fail to resize");
            return -1;
        }
    }
    // Every partition the write changed is tried: one that cannot be
    // restored must not leave the others holding the failed update's images.
    // A partition the write never reached keeps its old image untouched.
    int result = 0;
    // The backup directory, opened once from the patch directory the run
    // holds: every copy put back is this run's.
    Fd backupDir(UPDTOpenBackupDir());
    for (int j = 0; j < count; ++j) {
        if (repartitioned != 1 && !run.changed[j]) {
            HOLKC_LOG_NAMED(LOG_ERR, "skip recoverying [%s]", UPDTPrintable(gPatchTable[j].name));
            continue;
        }
        char backup[1100] = "";
        struct stat st;
        Fd copy(BackupPath(backup, list[j]) ? OpenBackup(backupDir.get(), list[j], &st) : -1);
        const int64_t size = copy.get() >= 0 ? st.st_size : -1;
        if (size < 0 || static_cast<uint64_t>(size) > list[j].size) {
            HOLKC_LOG_FN(LOG_ERR, "backup [%s] cannot be restored to /dev/mtd%d", backup, j);
            result = -1;
            continue;
        }
        if (RestorePartition(__func__, j, list[j], backup, copy.get(), size) != 0) {
            result = -1;
            continue;
        }
        UPDTSetProgress('P', kWriteProgress + 5 * j);
        HOLKC_LOG_NAMED(LOG_ERR, "Finish updating [%s]", UPDTPrintable(gPatchTable[j].name));
    }
    return result;
}
