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
#include <string>
#include <strings.h>
#include <vector>

#include "holkc/safefile.h"
#include "holkc/popen.h"
#include "holkc/proc.h"
#include "updater_flash_common.h"
#include "updater_flash_plan.h"
#include "updater_flash_run.h"
#include "updater_package_image.h"
#include "updater_state.h"
#include "updater_text.h"
#include "updater_util.h"
#include "holkc/log.h"

// Rows: name, file, start, datalen, size, balance, delta, fneedupdate, mandatory.
const UPDTPatchEntry gBootPatchTemplate[UPDT_BOOT_TEMPLATE_ROWS] = {
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 0},
};

const UPDTPatchEntry gMtdPatchTemplate[UPDT_MTD_TEMPLATE_ROWS] = {
    {"RedBoot", "RedBoot.msys", 0, 0, 0, 0, 0, 0, 1},
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 1},
    {"RedBoot Config", "RedBoot Config", 0, 0, 0, 0, 0, 0, 1},
    {"FIS Directory", "FIS Directory", 0, 0, 0, 0, 0, 0, 1},
};

const UPDTDevEntry gDevTableTemplate[UPDT_DEV_TEMPLATE_ROWS] = {
    {"RedBoot", "/dev/mtd0"}, {"zImage", "/dev/mtd1"},         {"rd.gz", "/dev/mtd2"},
    {"vendor", "/dev/mtd3"},  {"RedBoot Config", "/dev/mtd4"}, {"FIS Directory", "/dev/mtd5"},
    {nullptr, nullptr},
};

static_assert(UPDT_DEV_TEMPLATE_ROWS <= UPDT_DEV_TABLE_ROWS);
static_assert(UPDT_MTD_TEMPLATE_ROWS < UPDT_PATCH_TABLE_ROWS);

uint32_t gEraseBlockSize = 0;

namespace {

constexpr char kBootLoaderImage[] = "RedBoot.msys";
constexpr char kCksum[] = "/usr/bin/cksum";
constexpr size_t kCopyChunk = 0x4000;

// Erase blocks that bytes of data occupy (at most INT_MAX: no flash has more).
int64_t BlockCount(uint64_t bytes, uint32_t eb)
{
    return static_cast<int64_t>(std::min<uint64_t>(UPDTBlockCount(bytes, eb), INT_MAX));
}

// Replaces an active table's rows with a template's, the rest zero.
void FillTable(UPDTPatchEntry *table, const UPDTPatchEntry *rows, int count)
{
    std::fill(table, table + UPDT_PATCH_TABLE_ROWS, UPDTPatchEntry{});
    std::copy(rows, rows + count, table);
}

// Reads the next blank-separated word of fp into word (at most 15
// characters kept, the rest of a longer word skipped). False at the end.
bool ReadWord(FILE *fp, char (&word)[16])
{
    int c;
    do {
        c = getc(fp);
    } while (c == ' ' || c == '\t' || c == '\n' || c == '\r');
    if (c == EOF)
        return false;
    size_t len = 0;
    for (; c != EOF && c != ' ' && c != '\t' && c != '\n' && c != '\r'; c = getc(fp)) {
        if (len < sizeof word - 1)
            word[len++] = static_cast<char>(c);
    }
    word[len] = '\0';
    return true;
}

// Does the boot loader image, padded with erased flash (0xFF) to the length
// of the boot loader's partition, differ from what the partition holds? The
// comparison is by the CRC that cksum prints for the partition's device and
// for a padded copy of the image. A torn write of this partition leaves the
// appliance unable to start, so it is written only when it provably differs
// (or when the image cannot even be copied, which the write will then report):
// a comparison that cannot be made leaves it alone, and *why says why.
bool BootLoaderDiffers(const char *file, const char **why)
{
    *why = nullptr;
    char dev[32];
    std::snprintf(dev, sizeof dev, "/dev/mtd%d", 0);
    char devCrc[16] = "";
    char devSize[16] = "";
    if (UPDTGetCksum(dev, devCrc, devSize) != 0 || devCrc[0] == '\0' || devSize[0] == '\0') {
        *why = "no checksum of /dev/mtd0";
        return false;
    }
    char *end = nullptr;
    errno = 0;
    long long partLen = std::strtoll(devSize, &end, 10);
    if (errno != 0 || *end != '\0') {
        HOLKC_LOG(LOG_ERR, "bad size [%s] of %s", devSize, dev);
        *why = "no size of /dev/mtd0";
        return false;
    }

    // The copy's name is made afresh and only ours (mkstemp): nothing in
    // /tmp can redirect it.
    HOLKCScratchFile copy("/tmp/imgbuff.XXXXXX");
    if (copy.fd() < 0) {
        HOLKC_LOG(LOG_ERR, "fail to open %s", copy.path());
        *why = "no padded copy of the image";
        return false;
    }
    const char *const cp[] = {"/bin/cp", file, copy.path(), nullptr};
    int rc = UPDTRun(cp, {.logAs = nullptr});
    if (rc != 0) {
        HOLKC_LOG(LOG_ERR, "fail to copy Image (%s) to a temp file. WEXITSTATUS()=%d", file, rc);
        return true;
    }
    // cp wrote into the file we hold open; pad it at its end.
    struct stat st;
    if (fstat(copy.fd(), &st) != 0 || lseek(copy.fd(), 0, SEEK_END) < 0) {
        HOLKC_LOG(LOG_ERR, "fail to open %s", copy.path());
        *why = "no padded copy of the image";
        return false;
    }
    static const std::vector<unsigned char> erased(kCopyChunk, 0xFF);
    for (long long pad = partLen - static_cast<long long>(st.st_size); pad > 0;) {
        size_t n = static_cast<size_t>(std::min<long long>(pad, kCopyChunk));
        ssize_t w = HOLKCProcWrite(copy.fd(), erased.data(), n);
        if (w <= 0) {
            HOLKC_LOG(LOG_ERR, "fail to write %s, errno = %d", copy.path(), errno);
            *why = "no padded copy of the image";
            return false;
        }
        pad -= w;
    }
    char imgCrc[16] = "";
    char imgSize[16] = "";
    if (UPDTGetCksum(copy.path(), imgCrc, imgSize) != 0 || imgCrc[0] == '\0') {
        *why = "no checksum of the padded copy";
        return false;
    }
    return std::strcmp(devCrc, imgCrc) != 0;
}

} // namespace

