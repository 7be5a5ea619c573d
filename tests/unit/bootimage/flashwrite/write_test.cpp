// UPDTDoPatch on the default flash (erase block 0x10000; RedBoot 2, zImage
// 12, rd.gz 20, vendor, RedBoot Config and FIS Directory 1 block each).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unit/bootimage/flashwrite/flashwrite_fixture.h"

namespace {

using flashtest::Hex;
using flashtest::Logged;
using fwtest::Bytes;
using fwtest::Dev;
using fwtest::ExpectedFlash;
using fwtest::SameFlash;

class WriteTest : public fwtest::FlashWriteTest {
protected:
    void SetUp() override
    {
        FlashWriteTest::SetUp();
        ASSERT_EQ(eb_, 0x10000u) << "these cases assume the default flash";
    }
    int Patch() { return UPDTDoPatch(list_.data(), Count(), run_); }
    static std::string Attempt(const char *what, int dev, int attempt)
    {
        return std::string("Try to ") + what + " MTD Partition(" + Dev(dev) + "), [" +
               std::to_string(attempt) + "/3]...";
    }
    static std::string Fis(const char *name, uint32_t start, uint32_t size, uint32_t len)
    {
        return std::string("fis mtd5 \"") + name + "\" " + Hex(start) + " " + Hex(size) + " " +
               Hex(len) + " -> 0";
    }
};

TEST_F(WriteTest, ArgumentsAreChecked)
{
    EXPECT_EQ(UPDTDoPatch(nullptr, 6, run_), -1);
    EXPECT_EQ(UPDTDoPatch(list_.data(), 0, run_), -1);
    EXPECT_TRUE(hrxtest::LoggedFn("UPDTDoPatch", "parameter error "));
    EXPECT_TRUE(Calls().empty());
}

TEST_F(WriteTest, NothingToWriteTouchesNoDevice)
{
    ASSERT_EQ(Patch(), 0);
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(
            Logged(std::string("UPDTDoPatch: skip updating [") + gPatchTable[i].name + "]"));
    EXPECT_TRUE(Calls().empty());
    EXPECT_TRUE(SameFlash(original_, Flash()));
}

// Every row of the flash template: each partition placed, unlocked, erased
// (512 KiB ranges, then erase blocks), written, read back, and its directory
// entry rewritten; the directory partition last, from its new image.
TEST_F(WriteTest, EveryRowIsWrittenAndItsEntryRewritten)
{
    PlanAll({0x6123, 0xA001, 0x8800, 0x2100, 0x800});
    ASSERT_EQ(Patch(), 0);
    EXPECT_TRUE(SameFlash(AllWritten(), Flash()));

    std::vector<std::string> erases;
    for (const std::string &l : Calls()) {
        if (l.starts_with("erase "))
            erases.push_back(l);
    }
    const std::vector<std::string> plan = {
        "erase mtd0 0 0x10000 -> 0",        "erase mtd0 0x10000 0x10000 -> 0",
        "erase mtd1 0 0x80000 -> 0",        "erase mtd1 0x80000 0x10000 -> 0",
        "erase mtd1 0x90000 0x10000 -> 0",  "erase mtd1 0xa0000 0x10000 -> 0",
        "erase mtd1 0xb0000 0x10000 -> 0",  "erase mtd2 0 0x80000 -> 0",
        "erase mtd2 0x80000 0x80000 -> 0",  "erase mtd2 0x100000 0x10000 -> 0",
        "erase mtd2 0x110000 0x10000 -> 0", "erase mtd2 0x120000 0x10000 -> 0",
        "erase mtd2 0x130000 0x10000 -> 0", "erase mtd3 0 0x10000 -> 0",
        "erase mtd4 0 0x10000 -> 0",        "erase mtd5 0 0x10000 -> 0",
    };
    EXPECT_EQ(erases, plan);
    for (int i = 0; i < 6; ++i) {
        const UPDTPatchEntry &r = gPatchTable[i];
        EXPECT_TRUE(Called("part mtd" + std::to_string(i) + " " + Hex(r.start) + " " + Hex(r.size) +
                           " -> 0"));
        EXPECT_TRUE(Called(Fis(r.name, r.start, r.size, r.datalen))) << r.name;
        EXPECT_TRUE(Logged(std::string("UPDTDoPatch: Finish updating [") + r.name + "]"));
        EXPECT_TRUE(hrxtest::LoggedAt(fwtest::kWriteSrc, "UPDTDoPatch", Attempt("Erase", i, 0)));
        EXPECT_TRUE(hrxtest::LoggedAt(fwtest::kWriteSrc, "UPDTDoPatch", Attempt("Write", i, 0)));
        EXPECT_TRUE(hrxtest::LoggedAt(fwtest::kWriteSrc, "UPDTDoPatch", Attempt("Verify", i, 0)));
    }
    // Copied through 16 KiB, read back in 8 KiB.
    EXPECT_EQ(Calls("write mtd1 "), 3u);
    EXPECT_TRUE(Called("write mtd1 0x8000 0x2001 -> 0x2001"));
    // Six read-back pieces, then the first and the last piece once more
    // in the check after the last row.
    EXPECT_EQ(Calls("read mtd1 "), 8u);
    EXPECT_TRUE(Called("read mtd1 0xa000 0x1 -> 0x1"));
    EXPECT_EQ(Calls("unlock "), 6u);
}

// A partition of three 512 KiB ranges and two erase blocks (zImage grown
// over rd.gz's first 14 blocks, and rd.gz moved up, as rebalancing may
// place them).
TEST_F(WriteTest, ErasePlanOfBulkRangesAndBlocks)
{
    Plan(1, 0x1234);
    gPatchTable[1].size = 3 * 0x80000 + 0x20000;
    Plan(2, 0x1000);
    gPatchTable[2].start += 0xE0000;
    gPatchTable[2].size -= 0xE0000;
    ASSERT_EQ(Patch(), 0);
    std::vector<std::string> erases;
    for (const std::string &l : Calls()) {
        if (l.starts_with("erase mtd1 "))
            erases.push_back(l);
    }
    EXPECT_EQ(erases, (std::vector<std::string>{
                          "erase mtd1 0 0x80000 -> 0", "erase mtd1 0x80000 0x80000 -> 0",
                          "erase mtd1 0x100000 0x80000 -> 0", "erase mtd1 0x180000 0x10000 -> 0",
                          "erase mtd1 0x190000 0x10000 -> 0"}));
    EXPECT_TRUE(Called(Fis("zImage", Addr(1), 0x1a0000, 0x1234)));
    // The five ranges share one open device and one geometry read: the
    // attempt opens mtd1 for the placement, the unlock, the geometry, the
    // erase, the copy and the read-back, and reads the geometry for the
    // unlock, the attempt and the erase; the check after the last row
    // opens it once more.
    EXPECT_EQ(Calls("open mtd1 "), 7u);
    EXPECT_EQ(Calls("getinfo mtd1"), 3u);
    ExpectedFlash e = Expect(original_);
    Written(e, 1);
    Written(e, 2);
    EXPECT_TRUE(SameFlash(e.bytes, Flash()));
}

// The progress of the example: one 1,000,000-byte image in a partition of
// 0x100000 bytes (rd.gz, made smaller), erase block 0x10000. Work estimate
// 7,700,000; 60 at the start, 73 and 87 after the two erase ranges, 92 after
// the copy, 97 after the read-back.
TEST_F(WriteTest, ProgressOfOneImage)
{
    Plan(2, 1000000);
    gPatchTable[2].size = 0x100000;
    ASSERT_EQ(Patch(), 0);
    EXPECT_EQ(gProgressTotal, 7700000u);
    const std::vector<int> &seen = fwtest::gProgressSeen;
    const size_t copies = (1000000 + 0x3FFF) / 0x4000;   // 62 chunks
    const size_t compares = (1000000 + 0x1FFF) / 0x2000; // 123 chunks
    ASSERT_EQ(seen.size(), 3 + copies + compares);
    EXPECT_EQ(seen[0], 60);
    EXPECT_EQ(seen[1], 73);
    EXPECT_EQ(seen[2], 87);
    EXPECT_EQ(seen[2 + copies], 92);
    EXPECT_EQ(seen.back(), 97);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(hrxtest::ReadFile("/tmp/update.progress"), "P:97:      ");
}

// A read-back that differs costs the attempt: the next one unlocks and
// erases again, and its progress restarts from the erase work done, which
// already holds the first erase. Two failed attempts drive the value past
// 100; the file shows 100.
TEST_F(WriteTest, DifferingReadBackIsRetried)
{
    Plan(2, 1000000);
    gPatchTable[2].size = 0x100000;
    // The first read-back chunk of attempts 0 and 1 returns a flipped bit.
    flashtest::Faults("flip mtd2 1 0x10 0x04\nflip mtd2 2 0x10 0x04\n");
    ASSERT_EQ(Patch(), 0);
    EXPECT_TRUE(hrxtest::LoggedAt(fwtest::kWriteSrc, "UPDTVerifyFile",
                                  "compare file [" + patch_ +
                                      "/rd.bin] vs [/dev/mtd2] "
                                      "error at offset 0x0"));
    for (int attempt = 0; attempt < 3; ++attempt)
        EXPECT_TRUE(
            hrxtest::LoggedAt(fwtest::kWriteSrc, "UPDTDoPatch", Attempt("Erase", 2, attempt)));
    EXPECT_EQ(Calls("unlock mtd2 "), 3u);
    EXPECT_EQ(Calls("erase mtd2 "), 6u);
    EXPECT_EQ(Calls("fis "), 1u);

    // Attempt 1 starts at 60 + 5 x 0x100000 x 40 / 7,700,000 = 87, attempt 2
    // at 60 + 2 x 5 x 0x100000 x 40 / 7,700,000 = 114: each from the erase
    // work done so far, below where the attempt before it stopped.
    std::vector<int> starts;
    const std::vector<int> &seen = fwtest::gProgressSeen;
    for (size_t i = 1; i < seen.size(); ++i) {
        if (seen[i] < seen[i - 1])
            starts.push_back(seen[i]);
    }
    EXPECT_EQ(starts, (std::vector<int>{87, 114}));
    EXPECT_GT(seen.back(), 100);
    EXPECT_EQ(hrxtest::ReadFile("/tmp/update.progress"), "P:100:      ");
    ExpectedFlash e = Expect(original_);
    Written(e, 2);
    EXPECT_TRUE(SameFlash(e.bytes, Flash()));
}

TEST_F(WriteTest, TransientFailuresCostOneAttempt)
{
    Plan(1, 0x9000);
    Plan(3, 0x800);
    // The first unlock of zImage and the first copy write into vendor fail.
    flashtest::Faults("fail unlock mtd1 1 EIO\nfail write mtd3 1 EIO\n");
    ASSERT_EQ(Patch(), 0);
    EXPECT_TRUE(Logged("UPDTDoPatch: unlock [/dev/mtd1] fail"));
    EXPECT_TRUE(hrxtest::LoggedAt(fwtest::kWriteSrc, "UPDTDoPatch", Attempt("Erase", 1, 1)));
    EXPECT_FALSE(hrxtest::LoggedAt(fwtest::kWriteSrc, "UPDTDoPatch", Attempt("Erase", 1, 0)));
    EXPECT_TRUE(hrxtest::LoggedAt(fwtest::kWriteSrc, "UPDTCopyFile",
                                  "write file [/dev/mtd3] error: (5) Input/output error."));
    EXPECT_TRUE(hrxtest::LoggedAt(fwtest::kWriteSrc, "UPDTDoPatch", Attempt("Write", 3, 1)));
    EXPECT_TRUE(SameFlash(AllWritten(), Flash()));
}

TEST_F(WriteTest, ThreeFailedAttemptsEndTheWrite)
{
    Plan(1, 0x9000);
    Plan(2, 0x9000);
    flashtest::Faults("fail write mtd1 1 EROFS all\n");
    EXPECT_EQ(Patch(), -1);
    for (int attempt = 0; attempt < 3; ++attempt)
        EXPECT_TRUE(
            hrxtest::LoggedAt(fwtest::kWriteSrc, "UPDTDoPatch", Attempt("Write", 1, attempt)));
    EXPECT_TRUE(hrxtest::LoggedAt(fwtest::kWriteSrc, "UPDTDoPatch",
                                  "Try to Update [/dev/mtd1] 3 counts failed ..."));
    EXPECT_EQ(Calls("fis "), 0u);
    // rd.gz is never reached.
    EXPECT_EQ(Calls("part mtd2 "), 0u);
    EXPECT_EQ(Calls("unlock mtd2 "), 0u);
    const Bytes now = Flash();
    const uint32_t rd = Part(2).offset;
    EXPECT_TRUE(SameFlash(Bytes(original_.begin() + rd, original_.begin() + rd + Part(2).size),
                          Bytes(now.begin() + rd, now.begin() + rd + Part(2).size)));
}

// A device whose geometry cannot be read ends the write at once: no retry.
TEST_F(WriteTest, UnreadableGeometryEndsTheWriteWithoutRetry)
{
    Plan(1, 0x9000);
    // The unlock reads the geometry first; the second read is the write's own.
    flashtest::Faults("fail getinfo mtd1 2 EIO\n");
    EXPECT_EQ(Patch(), -1);
    EXPECT_TRUE(Logged("Failed to get information of the device [/dev/mtd1]!!\n"));
    EXPECT_TRUE(hrxtest::LoggedAt(fwtest::kWriteSrc, "UPDTDoPatch",
                                  "Try to Update [/dev/mtd1] 0 counts failed ..."));
    EXPECT_EQ(Calls("unlock mtd1 "), 1u);
    EXPECT_EQ(Calls("erase "), 0u);
    EXPECT_TRUE(SameFlash(original_, Flash()));
}

TEST_F(WriteTest, FailedPlacementEndsTheWrite)
{
    Plan(0, 0x1000);
    Plan(1, 0x1000);
    Plan(2, 0x1000);
    flashtest::Faults("fail part mtd1 1 EINVAL\n");
    EXPECT_EQ(Patch(), -1);
    EXPECT_TRUE(Logged("UPDTDoPatch: VORNMTDModifyPartitionSize() fail"));
    EXPECT_EQ(Calls("unlock mtd1 "), 0u);
    EXPECT_EQ(Calls("part mtd2 "), 0u);
    ExpectedFlash e = Expect(original_);
    Written(e, 0);
    EXPECT_TRUE(SameFlash(e.bytes, Flash()));
}

// A row that cannot be written whatever the attempt (image empty, missing,
// or no longer of the planned length) is refused before its partition is
// placed, unlocked or erased: the partition keeps its old image.
TEST_F(WriteTest, UnwritableImageLeavesThePartitionUntouched)
{
    struct Case {
        const char *what;
        uint32_t planned;
        int64_t actual; // -1: file missing
    };
    const Case cases[] = {
        {"empty image", 0, 0},
        {"missing image", 0x1000, -1},
        {"image grown since planning", 0x1000, 0x1001},
        {"image shrunk since planning", 0x1000, 0xFFF},
        {"image larger than its partition", 0x20001, 0x20001},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Plan(0, c.planned);
        const std::string file = patch_ + "/RedBoot.msys";
        if (c.actual < 0)
            ASSERT_EQ(unlink(file.c_str()), 0);
        else
            hrxtest::WriteFile(file, std::string(static_cast<size_t>(c.actual), 'x'));
        gPatchTable[0].balance = 0; // no rebalancing: the row as planned
        const size_t before = Calls().size();
        EXPECT_EQ(Patch(), -1);
        EXPECT_EQ(Calls().size(), before);
        EXPECT_TRUE(SameFlash(original_, Flash()));
    }
    EXPECT_TRUE(hrxtest::LoggedAt(fwtest::kWriteSrc, "UPDTDoPatch",
                                  "image [" + patch_ +
                                      "/RedBoot.msys] of [RedBoot] has 0 bytes, "
                                      "0 bytes planned in a partition of 131072 bytes"));
    EXPECT_TRUE(hrxtest::LoggedAt(fwtest::kWriteSrc, "UPDTDoPatch",
                                  "image [" + patch_ +
                                      "/RedBoot.msys] of [RedBoot] cannot be "
                                      "used: (2) No such file or directory."));
}

// The directory entry carries the first 15 characters of a longer name.
TEST_F(WriteTest, LongNameReachesTheEntryCut)
{
    Plan(4, 0x100);
    static const char kLong[] = "RedBoot Config-extended";
    gPatchTable[4].name = kLong;
    gDevTable[4].name = kLong;
    EXPECT_EQ(Patch(), -1); // the directory has no record of that name
    EXPECT_TRUE(
        Called("fis mtd5 \"RedBoot Config-\" " + Hex(Addr(4)) + " 0x10000 0x100 -> ENOENT"));
    EXPECT_TRUE(Logged("UPDTDoPatch: VORNMTDModifyFISEntry() fail"));
}

// An image that does not fit its partition: rebalancing gives zImage a block
// of the movable partition with the most spare blocks (rd.gz), and both are
// written at their new places with their new directory entries.
TEST_F(WriteTest, RebalancedPartitionsAreWrittenWhereTheyMoved)
{
    // Planning from image files in the patch directory.
    hrxtest::WriteFile(patch_ + "/zImage", std::string(12 * eb_ + 1, 'z'));
    hrxtest::WriteFile(patch_ + "/rd.bin", std::string(0x3000, 'r'));
    ASSERT_EQ(UPDTInitPatchInfo(list_.data(), Count(), run_), 0);
    ASSERT_EQ(gPatchTable[1].balance, -1);
    ASSERT_EQ(Patch(), 0);
    EXPECT_TRUE(hrxtest::LoggedFn("UPDTDoPatch", "NEED RESIZE THE PARTITION"));
    // rd.gz had the most spare blocks: it gives one and moves up by one.
    EXPECT_EQ(gPatchTable[1].size, 13 * eb_);
    EXPECT_EQ(gPatchTable[2].start, Addr(2) + eb_);
    EXPECT_EQ(gPatchTable[2].size, Part(2).size - eb_);
    images_[1] = Bytes(12 * eb_ + 1, 'z');
    images_[2] = Bytes(0x3000, 'r');
    EXPECT_TRUE(SameFlash(AllWritten(), Flash()));
    EXPECT_TRUE(Called(Fis("zImage", Addr(1), 13 * eb_, 12 * eb_ + 1)));
    EXPECT_TRUE(Called(Fis("rd.gz", Addr(2) + eb_, Part(2).size - eb_, 0x3000)));
}

} // namespace
