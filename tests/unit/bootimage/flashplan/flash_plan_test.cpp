// Flash planning without a flash: the tables the update road fills, the
// lookups by name, the checksum helper and the rebalancing of erase blocks.
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hrxtest/support.h"
#include "bootimage/updater_flash_plan.h"
#include "updater_state.h"

namespace {

constexpr uint32_t kEb = 0x10000;

bool SameRow(const UPDTPatchEntry &a, const UPDTPatchEntry &b)
{
    return a.name == b.name && a.file == b.file && a.start == b.start && a.datalen == b.datalen &&
           a.size == b.size && a.balance == b.balance && a.delta == b.delta &&
           a.fneedupdate == b.fneedupdate && a.mandatory == b.mandatory;
}

bool ZeroRow(const UPDTPatchEntry &r)
{
    return SameRow(r, UPDTPatchEntry{});
}

TEST(FlashTables, FlashBranchFillsPatchAndDeviceTables)
{
    gSupportEmmcBoot = 0;
    gPatchTable[7].name = "stale"; // whatever was there before is cleared
    UPDTFillPatchTables(0);
    ASSERT_EQ(gPatchCount, 6);
    const char *names[] = {"RedBoot", "zImage",         "rd.gz",
                           "vendor",  "RedBoot Config", "FIS Directory"};
    const char *files[] = {"RedBoot.msys", "zImage",         "rd.bin",
                           "vendor",       "RedBoot Config", "FIS Directory"};
    for (int i = 0; i < 6; ++i) {
        EXPECT_STREQ(gPatchTable[i].name, names[i]);
        EXPECT_STREQ(gPatchTable[i].file, files[i]);
        EXPECT_EQ(gPatchTable[i].mandatory, 1);
        EXPECT_EQ(gPatchTable[i].start | gPatchTable[i].size | gPatchTable[i].datalen, 0u);
        EXPECT_EQ(gPatchTable[i].balance | gPatchTable[i].delta | gPatchTable[i].fneedupdate, 0);
    }
    for (int i = 6; i < UPDT_PATCH_TABLE_ROWS; ++i)
        EXPECT_TRUE(ZeroRow(gPatchTable[i])) << i;
    EXPECT_EQ(gEmmcPatchCount, 0);
    EXPECT_STREQ(gszDevMtdPartition, "/dev/mtd5");
    for (int i = 0; i < 6; ++i) {
        EXPECT_STREQ(gDevTable[i].name, names[i]);
        EXPECT_EQ(gDevTable[i].dev, "/dev/mtd" + std::to_string(i));
    }
    EXPECT_EQ(gDevTable[6].name, nullptr);
    EXPECT_EQ(gDevTable[6].dev, nullptr);
    EXPECT_TRUE(hrxtest::Logged("updater_flash_plan.cpp", "==== Start flash update ===="));
    EXPECT_TRUE(hrxtest::Logged("updater_flash_plan.cpp",
                                "This is junior, gszDevMtdPartition=[/dev/mtd5]"));
    EXPECT_FALSE(hrxtest::Logged("updater_flash_plan.cpp", "The Emmc exist."));
}

TEST(FlashTables, EmmcModelsAlsoGetTheBootPartitionTable)
{
    gSupportEmmcBoot = 1;
    UPDTFillPatchTables(0);
    ASSERT_EQ(gEmmcPatchCount, 3);
    EXPECT_STREQ(gEmmcPatchTable[0].name, "zImage");
    EXPECT_STREQ(gEmmcPatchTable[1].name, "rd.gz");
    EXPECT_STREQ(gEmmcPatchTable[1].file, "rd.bin");
    EXPECT_STREQ(gEmmcPatchTable[2].name, "vendor");
    EXPECT_EQ(gEmmcPatchTable[2].mandatory, 0);
    EXPECT_TRUE(ZeroRow(gEmmcPatchTable[3]));
    EXPECT_EQ(gPatchCount, 6);
    EXPECT_TRUE(hrxtest::Logged("updater_flash_plan.cpp", "The Emmc exist."));
    EXPECT_TRUE(hrxtest::Logged("updater_flash_plan.cpp",
                                "This is junior, gszDevMtdPartition=[/dev/mtd5]"));
}

TEST(FlashTables, BootDeviceBranchGetsOnlyTheBootRows)
{
    gSupportEmmcBoot = 1;
    UPDTFillPatchTables(1);
    ASSERT_EQ(gPatchCount, 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(SameRow(gPatchTable[i], gBootPatchTemplate[i])) << i;
    EXPECT_TRUE(ZeroRow(gPatchTable[3]));
    EXPECT_EQ(gEmmcPatchCount, 0);
    EXPECT_STREQ(gszDevMtdPartition, "");
    EXPECT_EQ(gDevTable[0].name, nullptr);
    EXPECT_TRUE(hrxtest::Logged("updater_flash_plan.cpp", "The VornBoot partitions exist."));
}

TEST(FlashLookups, DevicesByNameWithoutRegardToCase)
{
    EXPECT_EQ(SzUPDTGetDeviceByName("zImage"), nullptr); // the table is empty
    UPDTFillPatchTables(0);
    EXPECT_STREQ(SzUPDTGetDeviceByName("fis DIRECTORY"), "/dev/mtd5");
    EXPECT_STREQ(SzUPDTGetDeviceByName("RedBoot"), "/dev/mtd0");
    EXPECT_EQ(SzUPDTGetDeviceByName("RedBoo"), nullptr);
    EXPECT_TRUE(hrxtest::LoggedFn("SzUPDTGetDeviceByName", "unknown partition name [RedBoo]"));
    EXPECT_EQ(SzUPDTGetDeviceByName(nullptr), nullptr);
    EXPECT_TRUE(hrxtest::LoggedFn("SzUPDTGetDeviceByName", "parameter error"));

    EXPECT_EQ(UPDTIsFixedPartition("vendor"), 1);
    EXPECT_EQ(UPDTIsFixedPartition("REDBOOT CONFIG"), 1);
    EXPECT_EQ(UPDTIsFixedPartition("fis directory"), 1);
    EXPECT_EQ(UPDTIsFixedPartition("RedBoot"), 0);
    EXPECT_EQ(UPDTIsFixedPartition("rd.gz"), 0);
    EXPECT_EQ(UPDTIsFixedPartition(nullptr), 0);
}

TEST(FlashLookups, DirectoryIndexByName)
{
    std::vector<FIS_DIR_ENTRY> list(3);
    std::strcpy(list[0].name, "RedBoot");
    std::strcpy(list[1].name, "fis directory");
    // A name from flash without its NUL: only its 16 bytes count.
    std::memcpy(list[2].name, "0123456789abcdef", 16);
    list[2].flash_base = 0x41414141;
    EXPECT_EQ(GetIdxByName("FIS Directory", list.data(), 3), 1);
    EXPECT_EQ(GetIdxByName("redboot", list.data(), 3), 0);
    EXPECT_EQ(GetIdxByName("0123456789ABCDEF", list.data(), 3), 2);
    EXPECT_EQ(GetIdxByName("0123456789abcdefAAAA", list.data(), 3), -1);
    EXPECT_TRUE(hrxtest::LoggedFn("GetIdxByName", "unknown partition name [0123456789abcdefAAAA]"));
    EXPECT_EQ(GetIdxByName("RedBoot", list.data(), 0), -1);
    EXPECT_EQ(GetIdxByName(nullptr, list.data(), 3), -1);
    EXPECT_EQ(GetIdxByName("RedBoot", nullptr, 3), -1);
    EXPECT_TRUE(hrxtest::LoggedFn("GetIdxByName", "parameter error"));
}

// cksum runs without a shell: the path is one argument, whatever it holds.
TEST(FlashCksum, FirstTwoWordsOfCksum)
{
    std::string dir = hrxtest::MakeTempDir();
    std::string path = dir + "/a b;touch pwned $(id)";
    hrxtest::WriteFile(path, "123456789");
    char crc[16], size[16];
    std::memset(crc, 'x', sizeof crc);
    std::memset(size, 'x', sizeof size);
    ASSERT_EQ(UPDTGetCksum(path.c_str(), crc, size), 0);
    EXPECT_STREQ(crc, "930766865");
    EXPECT_STREQ(size, "9");
    EXPECT_FALSE(hrxtest::Exists("pwned"));
    EXPECT_FALSE(hrxtest::Exists(dir + "/pwned"));

    // Nothing printed on standard output: both words stay empty, result 0.
    std::memset(crc, 'x', sizeof crc);
    std::memset(size, 'x', sizeof size);
    ASSERT_EQ(UPDTGetCksum((dir + "/missing").c_str(), crc, size), 0);
    EXPECT_STREQ(crc, "");
    EXPECT_STREQ(size, "");
    std::vector<std::string> errors = hrxtest::TextsAt(LOG_ERR);
    bool crcLogged = false, sizeLogged = false;
    for (const std::string &e : errors) {
        crcLogged |= e.find(" Fail to get checksum, err=") != std::string::npos;
        sizeLogged |= e.find(" Fail to get file size, err=") != std::string::npos;
    }
    EXPECT_TRUE(crcLogged);
    EXPECT_TRUE(sizeLogged);
}

// No descriptors left for the pipe: the program cannot be started.
TEST(FlashCksum, CannotStart)
{
    syslog(LOG_INFO, "connect"); // the log socket is open before the limit
    char crc[16], size[16];
    int rc = 0;
    ASSERT_TRUE(
        hrxtest::WithOneDescriptorFree([&] { rc = UPDTGetCksum("/etc/hostname", crc, size); }));
    EXPECT_EQ(rc, -1);
    std::vector<std::string> errors = hrxtest::TextsAt(LOG_ERR);
    EXPECT_NE(std::find(errors.begin(), errors.end(), "Fail to get checksum of /etc/hostname\n"),
              errors.end());
}

// ---- Rebalancing ------------------------------------------------------------

// The flash template laid out as the default flash (sizes in blocks 2, 12,
// 20, 1, 1, 1 from 0x40000000) with the given balances; every row written.
class Rebalance : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = hrxtest::MakeTempDir();
        ASSERT_LT(dir_.size(), sizeof gszPatchDir);
        std::snprintf(gszPatchDir, sizeof gszPatchDir, "%s", dir_.c_str());
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        gEraseBlockSize = kEb;
        const uint32_t blocks[] = {2, 12, 20, 1, 1, 1};
        uint32_t start = 0x40000000;
        for (int i = 0; i < 6; ++i) {
            table_[i] = gMtdPatchTemplate[i];
            table_[i].start = start;
            table_[i].size = blocks[i] * kEb;
            table_[i].datalen = kEb;
            table_[i].fneedupdate = 1;
            start += blocks[i] * kEb;
        }
    }
    void Balances(std::initializer_list<int> b)
    {
        int i = 0;
        for (int v : b)
            table_[i++].balance = v;
    }
    UPDTPatchEntry Original(int i) const { return original_[i]; }
    void Keep() { std::copy(std::begin(table_), std::end(table_), std::begin(original_)); }
    bool Unchanged() const
    {
        for (int i = 0; i < 8; ++i) {
            if (!SameRow(table_[i], original_[i]))
                return false;
        }
        return true;
    }