void UPDTFillPatchTables(int bootDeviceBranch)
{
    HOLKC_LOG(LOG_ERR, "==== Start flash update ====");
    if (bootDeviceBranch) {
        FillTable(gPatchTable, gBootPatchTemplate, UPDT_BOOT_TEMPLATE_ROWS);
        gPatchCount = UPDT_BOOT_TEMPLATE_ROWS;
        HOLKC_LOG(LOG_ERR, "The VornBoot partitions exist.");
        return;
    }
    if (gSupportEmmcBoot) {
        FillTable(gEmmcPatchTable, gBootPatchTemplate, UPDT_BOOT_TEMPLATE_ROWS);
        gEmmcPatchCount = UPDT_BOOT_TEMPLATE_ROWS;
        HOLKC_LOG(LOG_ERR, "The Emmc exist.");
    }
    std::snprintf(gszDevMtdPartition, sizeof gszDevMtdPartition, "%s", "/dev/mtd5");
    FillTable(gPatchTable, gMtdPatchTemplate, UPDT_MTD_TEMPLATE_ROWS);
    gPatchCount = UPDT_MTD_TEMPLATE_ROWS;
    std::fill(gDevTable, gDevTable + UPDT_DEV_TABLE_ROWS, UPDTDevEntry{});
    std::copy(gDevTableTemplate, gDevTableTemplate + UPDT_DEV_TEMPLATE_ROWS, gDevTable);
    HOLKC_LOG(LOG_ERR, "This is junior, gszDevMtdPartition=[%s]", gszDevMtdPartition);
}

const char *SzUPDTGetDeviceByName(const char *name)
{
    if (name == nullptr) {
        HOLKC_LOG_FN(LOG_ERR, "parameter error");
        return nullptr;
    }
    for (int i = 0; i < UPDT_DEV_TABLE_ROWS && gDevTable[i].name != nullptr; ++i) {
        if (strcasecmp(gDevTable[i].name, name) == 0)
            return gDevTable[i].dev;
    }
    HOLKC_LOG_FN(LOG_ERR, "unknown partition name [%s]", name);
    return nullptr;
}

