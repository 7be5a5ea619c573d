#include "updater_flash_common.h"

#include <fcntl.h>
#include <syslog.h>

#include <cstring>
#include <string>

#include <cerrno>
#include <unistd.h>

#include "holkc/owners.h"
#include "holkc/safefile.h"

#include "updater_paths.h"
#include "updater_sync.h"
#include "updater_text.h"
#include "updater_util.h"

bool gPartitionChanged[UPDT_PATCH_TABLE_ROWS] = {};
bool gEntryOnly[UPDT_PATCH_TABLE_ROWS] = {};

namespace {

// The windows this process gave the partition devices, by device path.
struct Window {
    std::string dev;
    uint32_t start = 0;
    uint32_t size = 0;
};
std::vector<Window> gWindows;

} // namespace

int UPDTOpenImage(const char *path)
{
    return HOLKCFileOpenRegular(path, O_RDONLY, nullptr);
}

bool UPDTReadAll(int fd, size_t limit, std::vector<unsigned char> *out)
{
    out->clear();
    unsigned char buf[4096];
    for (;;) {
        const ssize_t got = read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        out->insert(out->end(), buf, buf + got);
        if (out->size() > limit)
            return false;
    }
}

bool UPDTReadImage(const char *path, size_t limit, std::vector<unsigned char> *out)
{
    HOLKCFd fd(UPDTOpenImage(path));
    return fd.get() >= 0 && UPDTReadAll(fd.get(), limit, out);
}

int UPDTPlacePartition(const char *dev, uint32_t start, uint32_t size)
{
    std::erase_if(gWindows, [&](const Window &w) { return w.dev == dev; });
    if (VORNMTDModifyPartitionSize(dev, start, size) != 0)
        return -1;
    gWindows.push_back({dev, start, size});
    return 0;
}

bool UPDTPlacedAt(const char *dev, uint32_t start, uint32_t size)
{
    return std::any_of(gWindows.begin(), gWindows.end(), [&](const Window &w) {
        return w.dev == dev && w.start == start && w.size == size;
    });
}

bool UPDTApplyEntry(unsigned char *dir, size_t len, const char *name, uint32_t start, uint32_t size,
                    uint32_t datalen)
{
    // The request carries at most 15 characters of the name.
    char cut[sizeof FIS_ENTRY_UPDATE::name] = {};
    std::memcpy(cut, name, strnlen(name, sizeof cut - 1));
    for (size_t at = 0; at + sizeof(FIS_DIR_ENTRY) <= len && dir[at] != 0xFF;
         at += sizeof(FIS_DIR_ENTRY)) {
        FIS_DIR_ENTRY rec;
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

bool UPDTFreshBackupDir(const char *caller, char (&dir)[1024])
{
    if (!UPDTFormatWhole(dir, "%s/%s", gszPatchDir, UPDT_FLASH_BACKUP_DIR)) {
        syslog(LOG_ERR, "%s:%d(%s) no backup path in [%s]", __FILE_NAME__, __LINE__, caller,
               gszPatchDir);
        return false;
    }
    char display[2100];
    UPDTFormatWhole(display, "/bin/rm -rf %s/%s; /bin/mkdir -p %s/%s", gszPatchDir,
                    UPDT_FLASH_BACKUP_DIR, gszPatchDir, UPDT_FLASH_BACKUP_DIR);
    syslog(LOG_ERR, "szCmd=[%s]", display);
    // As in "rm; mkdir": only mkdir's result decides.
    return UPDTMakeFreshDir(dir, {.display = display}).made == 0;
}

bool UPDTBackupPartition(const char *caller, const char *dev, const char *file, uint32_t size)
{
    char cmd[2100];
    UPDTFormatWhole(cmd, "/bin/dd if=\"%s\" of=\"%s\" bs=16384", dev, file);
    syslog(LOG_ERR, "%s(%d): command=[%s]", caller, __LINE__, cmd);
    char in[64];
    char out[1150];
    if (!UPDTFormatWhole(in, "if=%s", dev) || !UPDTFormatWhole(out, "of=%s", file))
        return false;
    const char *const dd[] = {"/bin/dd", in, out, "bs=16384", nullptr};
    if (UPDTRun(dd, {.display = cmd}) != 0)
        return false;
    // The backup is all that is left of the old image once the partition is
    // erased: it must hold the whole partition as the flash holds it now.
    if (UPDTSameAsDevice(caller, file, dev, size) != 0) {
        syslog(LOG_ERR, "%s(%d): backup [%s] does not match [%s]", caller, __LINE__, file, dev);
        return false;
    }
    // The backup must be on the medium before the partition is erased; its
    // write-out goes on while the next partition is copied.
    UPDTStartWriteOut(file);
    return true;
}