    std::string dir_;
    UPDTPatchEntry table_[8] = {}; // six rows and a null row
    UPDTPatchEntry original_[8] = {};
};

TEST_F(Rebalance, BlocksComeFromTheLargestSpareOneAtATime)
{
    Balances({2, -2, 2, 0, 0, 0});
    Keep();
    ASSERT_EQ(ErrUPDTAdjustPartitionSize(table_, 6), 0);
    // The first block from RedBoot (equal balances, nearer the start), the
    // second from rd.gz (now the largest).
    EXPECT_EQ(table_[0].delta, -1);
    EXPECT_EQ(table_[0].balance, 1);
    EXPECT_EQ(table_[0].start, Original(0).start);
    EXPECT_EQ(table_[0].size, Original(0).size - kEb);
    EXPECT_EQ(table_[1].delta, 2);
    EXPECT_EQ(table_[1].balance, 0);
    EXPECT_EQ(table_[1].start, Original(1).start - kEb);
    EXPECT_EQ(table_[1].size, Original(1).size + 2 * kEb);
    EXPECT_EQ(table_[2].delta, -1);
    EXPECT_EQ(table_[2].balance, 1);
    EXPECT_EQ(table_[2].start, Original(2).start + kEb);
    EXPECT_EQ(table_[2].size, Original(2).size - kEb);
    // The partitions still lie end to end and end where rd.gz ended.
    EXPECT_EQ(table_[0].start + table_[0].size, table_[1].start);
    EXPECT_EQ(table_[1].start + table_[1].size, table_[2].start);
    EXPECT_EQ(table_[2].start + table_[2].size, Original(2).start + Original(2).size);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(table_[i].fneedupdate, 1);
    for (int i = 3; i < 8; ++i)
        EXPECT_TRUE(SameRow(table_[i], Original(i))) << i;
}