int GetIdxByName(const char *name, const FIS_DIR_ENTRY *list, int n)
{
    if (name == nullptr || list == nullptr) {
        HOLKC_LOG_FN(LOG_ERR, "parameter error");
        return -1;
    }
    for (int i = 0; i < n; ++i) {
        if (VORNMTDFisNameIs(list[i].name, name))
            return i;
    }
    HOLKC_LOG_FN(LOG_ERR, "unknown partition name [%s]", name);
    return -1;
}

const FIS_DIR_ENTRY *UPDTRecordOfRow(const char *caller, int index, const FIS_DIR_ENTRY *list,
                                     int n)
{
    const char *name = gPatchTable[index].name;
    int idx = GetIdxByName(name, list, n);
    if (idx < 0) {
        HOLKC_LOG_FN_AS(LOG_ERR, caller, "get idx of partition %d [%s] fail", index,
                        UPDTPrintable(name));
        return nullptr;
    }
    return &list[idx];
}

int UPDTIsFixedPartition(const char *name)
{
    if (name == nullptr)
        return 0;
    for (const char *fixed : {"vendor", "RedBoot Config", "FIS Directory"}) {
        if (strcasecmp(name, fixed) == 0)
            return 1;
    }
    return 0;
}

int UPDTGetCksum(const char *path, char crc[16], char size[16])
{
    if (path == nullptr || crc == nullptr || size == nullptr) {
        HOLKC_LOG_FN(LOG_ERR, "parameter error");
        return -1;
    }
    crc[0] = '\0';
    size[0] = '\0';
    // The path may come from the package: no shell.
    const char *const argv[] = {kCksum, path, nullptr};
    FILE *fp = HOLKCProcPopenArgv(kCksum, "r", argv);
    if (fp == nullptr) {
        syslog(LOG_ERR, "Fail to get checksum of %s\n", path);
        return -1;
    }
    char word[16];
    if (ReadWord(fp, word))
        std::memcpy(crc, word, sizeof word);
    else
        HOLKC_LOG(LOG_ERR, "Fail to get checksum, err=%m");
    if (crc[0] != '\0' && ReadWord(fp, word))
        std::memcpy(size, word, sizeof word);
    else
        HOLKC_LOG(LOG_ERR, "Fail to get file size, err=%m");
    HOLKCProcPclose(fp);
    return 0;
}

namespace {

// The erase block of the directory's device into gEraseBlockSize; false
// (logged under caller) when it cannot be read or is 0.
bool ReadEraseBlock(const char *caller)
{
    const char *dirDev = SzUPDTGetDeviceByName("FIS Directory");
    mtd_info_user info{};
    if (dirDev == nullptr || VORNMTDGetDeviceInfo(dirDev, &info, sizeof info) != 0) {
        HOLKC_LOG_FN_AS(LOG_ERR, caller, "fail to get device info");
        return false;
    }
    gEraseBlockSize = info.erasesize;
    if (gEraseBlockSize == 0) {
        HOLKC_LOG_FN_AS(LOG_ERR, caller, "gEraseBlockSize == 0");
        return false;
    }
    return true;
}

// The flash the directory describes: from the boot loader's start to the
// directory partition's end. 0 (logged under caller) when the directory does not
// lie after the boot loader. *start: the boot loader's start.
uint32_t FlashSize(const char *caller, const FIS_DIR_ENTRY *list, int n, uint32_t *start)
{
    uint32_t dirStart = 0, dirSize = 0, bootStart = 0;
    for (int k = 0; k < n; ++k) {
        if (VORNMTDFisNameIs(list[k].name, "FIS Directory")) {
            dirStart = list[k].flash_base;
            dirSize = list[k].size;
        }
        if (VORNMTDFisNameIs(list[k].name, "RedBoot"))
            bootStart = list[k].flash_base;
    }
    if (dirSize == 0 || dirStart <= bootStart) {
        HOLKC_LOG_FN_AS(LOG_ERR, caller, "ulAddrMtd7 = %lx, ulAddrMtd0 = %lx, ulSizeMtd7 = %lx",
                        static_cast<unsigned long>(dirStart), static_cast<unsigned long>(bootStart),
                        static_cast<unsigned long>(dirSize));
        HOLKC_LOG_FN_AS(LOG_ERR, caller, "flashsize == 0");
        return 0;
    }
    *start = bootStart;
    const uint32_t flashSize = dirStart + dirSize - bootStart;
    if (flashSize == 0) {
        HOLKC_LOG_FN_AS(LOG_ERR, caller, "flashsize == 0");
    }
    return flashSize;
}

// Does the directory record's data length cover the boot loader image (fd,
// size bytes)? It does when past that length the image holds only erased
// flash (0xFF): the record then describes what the partition holds.
bool RecordCovers(int fd, uint64_t size, uint32_t recorded)
{
    std::vector<unsigned char> chunk(kCopyChunk);
    for (uint64_t at = recorded; at < size;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(size - at, kCopyChunk));
        const ssize_t got = pread(fd, chunk.data(), n, static_cast<off_t>(at));
        if (got <= 0) {
            // Unread, the image is taken as covered: the record stays.
            HOLKC_LOG(LOG_ERR, "fail to read %s at %llu, errno = %d", kBootLoaderImage,
                      static_cast<unsigned long long>(at), errno);
            return true;
        }
        if (std::any_of(chunk.begin(), chunk.begin() + got,
                        [](unsigned char b) { return b != 0xFF; }))
            return false;
        at += static_cast<uint64_t>(got);
    }
    return true;
}

