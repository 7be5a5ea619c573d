/*
 * Shared helpers for the flash engines: bounded whole-file reads of package images and saved
 * copies, the record of where this run placed each partition device, edits and listings of
 * directory records held in memory, and paths inside the backup directory. UPDTPlacePartition and
 * UPDTPlacedAt share run.windows, which holds at most one window per device. UPDTApplyEntry and
 * UPDTRecordsIn walk a directory alike, stopping at a record whose first byte is 0xFF or where no
 * whole record remains.
 */
#include "updater_flash_common.h"

#include <fcntl.h>
#include <syslog.h>

#include <cstring>
#include <string>

#include <cerrno>
#include <unistd.h>

#include "holkc/owners.h"
#include "holkc/safefile.h"

#include "updater_patch_dir.h"
#include "updater_paths.h"
#include "updater_sync.h"
#include "updater_text.h"
#include "updater_util.h"

int UPDTOpenImage(const char *path)
{
    return HOLKCFileOpenRegular(path, O_RDONLY, nullptr);
}

int UPDTOpenPackageImage(const char *name)
{
    return UPDTPatchOpenRegular(name, O_RDONLY | O_NOFOLLOW, nullptr);
}

bool UPDTReadAll(int fd, size_t limit, std::vector<unsigned char> *out)
{
    out->clear();
    unsigned char buf[4096];
    for (;;) {
        const ssize_t got = read(fd, buf, sizeof buf);
        // Only an interrupted read is retried; any other error fails the whole read.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        out->insert(out->end(), buf, buf + got);
        // The limit is checked after each chunk: a 10000-byte file with limit 8192 passes two
        // reads (8192 bytes, not over), then fails on the third (10000).
        if (out->size() > limit)
            return false;
    }
}

bool UPDTReadImage(const char *path, size_t limit, std::vector<unsigned char> *out)
{
    HOLKCFd fd(UPDTOpenImage(path));
    return fd.get() >= 0 && UPDTReadAll(fd.get(), limit, out);
}

bool UPDTReadPackageImage(const char *name, size_t limit, std::vector<unsigned char> *out)
{
    HOLKCFd fd(UPDTOpenPackageImage(name));
    return fd.get() >= 0 && UPDTReadAll(fd.get(), limit, out);
}

int UPDTPlacePartition(UPDTFlashRun &run, const char *dev, uint32_t start, uint32_t size)
{
    // The device's old window is forgotten before the request, so a failed request leaves no
    // window known and UPDTPlacedAt answers false for it.
    std::erase_if(run.windows, [&](const UPDTWindow &w) { return w.dev == dev; });
    if (VORNMTDModifyPartitionSize(dev, start, size) != 0)
        return -1;
    run.windows.push_back({dev, start, size});
    return 0;
}

bool UPDTPlacedAt(const UPDTFlashRun &run, const char *dev, uint32_t start, uint32_t size)
{
    return std::any_of(run.windows.begin(), run.windows.end(), [&](const UPDTWindow &w) {
        return w.dev == dev && w.start == start && w.size == size;
    });
}

bool UPDTApplyEntry(unsigned char *dir, size_t len, const char *name, uint32_t start, uint32_t size,
                    uint32_t datalen)
{
    // The request carries at most 15 characters of the name.
    char cut[sizeof FIS_ENTRY_UPDATE::name] = {};
    // cut starts zeroed and takes at most 15 bytes, so it is always terminated; a 20-character
    // name is matched by its first 15.
    std::memcpy(cut, name, strnlen(name, sizeof cut - 1));
    for (size_t at = 0; at + sizeof(FIS_DIR_ENTRY) <= len && dir[at] != 0xFF;
         at += sizeof(FIS_DIR_ENTRY)) {
        FIS_DIR_ENTRY rec;
        // The record is copied out and back rather than used in place, since dir + at need not be
        // aligned for FIS_DIR_ENTRY.
        std::memcpy(&rec, dir + at, sizeof rec);
        if (VORNMTDFisNameIs(rec.name, cut)) {
            rec.flash_base = start;
            rec.size = size;
            rec.data_length = datalen;
            std::memcpy(dir + at, &rec, sizeof rec);
            return true;
        }
    }
    return false;
}

std::vector<FIS_DIR_ENTRY> UPDTRecordsIn(const unsigned char *dir, size_t len)
{
    std::vector<FIS_DIR_ENTRY> out;
    for (size_t at = 0; at + sizeof(FIS_DIR_ENTRY) <= len && dir[at] != 0xFF;
         at += sizeof(FIS_DIR_ENTRY)) {
        out.emplace_back();
        std::memcpy(&out.back(), dir + at, sizeof(FIS_DIR_ENTRY));
    }
    return out;
}

bool UPDTBackupDirPath(char (&out)[1024])
{
    return UPDTFormatWhole(out, "%s/%s", gszPatchDir, UPDT_FLASH_BACKUP_DIR);
}

bool UPDTBackupCopyPath(char (&out)[1100], const char *dir, const char *name)
{
    return UPDTFormatWhole(out, "%s/mtd_%s", dir, name);
}

bool UPDTBackupCopyName(char (&out)[64], const char *name)
{
    return UPDTFormatWhole(out, "mtd_%s", name);
}

int UPDTOpenBackupDir()
{
    // The backup directory's mode: nobody but root may search it, so nobody
    // can give a copy or the marker a second name (the appliance's kernel
    // lets any user hard-link a file they can reach) or read a copy of the
    // flash.
    constexpr mode_t kBackupDirMode = 0700;
    // fstatat does not follow a link, so a link at the name counts as present and goes on to
    // HOLKCDirOpenKept; an absent entry returns -1 with fstatat's errno.
    const int patch = UPDTPatchDirFd();
    char shown[1024];
    struct stat st;
    if (patch < 0 || !UPDTBackupDirPath(shown) ||
        fstatat(patch, UPDT_FLASH_BACKUP_DIR, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    // One that is not recognisably the run's own is moved aside whole and
    // the directory made afresh.
    return HOLKCDirOpenKept(patch, UPDT_FLASH_BACKUP_DIR, kBackupDirMode, HOLKC_KEPT_MOVE_ASIDE,
                            shown);
}

int UPDTOpenBackupCopy(int dir, const char *name, struct stat *st)
{
    return HOLKCFileOpenRegularAt(dir, name, O_RDONLY | O_NOFOLLOW, st);
}
