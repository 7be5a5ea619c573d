// The flash image (FIS) directory of arbitrary bytes, read by the storage
// library and planned by the updater against image files of arbitrary sizes
// (on the simulated default flash: erase block 0x10000), then rebalanced when
// an image does not fit. Properties:
//  - every planned row carries its record's start and size, and its balance
//    is its size in blocks minus the blocks of its data;
//  - a rebalancing that fails leaves the table as it was; one that succeeds
//    leaves no negative balance, gains as many blocks as it gives, and keeps
//    each moved row's balance equal to its blocks minus its data's;
//  - for a sane directory (block-aligned, non-overlapping rows inside the
//    flash, the movable ones one after the other), no two rows overlap and
//    none lies outside the flash afterwards.
//
// Input: six image descriptions (a flag byte and a 32-bit size each, for
// the rows of the flash template in order), then the directory records.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "updater_flash_plan.h"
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
    return a.start < b.end && b.start < a.end;
}

// Rows 0..kRows-1 of the table as flash ranges.
std::vector<Span> Spans(const UPDTPatchEntry *table)
{
    std::vector<Span> v;
    for (int i = 0; i < kRows; ++i)
        v.push_back({table[i].start, uint64_t{table[i].start} + table[i].size});
    return v;
}

bool Sane(const UPDTPatchEntry *table, uint32_t eb, Span flash)
{
    std::vector<Span> s = Spans(table);
    for (int i = 0; i < kRows; ++i) {
        if (table[i].start % eb != 0 || table[i].size % eb != 0 || table[i].size == 0 ||
            s[i].start < flash.start || s[i].end > flash.end)
            return false;
        for (int j = 0; j < i; ++j) {
            if (Overlap(s[i], s[j]))
                return false;
        }
    }
    // The movable rows (the first three) lie one after the other.
    return s[0].end == s[1].start && s[1].end == s[2].start;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    hrxfuzz::RequireSandbox();
    const std::string patch = hrxfuzz::WorkDir() + "/patch";
    if (mkdir(patch.c_str(), 0755) != 0 || chdir(patch.c_str()) != 0)
        hrxfuzz::Fail("patch directory", patch);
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
    hrxfuzz::WriteFile(dirFile, std::string(reinterpret_cast<const char *>(data) + kRows * kImageBytes,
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
    if (UPDTInitPatchInfo(list.data(), n) != 0)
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

    int64_t total = 0;
    for (int i = 0; i < kRows; ++i) {
        const UPDTPatchEntry &row = gPatchTable[i];
        const FIS_DIR_ENTRY &rec = list[GetIdxByName(row.name, list.data(), n)];
        HRX_FUZZ_CHECK(row.start == rec.flash_base && row.size == rec.size && row.delta == 0,
                       row.name);
        struct stat st;
        const bool image = stat(row.file, &st) == 0;
        HRX_FUZZ_CHECK(row.fneedupdate == (image ? 1 : 0), row.name);
        const uint64_t data = image ? static_cast<uint64_t>(st.st_size) : rec.data_length;
        HRX_FUZZ_CHECK(row.datalen == static_cast<uint32_t>(data), row.name);
        const int64_t balance = int64_t{row.size / eb} - Blocks(data, eb);
        HRX_FUZZ_CHECK(row.balance == std::clamp<int64_t>(balance, INT32_MIN, INT32_MAX), row.name);
        total += image ? Blocks(data, eb) : 0;
    }
    HRX_FUZZ_CHECK(total <= (dirStart + dirSize - bootStart) / eb, "total blocks");

    bool negative = false;
    for (int i = 0; i < kRows; ++i)
        negative = negative || gPatchTable[i].balance < 0;
    if (!negative)
        return 0;

    const bool sane = Sane(gPatchTable, eb, flash);
    std::vector<UPDTPatchEntry> before(gPatchTable, gPatchTable + UPDT_PATCH_TABLE_ROWS);
    if (ErrUPDTAdjustPartitionSize(gPatchTable, gPatchCount) != 0) {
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
            HRX_FUZZ_CHECK(!UPDTIsFixedPartition(row.name), row.name);
            HRX_FUZZ_CHECK(row.fneedupdate == 1, row.name);
            if (before[i].size % eb == 0) {
                HRX_FUZZ_CHECK(row.balance == int64_t{row.size / eb} - Blocks(row.datalen, eb),
                               row.name);
            }
        }
    }
    HRX_FUZZ_CHECK(gained == 0, "blocks gained and given differ");
    if (sane) {
        std::vector<Span> s = Spans(gPatchTable);
        for (int i = 0; i < kRows; ++i) {
            HRX_FUZZ_CHECK(s[i].start >= flash.start && s[i].end <= flash.end, gPatchTable[i].name);
            for (int j = 0; j < i; ++j)
                HRX_FUZZ_CHECK(!Overlap(s[i], s[j]), gPatchTable[i].name);
        }
    }
    return 0;
}