// Plans row j from its directory record: written when the package brings its
// image (the boot loader only when it differs, or when mustWrite: the record
// was moved to complete an interrupted move), else kept with the record's
// data. The erase blocks of the new image, 0 when kept; -1 (logged under caller)
// when the directory has no such partition or the package holds something
// at the image's name that is no image.
int64_t PlanRow(const char *caller, int j, const FIS_DIR_ENTRY *list, int n, uint32_t eb,
                bool mustWrite, UPDTFlashRun &run)
{
    UPDTPatchEntry &row = gPatchTable[j];
    const FIS_DIR_ENTRY *found = UPDTRecordOfRow(caller, j, list, n);
    if (found == nullptr) {
        return -1;
    }
    const FIS_DIR_ENTRY &rec = *found;

    UPDTPackageImage image;
    const UPDTImageLookup lookup = UPDTFindPackageImage(row.file, &image);
    const struct stat &st = image.st;
    bool write;
    bool entryOnly = false;
    if (lookup == UPDTImageLookup::kUnusable) {
        HOLKC_LOG_FN_AS(LOG_ERR, caller, "file [%s] in the patch package is %s, not an image",
                        UPDTPrintable(row.file), image.why.c_str());
        return -1;
    }
    if (lookup == UPDTImageLookup::kMissing) {
        HOLKC_LOG_FN_AS(LOG_ERR, caller, "file [%s] not included in the patch package ",
                        UPDTPrintable(row.file));
        write = false;
    } else if (mustWrite) {
        write = true;
    } else if (std::strcmp(row.file, kBootLoaderImage) == 0) {
        const char *why = nullptr;
        write = BootLoaderDiffers(image.name.c_str(), &why);
        if (why != nullptr)
            HOLKC_LOG(LOG_ERR, "%s not compared with the flash (%s): left as it is", row.file, why);
        // Matching contents under a record of an image they do not cover
        // are the new image under the old record: a power cut between the
        // write and the directory request leaves that. Only the record is
        // rewritten then; the boot loader itself is not erased again (start
        // and size are the record's own here; a move is planned later, and
        // written in any case). A record that covers the image stays, and so
        // does a record of no data, which describes no image at all (a
        // freshly initialised directory holds it): the row is skipped as any
        // matching boot loader is. Either is rewritten to the image's length
        // only when this run completes an interrupted run of the package,
        // which would have done so after its write.
        if (!write && why == nullptr && static_cast<uint64_t>(st.st_size) != rec.data_length &&
            (run.completing ||
             (rec.data_length != 0 &&
              !RecordCovers(image.fd, static_cast<uint64_t>(st.st_size), rec.data_length)))) {
            HOLKC_LOG(LOG_ERR,
                      "%s matches the flash, but its directory record holds data length "
                      "0x%08X, not 0x%08llX: the record is rewritten",
                      row.file, rec.data_length, static_cast<unsigned long long>(st.st_size));
            entryOnly = true;
        }
        if (!write)
            syslog(LOG_ERR, "Skipping %s due to the checksum matches", row.file);
    } else {
        write = true;
    }

    row.start = rec.flash_base;
    row.size = rec.size;
    row.delta = 0;
    run.entryOnly[j] = entryOnly;
    int64_t nblock = 0;
    if (write) {
        row.datalen = static_cast<uint32_t>(st.st_size);
        nblock = BlockCount(static_cast<uint64_t>(st.st_size), eb);
        row.balance = UPDTClampInt(static_cast<int64_t>(rec.size / eb) - nblock);
        row.fneedupdate = 1;
    } else {
        // The data the partition keeps: the image it already holds, or what
        // its record says.
        row.datalen = entryOnly ? static_cast<uint32_t>(st.st_size) : rec.data_length;
        row.balance =
            UPDTClampInt(static_cast<int64_t>(rec.size / eb) - BlockCount(row.datalen, eb));
        row.fneedupdate = 0;
    }
    syslog(LOG_ERR,
           "PATCHINFO: part[%s] file[%s] start = [0x%08X] size[0x%d] datalen=[0x%08lX] "
           "nblock[%d] balance[%d] fneedupdate[%d]",
           row.name, UPDTPrintable(row.file), row.start, static_cast<int>(row.size),
           static_cast<unsigned long>(row.datalen), static_cast<int>(nblock), row.balance,
           row.fneedupdate);
    if (lookup == UPDTImageLookup::kFound && image.name != row.file) {
        run.imageName[j] = image.name;
        row.file = run.imageName[j].c_str();
    }
    return nblock;
}