TEST_F(Rebalance, DonorsAlternateAsTheirBalancesFall)
{
    Balances({2, -3, 2, 0, 0, 0});
    ASSERT_EQ(ErrUPDTAdjustPartitionSize(table_, 6), 0);
    // RedBoot, rd.gz, then RedBoot again (1 against 1: the nearer one).
    EXPECT_EQ(table_[0].delta, -2);
    EXPECT_EQ(table_[1].delta, 3);
    EXPECT_EQ(table_[2].delta, -1);
    EXPECT_EQ(table_[1].start, 0x40000000u + 0 * kEb);
    EXPECT_EQ(table_[1].size, 15 * kEb);
    EXPECT_EQ(table_[2].start, 0x40000000u + 15 * kEb);
}

TEST_F(Rebalance, NoSpareBlockLeavesTheTableAsItWas)
{
    Balances({1, -2, 0, 3, 3, 3}); // fixed partitions never give blocks
    Keep();
    EXPECT_EQ(ErrUPDTAdjustPartitionSize(table_, 6), -1);
    EXPECT_TRUE(hrxtest::LoggedFn("ErrUPDTAdjustPartitionSize", "negative balance"));
    EXPECT_TRUE(Unchanged());
}

TEST_F(Rebalance, AFixedPartitionThatDoesNotFitIsRefused)
{
    Balances({5, 0, 5, -1, 0, 0});
    Keep();
    EXPECT_EQ(ErrUPDTAdjustPartitionSize(table_, 6), -1);
    EXPECT_TRUE(hrxtest::LoggedFn("ErrUPDTAdjustPartitionSize",
                                  "fixed partition [vendor] has a negative balance [-1]"));
    EXPECT_TRUE(Unchanged());
}

