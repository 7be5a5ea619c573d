// The flash image (FIS) directory of arbitrary bytes, read by the storage
// library and planned by the updater against image files of arbitrary sizes
// (on the simulated default flash: erase block 0x10000), then rebalanced when
// an image does not fit. Properties:
//  - a row keeps its record's start and size, or it completes an interrupted
//    move: the power went after an earlier movable partition's record grew
//    over this one's start and before this one's record moved. Then both
//    are movable and the package holds both images; this row begins where
//    the earlier row ends (whole erase blocks into its old place), keeps its
//    end, and is written;
//  - a row's balance is its size in blocks minus the blocks of its data;
//  - a plan is refused, or no planned row overlaps another row or any record
//    no row plans, and each movable row lies inside the flash (from the boot
//    loader's start to the directory's end): after planning, and again after
//    a rebalancing, whatever order the directory lists the partitions in;
//  - a rebalancing that fails leaves the table as it was; one that succeeds
//    leaves no negative balance, gains as many blocks as it gives, and keeps
//    each moved row's balance equal to its blocks minus its data's.
//
// Input: six image descriptions (a flag byte and a 32-bit size each, for
// the rows of the flash template in order), then the directory records.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "bootimage/updater_flash_plan.h"
#include "bootimage/updater_flash_run.h"
#include "updater_state.h"
#include "vorn/mtd.h"

namespace {

constexpr size_t kImageBytes = 5;
constexpr int kRows = UPDT_MTD_TEMPLATE_ROWS;

int64_t Blocks(uint64_t bytes, uint32_t eb)
{
    return static_cast<int64_t>(bytes / eb + (bytes % eb != 0 ? 1 : 0));
}

struct Span {
    uint64_t start, end;
};

bool Overlap(const Span &a, const Span &b)
{
    return a.start < a.end && b.start < b.end && a.start < b.end && b.start < a.end;
}

Span SpanOf(const UPDTPatchEntry &row)
{
    return {row.start, uint64_t{row.start} + row.size};
}

Span SpanOf(const FIS_DIR_ENTRY &rec)
{
    return {rec.flash_base, uint64_t{rec.flash_base} + rec.size};
}

bool Movable(const UPDTPatchEntry &row)
{
    return !UPDTIsFixedPartition(row.name);
}

bool HasImage(const UPDTPatchEntry &row)
{
    struct stat st;
    return row.file != nullptr && lstat(row.file, &st) == 0 && S_ISREG(st.st_mode);
}

// No planned row overlaps another row, nor a record of the directory that
// no row plans (records[i] is the record row i was planned from); every
// movable row lies inside the flash.
void CheckNoOverlap(const UPDTPatchEntry *table, const std::vector<FIS_DIR_ENTRY> &list,
                    const std::vector<int> &records, Span flash, const char *when)
{
    for (int i = 0; i < kRows; ++i) {
        const Span s = SpanOf(table[i]);
        const std::string what = std::string(when) + ": " + table[i].name;
        if (Movable(table[i]) && table[i].size != 0)
            HRX_FUZZ_CHECK(s.start >= flash.start && s.end <= flash.end,
                           what + " outside the flash");
        for (int j = 0; j < i; ++j)
            HRX_FUZZ_CHECK(!Overlap(s, SpanOf(table[j])), what + " overlaps " + table[j].name);
        for (size_t k = 0; k < list.size(); ++k) {
            if (std::find(records.begin(), records.end(), static_cast<int>(k)) != records.end())
                continue;
            HRX_FUZZ_CHECK(!Overlap(s, SpanOf(list[k])),
                           what + " overlaps the record " +
                               std::string(list[k].name, strnlen(list[k].name, 16)));
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    hrxfuzz::RequireSandbox();
    const std::string patch = hrxfuzz::WorkDir() + "/patch";
    if (patch.size() >= sizeof gszPatchDir || mkdir(patch.c_str(), 0755) != 0 ||
        chdir(patch.c_str()) != 0)
        hrxfuzz::Fail("patch directory", patch);
    std::snprintf(gszPatchDir, sizeof gszPatchDir, "%s", patch.c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < kRows * kImageBytes)
        return 0;
    // The images of the patch, in the working directory. The boot loader's
    // is left out: deciding whether to write it compares checksums of the
    // flash, which is no parsing.
    for (int i = 0; i < kRows; ++i) {
        const uint8_t *image = data + i * kImageBytes;
        uint32_t bytes;
        std::memcpy(&bytes, image + 1, sizeof bytes);
        const char *file = gMtdPatchTemplate[i].file;
        unlink(file);
        if ((image[0] & 1) == 0 || std::strcmp(file, "RedBoot.msys") == 0)
            continue;
        if ((image[0] & 2) == 0)
            bytes %= 0x400000; // mostly sizes near the partitions'
        int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes)) != 0)
            hrxfuzz::Fail("image file", file);
        close(fd);
    }
    const std::string dirFile = hrxfuzz::WorkDir() + "/directory";
    hrxfuzz::WriteFile(dirFile,
                       std::string(reinterpret_cast<const char *>(data) + kRows * kImageBytes,
                                   size - kRows * kImageBytes));