// The row of gPatchTable that plans the partition of dir[k], or -1. Planning
// reads the first record of a name; a later record of the same name is no
// row's partition, only space that another record claims.
int RowOfRecord(const std::vector<FIS_DIR_ENTRY> &dir, size_t k)
{
    const FIS_DIR_ENTRY &rec = dir[k];
    const std::string name(rec.name, strnlen(rec.name, sizeof rec.name));
    for (size_t i = 0; i < k; ++i) {
        if (VORNMTDFisNameIs(dir[i].name, name.c_str()))
            return -1;
    }
    for (int j = 0; j < gPatchCount && j < UPDT_PATCH_TABLE_ROWS; ++j) {
        if (gPatchTable[j].name != nullptr && VORNMTDFisNameIs(rec.name, gPatchTable[j].name))
            return j;
    }
    return -1;
}

// Can row j's partition be moved and written from the package?
bool MovableWithImage(int j)
{
    UPDTPackageImage image;
    return j >= 0 && !UPDTIsFixedPartition(gPatchTable[j].name) &&
           UPDTFindPackageImage(gPatchTable[j].file, &image) == UPDTImageLookup::kFound;
}

// Checks the directory before anything is planned from it. Partitions that
// overlap are what a power cut leaves in the middle of a move: the earlier
// partition's entry already grew over the later one, whose entry was not
// moved yet. Planning from such a directory would write the later image
// over the end of the earlier one. The move is completed in dir (the later
// partition starts where the earlier one ends, its end stays, and
// moved[row] marks it to be written) when both are movable and the package
// holds both images; any other overlap, and a movable partition outside the
// flash (from the boot loader's start to the directory's end), is refused.
// false (logged under caller) when the directory cannot be planned from.
bool CheckLayout(const char *caller, std::vector<FIS_DIR_ENTRY> &dir, uint32_t flashStart,
                 uint64_t flashEnd, uint32_t eb, bool (&moved)[UPDT_PATCH_TABLE_ROWS])
{
    for (size_t k = 0; k < dir.size(); ++k) {
        const FIS_DIR_ENTRY &r = dir[k];
        const uint64_t end = uint64_t{r.flash_base} + r.size;
        const int row = RowOfRecord(dir, k);
        const bool movable = row >= 0 && !UPDTIsFixedPartition(gPatchTable[row].name);
        if (end > UINT32_MAX + uint64_t{1} ||
            (movable && r.size != 0 && (r.flash_base < flashStart || end > flashEnd))) {
            HOLKC_LOG_FN_AS(LOG_ERR, caller,
                            "partition [%.16s] at 0x%08X of 0x%08X bytes lies outside the flash",
                            r.name, r.flash_base, r.size);
            return false;
        }
    }
    const int n = static_cast<int>(dir.size());
    for (int first, second; UPDTFirstOverlap(dir.data(), n, &first, &second);) {
        const FIS_DIR_ENTRY &a = dir[static_cast<size_t>(first)];
        FIS_DIR_ENTRY &b = dir[static_cast<size_t>(second)];
        const uint64_t aEnd = uint64_t{a.flash_base} + a.size;
        const uint64_t bEnd = uint64_t{b.flash_base} + b.size;
        const int rowA = RowOfRecord(dir, static_cast<size_t>(first));
        const int rowB = RowOfRecord(dir, static_cast<size_t>(second));
        if (a.flash_base < b.flash_base && aEnd < bEnd && (aEnd - b.flash_base) % eb == 0 &&
            MovableWithImage(rowA) && MovableWithImage(rowB) && !moved[rowB]) {
            HOLKC_LOG_FN_AS(LOG_ERR, caller,
                            "partition [%.16s] overlaps [%.16s]: an interrupted move, completed "
                            "(start 0x%08X, size 0x%08X)",
                            b.name, a.name, static_cast<uint32_t>(aEnd),
                            static_cast<uint32_t>(bEnd - aEnd));
            b.flash_base = static_cast<uint32_t>(aEnd);
            b.size = static_cast<uint32_t>(bEnd - aEnd);
            moved[rowB] = true;
            continue;
        }
        HOLKC_LOG_FN_AS(LOG_ERR, caller, "partitions [%.16s] and [%.16s] overlap", a.name, b.name);
        return false;
    }
    return true;
}

} // namespace