// rd.gz was skipped because rd.bin is not in the package; giving a block to
// zImage would move it, and it could not be written.
TEST_F(Rebalance, MovingAPartitionWithoutItsImageIsRefused)
{
    Balances({0, -1, 3, 0, 0, 0});
    table_[2].fneedupdate = 0;
    Keep();
    EXPECT_EQ(ErrUPDTAdjustPartitionSize(table_, 6), -1);
    EXPECT_TRUE(
        hrxtest::LoggedFn("ErrUPDTAdjustPartitionSize",
                          "partition [rd.gz] must move but file [rd.bin] is not included in the "
                          "patch package"));
    EXPECT_TRUE(Unchanged());

    // A skipped partition that nothing moves is no obstacle: RedBoot gives.
    Balances({4, -1, 3, 0, 0, 0});
    Keep();
    ASSERT_EQ(ErrUPDTAdjustPartitionSize(table_, 6), 0);
    EXPECT_EQ(table_[0].delta, -1);
    EXPECT_EQ(table_[1].delta, 1);
    EXPECT_TRUE(SameRow(table_[2], Original(2)));
}

// RedBoot was skipped because its image matched the flash; the directory's
// data length was kept. Moving it means writing RedBoot.msys: datalen and
// balance become the image's.
TEST_F(Rebalance, AMovedPartitionSkippedAsUnchangedTakesItsImageSize)
{
    hrxtest::WriteFile(dir_ + "/RedBoot.msys", std::string(kEb + 5, 'r'));
    table_[0].fneedupdate = 0;
    table_[0].datalen = 0x123; // the directory's, not the image's
    Balances({1, -1, 0, 0, 0, 0});
    ASSERT_EQ(ErrUPDTAdjustPartitionSize(table_, 6), -1); // the image needs both its blocks
    EXPECT_TRUE(hrxtest::LoggedFn("ErrUPDTAdjustPartitionSize", "negative balance"));
    EXPECT_EQ(table_[0].datalen, 0x123u);

    hrxtest::WriteFile(dir_ + "/RedBoot.msys", std::string(kEb - 5, 'r'));
    ASSERT_EQ(ErrUPDTAdjustPartitionSize(table_, 6), 0);
    EXPECT_EQ(table_[0].fneedupdate, 1);
    EXPECT_EQ(table_[0].datalen, kEb - 5);
    EXPECT_EQ(table_[0].delta, -1);
    EXPECT_EQ(table_[0].balance, 0);
    EXPECT_EQ(table_[0].size, kEb);
}