    int bytes = 0;
    const int n = VORNMTDGetPartitionInfo(dirFile.c_str(), nullptr, 0, &bytes);
    if (n <= 0)
        return 0;
    HRX_FUZZ_CHECK(bytes == n * static_cast<int>(sizeof(FIS_DIR_ENTRY)), "directory bytes");
    std::vector<FIS_DIR_ENTRY> list(static_cast<size_t>(n));
    int again = 0;
    HRX_FUZZ_CHECK(VORNMTDGetPartitionInfo(dirFile.c_str(), list.data(), bytes, &again) == n &&
                       again == bytes,
                   "directory read twice");

    gSupportEmmcBoot = 0;
    UPDTFillPatchTables(0);
    UPDTFlashRun run;
    if (UPDTInitPatchInfo(list.data(), n, run) != 0)
        return 0;
    const uint32_t eb = gEraseBlockSize;
    HRX_FUZZ_CHECK(eb == 0x10000, "erase block");

    // The flash as planning sees it: from the boot loader to the directory's end.
    uint32_t bootStart = 0, dirStart = 0, dirSize = 0;
    for (const FIS_DIR_ENTRY &rec : list) {
        if (VORNMTDFisNameIs(rec.name, "FIS Directory")) {
            dirStart = rec.flash_base;
            dirSize = rec.size;
        }
        if (VORNMTDFisNameIs(rec.name, "RedBoot"))
            bootStart = rec.flash_base;
    }
    const Span flash{bootStart, uint64_t{dirStart} + dirSize};

    std::vector<int> records(kRows);
    for (int i = 0; i < kRows; ++i) {
        records[i] = GetIdxByName(gPatchTable[i].name, list.data(), n);
        HRX_FUZZ_CHECK(records[i] >= 0, gPatchTable[i].name);
    }

    int64_t total = 0;
    for (int i = 0; i < kRows; ++i) {
        const UPDTPatchEntry &row = gPatchTable[i];
        const FIS_DIR_ENTRY &rec = list[static_cast<size_t>(records[i])];
        HRX_FUZZ_CHECK(row.delta == 0, row.name);
        const bool image = HasImage(row);
        if (row.start != rec.flash_base || row.size != rec.size) {
            // The completion of an interrupted move.
            const uint64_t end = uint64_t{rec.flash_base} + rec.size;
            HRX_FUZZ_CHECK(Movable(row) && image && row.fneedupdate == 1, row.name);
            HRX_FUZZ_CHECK(row.start > rec.flash_base && uint64_t{row.start} + row.size == end &&
                               (row.start - rec.flash_base) % eb == 0,
                           row.name);
            bool after = false;
            for (int j = 0; j < kRows; ++j) {
                const UPDTPatchEntry &earlier = gPatchTable[j];
                after = after || (j != i && Movable(earlier) && HasImage(earlier) &&
                                  earlier.start < rec.flash_base &&
                                  uint64_t{earlier.start} + earlier.size == row.start);
            }
            HRX_FUZZ_CHECK(after,
                           std::string(row.name) + " moved, but not to the end of a grown row");
        }
        HRX_FUZZ_CHECK(row.fneedupdate == (image ? 1 : 0), row.name);
        struct stat st;
        const uint64_t data =
            image && stat(row.file, &st) == 0 ? static_cast<uint64_t>(st.st_size) : rec.data_length;
        HRX_FUZZ_CHECK(row.datalen == static_cast<uint32_t>(data), row.name);
        const int64_t balance = int64_t{row.size / eb} - Blocks(data, eb);
        HRX_FUZZ_CHECK(row.balance == std::clamp<int64_t>(balance, INT32_MIN, INT32_MAX), row.name);
        total += image ? Blocks(data, eb) : 0;
    }
    HRX_FUZZ_CHECK(total <= (dirStart + dirSize - bootStart) / eb, "total blocks");
    CheckNoOverlap(gPatchTable, list, records, flash, "planned");

    bool negative = false;
    for (int i = 0; i < kRows; ++i)
        negative = negative || gPatchTable[i].balance < 0;
    if (!negative)
        return 0;

    std::vector<UPDTPatchEntry> before(gPatchTable, gPatchTable + UPDT_PATCH_TABLE_ROWS);
    if (ErrUPDTAdjustPartitionSize(gPatchTable, gPatchCount, run.planned) != 0) {
        HRX_FUZZ_CHECK(std::memcmp(before.data(), gPatchTable, sizeof gPatchTable) == 0,
                       "a failed rebalancing changed the table");
        return 0;
    }
    int64_t gained = 0;
    for (int i = 0; i < kRows; ++i) {
        const UPDTPatchEntry &row = gPatchTable[i];
        HRX_FUZZ_CHECK(row.balance >= 0, row.name);
        gained += row.delta;
        if (row.delta != 0 || row.start != before[i].start) {
            HRX_FUZZ_CHECK(Movable(row), row.name);
            HRX_FUZZ_CHECK(row.fneedupdate == 1, row.name);
            if (before[i].size % eb == 0) {
                HRX_FUZZ_CHECK(row.balance == int64_t{row.size / eb} - Blocks(row.datalen, eb),
                               row.name);
            }
        }
    }
    HRX_FUZZ_CHECK(gained == 0, "blocks gained and given differ");
    CheckNoOverlap(gPatchTable, list, records, flash, "rebalanced");
    return 0;
}