bool UPDTFirstOverlap(const FIS_DIR_ENTRY *list, int n, int *first, int *second)
{
    std::vector<int> order;
    for (int k = 0; k < n; ++k) {
        if (list[k].size != 0)
            order.push_back(k);
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return list[a].flash_base < list[b].flash_base; });
    // Sorted by start, any overlap shows between neighbours.
    for (size_t i = 1; i < order.size(); ++i) {
        const FIS_DIR_ENTRY &a = list[order[i - 1]];
        if (uint64_t{a.flash_base} + a.size > list[order[i]].flash_base) {
            *first = order[i - 1];
            *second = order[i];
            return true;
        }
    }
    return false;
}

namespace {

// Does the plan of rows (count of them) fit the flash that planning found
// (planned)?
// Each row's partition where the plan puts it, every other record where it
// is: each movable partition inside the flash, no two of them overlapping
// (the rules of the check after the write). Without a planned directory (the
// fixed layout plans none) there is nothing to check against. Logs under caller.
bool PlanFitsFlash(const char *caller, const UPDTPatchEntry *rows, int count,
                   const UPDTPlannedFlash &planned)
{
    if (!planned.valid)
        return true;
    std::vector<FIS_DIR_ENTRY> layout = planned.dir;
    for (int j = 0; j < count; ++j) {
        const UPDTPatchEntry &row = rows[j];
        if (row.name == nullptr)
            continue;
        auto rec = std::find_if(layout.begin(), layout.end(), [&](const FIS_DIR_ENTRY &r) {
            return VORNMTDFisNameIs(r.name, row.name);
        });
        if (rec == layout.end())
            continue;
        rec->flash_base = row.start;
        rec->size = row.size;
        const uint64_t end = uint64_t{row.start} + row.size;
        if (!UPDTIsFixedPartition(row.name) && row.size != 0 &&
            (row.start < planned.start || end > planned.end)) {
            HOLKC_LOG_FN_AS(LOG_ERR, caller,
                            "planned partition [%s] at 0x%08X of 0x%08X bytes lies outside the "
                            "flash",
                            row.name, row.start, row.size);
            return false;
        }
    }
    if (int a, b; UPDTFirstOverlap(layout.data(), static_cast<int>(layout.size()), &a, &b)) {
        HOLKC_LOG_FN_AS(LOG_ERR, caller, "planned partitions [%.16s] and [%.16s] overlap",
                        layout[static_cast<size_t>(a)].name, layout[static_cast<size_t>(b)].name);
        return false;
    }
    return true;
}

enum class Rebalanced { kDone, kFixedShort, kNoDonor, kImageMissing };

// The rows of table (up to count, or to the row with a null name) with
// erase blocks moved to those with a negative balance and the movable
// partitions shifted, in plan; moved marks the rows that changed. *bad is
// the row that made it fail. The table itself is not changed.
Rebalanced Rebalance(const UPDTPatchEntry *table, int count, uint32_t eb,
                     std::vector<UPDTPatchEntry> *planOut, std::vector<bool> *movedOut, int *bad)
{
    int rows = 0;
    while (rows < count && table[rows].name != nullptr)
        rows++;

    // A fixed partition cannot grow: no block moved elsewhere would help it.
    for (int i = 0; i < rows; ++i) {
        if (UPDTIsFixedPartition(table[i].name) && table[i].balance < 0) {
            *bad = i;
            return Rebalanced::kFixedShort;
        }
    }

    std::vector<UPDTPatchEntry> &plan = *planOut;
    plan.assign(table, table + rows);
    std::vector<bool> fixed(rows), imageMissing(rows);
    for (int i = 0; i < rows; ++i) {
        fixed[i] = UPDTIsFixedPartition(plan[i].name) != 0;
        if (fixed[i] || plan[i].fneedupdate)
            continue;
        // A movable partition that planning skipped is written from its image
        // if it has to move: its data and blocks are then the image's.
        UPDTPackageImage image;
        if (UPDTFindPackageImage(plan[i].file, &image) == UPDTImageLookup::kFound) {
            plan[i].datalen = static_cast<uint32_t>(image.st.st_size);
            plan[i].balance = UPDTClampInt(static_cast<int64_t>(plan[i].size / eb) -
                                           BlockCount(static_cast<uint64_t>(image.st.st_size), eb));
        } else {
            imageMissing[i] = true;
        }
    }

    // Each missing block comes from the movable partition with the most
    // spare blocks (the one nearest the start of the table among equals).
    for (int i = 0; i < rows; ++i) {
        while (plan[i].balance < 0) {
            int donor = -1;
            for (int j = 0; j < rows; ++j) {
                if (j != i && !fixed[j] && (donor < 0 || plan[j].balance > plan[donor].balance))
                    donor = j;
            }
            if (donor < 0 || plan[donor].balance < 1) {
                *bad = i;
                return Rebalanced::kNoDonor;
            }
            plan[donor].balance--;
            plan[donor].delta--;
            plan[i].balance++;
            plan[i].delta++;
        }
    }

    // The movable partitions lie one after the other in the flash: each moves
    // by the blocks gained or given up by those before it there. A directory
    // need not list them in table order (the ramdisk's partition may lie
    // before the kernel's), so they are taken in order of their start (in
    // table order where starts are equal).
    std::vector<int> order(static_cast<size_t>(rows));
    for (int i = 0; i < rows; ++i)
        order[static_cast<size_t>(i)] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return plan[a].start < plan[b].start; });
    std::vector<bool> &moved = *movedOut;
    moved.assign(static_cast<size_t>(rows), false);
    int64_t shift = 0;
    for (int i : order) {
        if (fixed[i] || (shift == 0 && plan[i].delta == 0))
            continue;
        if (imageMissing[i]) {
            *bad = i;
            return Rebalanced::kImageMissing;
        }
        plan[i].fneedupdate = 1;
        plan[i].start = static_cast<uint32_t>(plan[i].start + shift * eb);
        plan[i].size =
            static_cast<uint32_t>(plan[i].size + static_cast<int64_t>(plan[i].delta) * eb);
        shift += plan[i].delta;
        moved[i] = true;
    }
    return Rebalanced::kDone;
}

} // namespace