// A movable partition between a donor and the receiver only moves; it is
// then written from its image, with the image's length.
TEST_F(Rebalance, APartitionThatOnlyMovesIsWritten)
{
    // The image fills its partition: zImage has no block to give.
    hrxtest::WriteFile(dir_ + "/zImage", std::string(12 * kEb, 'z'));
    Balances({1, 0, -1, 0, 0, 0});
    table_[1].fneedupdate = 0;
    table_[1].datalen = 0x777;
    Keep();
    ASSERT_EQ(ErrUPDTAdjustPartitionSize(table_, 6), 0);
    EXPECT_EQ(table_[0].size, Original(0).size - kEb);
    EXPECT_EQ(table_[1].delta, 0);
    EXPECT_EQ(table_[1].start, Original(1).start - kEb);
    EXPECT_EQ(table_[1].size, Original(1).size);
    EXPECT_EQ(table_[1].fneedupdate, 1);
    EXPECT_EQ(table_[1].datalen, 12 * kEb);
    EXPECT_EQ(table_[1].balance, 0);
    EXPECT_EQ(table_[2].start, Original(2).start - kEb);
    EXPECT_EQ(table_[2].size, Original(2).size + kEb);

    // Without its image it cannot move.
    ASSERT_EQ(unlink((dir_ + "/zImage").c_str()), 0);
    std::copy(std::begin(original_), std::end(original_), std::begin(table_));
    EXPECT_EQ(ErrUPDTAdjustPartitionSize(table_, 6), -1);
    EXPECT_TRUE(Unchanged());
}

TEST_F(Rebalance, RefusesWhatItCannotWorkOn)
{
    Balances({2, -1, 0, 0, 0, 0});
    EXPECT_EQ(ErrUPDTAdjustPartitionSize(nullptr, 6), -1);
    EXPECT_EQ(ErrUPDTAdjustPartitionSize(table_, 0), -1);
    gEraseBlockSize = 0;
    Keep();
    EXPECT_EQ(ErrUPDTAdjustPartitionSize(table_, 6), -1);
    EXPECT_TRUE(Unchanged());
    EXPECT_TRUE(hrxtest::LoggedFn("ErrUPDTAdjustPartitionSize", "parameter error"));
}

} // namespace