int UPDTInitPatchInfo(FIS_DIR_ENTRY *list, int n, UPDTFlashRun &run)
{
    std::fill(std::begin(run.entryOnly), std::end(run.entryOnly), false);
    run.planned = UPDTPlannedFlash{};
    if (list == nullptr || n <= 0) {
        HOLKC_LOG_FN(LOG_ERR, "parameter error ");
        return -1;
    }
    if (!ReadEraseBlock(__func__)) {
        return -1;
    }
    const uint32_t eb = gEraseBlockSize;
    uint32_t flashStart = 0;
    const uint32_t flashSize = FlashSize(__func__, list, n, &flashStart);
    if (flashSize == 0) {
        return -1;
    }
    syslog(LOG_ERR, "flashsize = 0x%08X, eraseblock = 0x%08X", flashSize, eb);
    if (gPatchCount <= 0)
        return 0;

    // The plan is made from a checked copy of the directory; list stays as
    // the flash holds it, which is what a rollback puts back.
    std::vector<FIS_DIR_ENTRY> dir(list, list + n);
    bool moved[UPDT_PATCH_TABLE_ROWS] = {};
    if (!CheckLayout(__func__, dir, flashStart, uint64_t{flashStart} + flashSize, eb, moved))
        return -1;
    run.planned = UPDTPlannedFlash{true, dir, flashStart, uint64_t{flashStart} + flashSize};

    int64_t total = 0;
    for (int j = 0; j < gPatchCount && j < UPDT_PATCH_TABLE_ROWS; ++j) {
        const int64_t nblock = PlanRow(__func__, j, dir.data(), n, eb, moved[j], run);
        if (nblock < 0) {
            return -1;
        }
        total += nblock;
    }
    if (total > static_cast<int64_t>(flashSize / eb)) {
        HOLKC_LOG_FN(LOG_ERR, "the binary size exceeds flash size limit(total = %lld)",
                     static_cast<long long>(total));
        return -1;
    }
    // The write rebalances a plan with a negative balance before its first
    // erase; where the result would not fit the flash, the plan cannot be
    // made. (A rebalancing that fails for want of blocks is the write's own
    // failure, as before.)
    const int count = std::min(gPatchCount, UPDT_PATCH_TABLE_ROWS);
    if (std::any_of(gPatchTable, gPatchTable + count,
                    [](const UPDTPatchEntry &r) { return r.balance < 0; })) {
        std::vector<UPDTPatchEntry> plan;
        std::vector<bool> movedRows;
        int bad = -1;
        if (Rebalance(gPatchTable, count, eb, &plan, &movedRows, &bad) == Rebalanced::kDone &&
            !PlanFitsFlash(__func__, plan.data(), static_cast<int>(plan.size()), run.planned))
            return -1;
    }
    return 0;
}

int ErrUPDTAdjustPartitionSize(UPDTPatchEntry *table, int count)
{
    return ErrUPDTAdjustPartitionSize(table, count, UPDTPlannedFlash{});
}

int ErrUPDTAdjustPartitionSize(UPDTPatchEntry *table, int count, const UPDTPlannedFlash &planned)
{
    const uint32_t eb = gEraseBlockSize;
    if (table == nullptr || count <= 0 || eb == 0) {
        HOLKC_LOG_FN(LOG_ERR, "parameter error");
        return -1;
    }
    // The new layout is worked out on a copy and taken over only when it can
    // be written as a whole and fits the flash.
    std::vector<UPDTPatchEntry> plan;
    std::vector<bool> moved;
    int bad = -1;
    switch (Rebalance(table, count, eb, &plan, &moved, &bad)) {
    case Rebalanced::kDone: break;
    case Rebalanced::kFixedShort:
        HOLKC_LOG_FN(LOG_ERR, "fixed partition [%s] has a negative balance [%d]", table[bad].name,
                     table[bad].balance);
        return -1;
    case Rebalanced::kNoDonor: HOLKC_LOG_FN(LOG_ERR, "negative balance"); return -1;
    case Rebalanced::kImageMissing:
        HOLKC_LOG_FN(LOG_ERR,
                     "partition [%s] must move but file [%s] is not included in the "
                     "patch package",
                     plan[static_cast<size_t>(bad)].name,
                     UPDTPrintable(plan[static_cast<size_t>(bad)].file));
        return -1;
    }
    if (!PlanFitsFlash(__func__, plan.data(), static_cast<int>(plan.size()), planned))
        return -1;
    for (size_t i = 0; i < plan.size(); ++i) {
        if (moved[i])
            table[i] = plan[i];
    }
    return 0;
}
