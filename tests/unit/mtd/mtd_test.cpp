// The flash layer of the storage library on the simulated flash (each case
// gets a fresh default flash): directory reading, geometry, erase, lock and
// the flash driver's two requests, checked through the layer's journal, the
// flash image and the syslog.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
// <mtd/mtd-user.h> uses the ioctl macros without including them.
#include <mtd/mtd-user.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "unit/mtd/flash_fixture.h"
#include "vorn/mtd.h"

namespace {

using flashtest::Hex;
using flashtest::Journaled;

class MtdTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        state_ = flashtest::ReadState();
        config_ = simflash::DefaultFlash(state_.erase_size, state_.base);
        eb_ = state_.erase_size;
    }

    static std::string Dev(int n) { return "/dev/mtd" + std::to_string(n); }
    const simflash::Partition &Part(int n) const { return config_.parts[static_cast<size_t>(n)]; }
    uint32_t Addr(int n) const { return config_.base + Part(n).offset; }

    std::vector<uint8_t> Image(uint32_t offset, uint32_t len) const
    {
        return simflash::ReadImage(flashtest::kSim, offset, len);
    }
    static bool AllErased(const std::vector<uint8_t> &b)
    {
        return std::all_of(b.begin(), b.end(), [](uint8_t c) { return c == 0xFF; });
    }

    static std::vector<FIS_DIR_ENTRY> ReadDir(int *count)
    {
        int bytes = -1;
        *count = VORNMTDGetPartitionInfo("/dev/mtd5", nullptr, 0, &bytes);
        std::vector<FIS_DIR_ENTRY> dir(*count > 0 ? static_cast<size_t>(*count) : 0);
        if (*count > 0) {
            EXPECT_EQ(VORNMTDGetPartitionInfo("/dev/mtd5", dir.data(), bytes, &bytes), *count);
        }
        return dir;
    }

    // Writes bytes at offset 0 of a device through the layer (NOR rules).
    static void WriteDevice(const std::string &dev, const std::vector<uint8_t> &bytes)
    {
        int fd = open(dev.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
    }

    simflash::State state_{};
    simflash::FlashConfig config_;
    uint32_t eb_ = 0;
};

TEST_F(MtdTest, ReadsTheDirectoryBySizeQueryThenCopy)
{
    int bytes = -1;
    ASSERT_EQ(VORNMTDGetPartitionInfo("/dev/mtd5", nullptr, 0, &bytes), 6);
    EXPECT_EQ(bytes, 6 * 256);
    EXPECT_TRUE(Journaled("open mtd5 O_RDONLY -> 0"));

    // A buffer of exactly the size asked for holds every record as in flash.
    std::vector<FIS_DIR_ENTRY> dir(6);
    std::memset(dir.data(), 0xA5, 6 * sizeof(FIS_DIR_ENTRY));
    bytes = -1;
    ASSERT_EQ(VORNMTDGetPartitionInfo("/dev/mtd5", dir.data(), 6 * 256, &bytes), 6);
    EXPECT_EQ(bytes, 6 * 256);
    std::vector<simflash::FisRecord> want = simflash::DirectoryFor(config_);
    ASSERT_EQ(want.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(std::memcmp(&dir[i], &want[i], 256), 0) << i;
        EXPECT_STREQ(dir[i].name, config_.parts[i].name.c_str());
        EXPECT_EQ(dir[i].flash_base, config_.base + config_.parts[i].offset);
        EXPECT_EQ(dir[i].size, config_.parts[i].size);
        EXPECT_EQ(dir[i].data_length, config_.parts[i].datalen);
    }

    // One byte short: the last record does not fit.
    EXPECT_EQ(VORNMTDGetPartitionInfo("/dev/mtd5", dir.data(), 6 * 256 - 1, &bytes), -1);
    EXPECT_TRUE(hrxtest::LoggedFn("VORNMTDGetPartitionInfo", "not enough memory"));
}

TEST_F(MtdTest, DirectoryReaderRefusesInconsistentArguments)
{
    FIS_DIR_ENTRY buf[2];
    int bytes = 77;
    struct Case {
        const char *dev;
        void *buf;
        int size;
        int *pBytes;
    } cases[] = {
        {nullptr, nullptr, 0, &bytes},       {"/dev/mtd5", nullptr, 0, nullptr},
        {"/dev/mtd5", buf, 0, &bytes},       {"/dev/mtd5", buf, -256, &bytes},
        {"/dev/mtd5", nullptr, 512, &bytes},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - &*std::begin(cases)));
        EXPECT_EQ(VORNMTDGetPartitionInfo(c.dev, c.buf, c.size, c.pBytes), -1);
    }
    EXPECT_EQ(bytes, 77);
    EXPECT_TRUE(hrxtest::LoggedFn("VORNMTDGetPartitionInfo", "parameter error"));
    EXPECT_EQ(flashtest::JournalCount("open mtd5"), 0u);

    EXPECT_EQ(VORNMTDGetPartitionInfo("/dev/mtd9", nullptr, 0, &bytes), -1);
    EXPECT_TRUE(hrxtest::LoggedFn("VORNMTDGetPartitionInfo", "fail to open mtd device, errno = 2"));
}

TEST_F(MtdTest, DirectoryEndsAtErasedFlashAndMustEndBeforeTheDevice)
{
    ASSERT_EQ(VORNMTDUnlock("/dev/mtd5"), 0);
    ASSERT_EQ(VORNMTDErasePartition("/dev/mtd5"), 0);
    FIS_DIR_ENTRY buf[2];
    int bytes = -1;
    EXPECT_EQ(VORNMTDGetPartitionInfo("/dev/mtd5", nullptr, 0, &bytes), 0);
    EXPECT_EQ(bytes, 0);
    bytes = -1;
    EXPECT_EQ(VORNMTDGetPartitionInfo("/dev/mtd5", buf, sizeof buf, &bytes), 0);
    EXPECT_EQ(bytes, 0);

    // Records all the way to the end of the device and no end marker.
    std::vector<uint8_t> full(eb_);
    for (uint32_t i = 0; i < eb_ / 256; ++i) {
        simflash::FisRecord r = simflash::MakeRecord("p" + std::to_string(i), config_.base, eb_, 1);
        std::memcpy(full.data() + i * 256, &r, 256);
    }
    WriteDevice("/dev/mtd5", full);
    bytes = 5;
    EXPECT_EQ(VORNMTDGetPartitionInfo("/dev/mtd5", nullptr, 0, &bytes), -1);
    EXPECT_EQ(bytes, 5);
    // errno after a read that hit the end is whatever it was: any number.
    std::vector<std::string> errors = flashtest::Errors();
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const std::string &t) {
        return t.starts_with("VORNMTDGetPartitionInfo(") &&
               t.find("): failed to read from /dev/mtd5(errno = ") != std::string::npos;
    }));
    EXPECT_TRUE(Journaled("read mtd5 " + Hex(eb_) + " 0x100 -> 0"));
}

TEST_F(MtdTest, DirectoryReadErrorFailsEvenAfterRecords)
{
    // The third record's read fails.
    const uint32_t third = flashtest::ReadState().calls[simflash::kKindRead][5] + 3;
    flashtest::Faults("fail read mtd5 " + std::to_string(third) + " EIO\n");
    int bytes = 9;
    EXPECT_EQ(VORNMTDGetPartitionInfo("/dev/mtd5", nullptr, 0, &bytes), -1);
    EXPECT_EQ(bytes, 9);
    EXPECT_TRUE(
        hrxtest::LoggedFn("VORNMTDGetPartitionInfo", "failed to read from /dev/mtd5(errno = 5)"));
    EXPECT_TRUE(Journaled("read mtd5 0x200 0x100 -> EIO injected"));
}

TEST_F(MtdTest, DeviceInfoClearsTheBufferAndFillsTheGeometry)
{
    unsigned char buf[64];
    std::memset(buf, 0xA5, sizeof buf);
    EXPECT_EQ(VORNMTDGetDeviceInfo("/dev/mtd1", buf, 31), -1);
    EXPECT_TRUE(hrxtest::LoggedFn("VORNMTDGetDeviceInfo", "parameter error"));
    EXPECT_EQ(buf[0], 0xA5);

    ASSERT_EQ(VORNMTDGetDeviceInfo("/dev/mtd1", buf, sizeof buf), 0);
    mtd_info_user info;
    std::memcpy(&info, buf, sizeof info);
    EXPECT_EQ(info.type, MTD_NORFLASH);
    EXPECT_EQ(info.size, Part(1).size);
    EXPECT_EQ(info.erasesize, eb_);
    EXPECT_TRUE(std::all_of(buf + 32, buf + 64, [](unsigned char c) { return c == 0; }));
    EXPECT_TRUE(Journaled("open mtd1 O_RDONLY -> 0"));

    EXPECT_EQ(VORNMTDGetDeviceInfo("/dev/mtd9", buf, 32), -1);
    EXPECT_TRUE(hrxtest::LoggedFn("VORNMTDGetDeviceInfo", "fail to open mtd device, errno = 2"));
    flashtest::Faults("fail getinfo mtd1 " + flashtest::Next(simflash::kKindGetInfo, 1) + " EIO\n");
    EXPECT_EQ(VORNMTDGetDeviceInfo("/dev/mtd1", buf, 32), -1);
    EXPECT_TRUE(hrxtest::LoggedFn("VORNMTDGetDeviceInfo", "fail to get mtd size, errno = 5"));
}

TEST_F(MtdTest, LockAndUnlockTheWholeDevice)
{
    const std::string size = Hex(Part(1).size);
    // Locked from the start: erasing is refused and changes nothing.
    EXPECT_EQ(VORNMTDErasePartition("/dev/mtd1"), -1);
    EXPECT_TRUE(flashtest::Logged("Could not erase MTD device: /dev/mtd1, errno = 30\n"));
    EXPECT_EQ(Image(Part(1).offset, Part(1).datalen),
              simflash::OldImage("zImage", Part(1).datalen));

    // Any value but 1 unlocks.
    ASSERT_EQ(VORNMTDILock("/dev/mtd1", 2), 0);
    EXPECT_TRUE(Journaled("open mtd1 O_RDWR -> 0"));
    EXPECT_TRUE(Journaled("unlock mtd1 0 " + size + " -> 0"));
    ASSERT_EQ(VORNMTDErasePartition("/dev/mtd1"), 0);
    EXPECT_TRUE(Journaled("erase mtd1 0 " + size + " -> 0"));
    EXPECT_TRUE(AllErased(Image(Part(1).offset, Part(1).size)));
    // The neighbours are untouched.
    EXPECT_EQ(Image(Part(0).offset, Part(0).datalen),
              simflash::OldImage("RedBoot", Part(0).datalen));
    EXPECT_EQ(Image(Part(2).offset, Part(2).datalen), simflash::OldImage("rd.gz", Part(2).datalen));

    ASSERT_EQ(VORNMTDILock("/dev/mtd1", 1), 0);
    EXPECT_TRUE(Journaled("lock mtd1 0 " + size + " -> 0"));
    EXPECT_EQ(VORNMTDErasePartitionRange("/dev/mtd1", 0, eb_), -1);
    ASSERT_EQ(VORNMTDUnlock("/dev/mtd1"), 0);
    EXPECT_EQ(VORNMTDErasePartitionRange("/dev/mtd1", 0, eb_), 0);
}

TEST_F(MtdTest, LockFailuresAreLogged)
{
    EXPECT_EQ(VORNMTDILock(nullptr, 1), -1);
    EXPECT_TRUE(hrxtest::LoggedFn("VORNMTDILock", "parameter error"));
    EXPECT_EQ(VORNMTDUnlock("/dev/mtd9"), -1);
    EXPECT_TRUE(hrxtest::LoggedFn("VORNMTDILock", "fail to open mtd device /dev/mtd9, errno = 2"));
    flashtest::Faults("fail getinfo mtd2 " + flashtest::Next(simflash::kKindGetInfo, 2) +
                      " EIO\nfail unlock mtd2 " + flashtest::Next(simflash::kKindUnlock, 2) +
                      " ETIMEDOUT\n");
    EXPECT_EQ(VORNMTDUnlock("/dev/mtd2"), -1);
    EXPECT_TRUE(hrxtest::LoggedFn("VORNMTDILock",
                                  "Could not get MTD device info for /dev/mtd2, errno = 5"));
    EXPECT_EQ(flashtest::JournalCount("unlock mtd2"), 0u);
    EXPECT_EQ(VORNMTDUnlock("/dev/mtd2"), -1);
    EXPECT_TRUE(flashtest::Logged("Could not lock/unlock MTD device: /dev/mtd2, errno = 110\n"));
}

// The range check against a device of 1 MiB: rd.gz placed by the partition
// request over 16 blocks from four blocks before its start (the tail of
// zImage, the head of rd.gz).
TEST_F(MtdTest, EraseRangeIsCheckedAgainstTheDeviceSize)
{
    ASSERT_EQ(eb_, 0x10000u);
    const uint32_t start = Addr(2) - 4 * eb_;
    ASSERT_EQ(VORNMTDModifyPartitionSize("/dev/mtd2", start, 0x100000), 0);
    EXPECT_TRUE(Journaled("part mtd2 " + Hex(start) + " 0x100000 -> 0"));
    mtd_info_user info{};
    ASSERT_EQ(VORNMTDGetDeviceInfo("/dev/mtd2", &info, sizeof info), 0);
    ASSERT_EQ(info.size, 0x100000u);
    ASSERT_EQ(VORNMTDUnlock("/dev/mtd2"), 0);
    EXPECT_TRUE(Journaled("unlock mtd2 0 0x100000 -> 0"));

    struct Case {
        unsigned start, length;
        int result;
    } cases[] = {
        {0xF0000, 0x10000, 0},
        {0, 0x100000, 0},
        {0x100000, 1, -1},
        {0, 0x100001, -1},
        {0x80000, 0x80001, -1},
        {0xFFFFF, 2, -1},
        {0x10000, 0, -1},
        // start + length wraps to 0: only a sum that does not wrap sees it.
        {0xF0000, 0xFFF10000u, -1},
        {0xFFFFFFFFu, 0x10000, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - &*std::begin(cases)));
        size_t erases = flashtest::JournalCount("erase mtd2");
        EXPECT_EQ(VORNMTDErasePartitionRange("/dev/mtd2", c.start, c.length), c.result)
            << Hex(c.start) << " " << Hex(c.length);
        // A refused range never reaches the driver.
        EXPECT_EQ(flashtest::JournalCount("erase mtd2"), erases + (c.result == 0 ? 1 : 0));
    }
    EXPECT_TRUE(Journaled("erase mtd2 0xf0000 0x10000 -> 0"));
    EXPECT_TRUE(Journaled("erase mtd2 0 0x100000 -> 0"));

    // The same ranges as one series: the same results, range by range, on
    // one open device with one geometry read.
    std::vector<VORN_MTD_RANGE> ranges;
    int refused = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - &*std::begin(cases)));
        ranges.push_back({c.start, c.length});
        refused += c.result != 0 ? 1 : 0;
    }
    std::vector<int> results;
    auto after = [](const VORN_MTD_RANGE *, int rc, void *ctx) {
        static_cast<std::vector<int> *>(ctx)->push_back(rc);
    };
    const size_t opens = flashtest::JournalCount("open mtd2");
    const size_t infos = flashtest::JournalCount("getinfo mtd2");
    const size_t erases = flashtest::JournalCount("erase mtd2");
    EXPECT_EQ(VORNMTDEraseRanges("/dev/mtd2", ranges.data(), static_cast<int>(ranges.size()), after,
                                 &results),
              refused);
    ASSERT_EQ(results.size(), std::size(cases));
    for (size_t i = 0; i < results.size(); ++i)
        EXPECT_EQ(results[i], cases[i].result)
            << Hex(cases[i].start) << " " << Hex(cases[i].length);
    EXPECT_EQ(flashtest::JournalCount("open mtd2"), opens + 1);
    EXPECT_EQ(flashtest::JournalCount("getinfo mtd2"), infos + 1);
    EXPECT_EQ(flashtest::JournalCount("erase mtd2"), erases + std::size(cases) - refused);
    // A device that cannot be opened fails every range, each reported.
    results.clear();
    EXPECT_EQ(VORNMTDEraseRanges("/dev/mtd9", ranges.data(), 2, after, &results), 2);
    EXPECT_EQ(results, (std::vector<int>{-1, -1}));
    // No device: each function says so once more, in its own name (the
    // refused ranges above logged the same text, so the check counts).
    auto parameterErrors = [](const std::string &fn) {
        const std::vector<std::string> texts = hrxtest::TextsAfterLineNumber(LOG_ERR, fn + "(");
        return std::count(texts.begin(), texts.end(), "): parameter error");
    };
    const auto rangesErrors = parameterErrors("VORNMTDEraseRanges");
    const auto rangeErrors = parameterErrors("VORNMTDErasePartitionRange");
    EXPECT_EQ(VORNMTDEraseRanges(nullptr, ranges.data(), 1, nullptr, nullptr), -1);
    EXPECT_EQ(parameterErrors("VORNMTDEraseRanges"), rangesErrors + 1);
    EXPECT_EQ(VORNMTDErasePartitionRange(nullptr, 0, 1), -1);
    EXPECT_EQ(parameterErrors("VORNMTDErasePartitionRange"), rangeErrors + 1);

    // The window is erased; what lies before and after it keeps its old image.
    const uint32_t off = start - config_.base;
    EXPECT_TRUE(AllErased(Image(off, 0x100000)));
    std::vector<uint8_t> zOld = simflash::OldImage("zImage", Part(1).datalen);
    EXPECT_EQ(Image(Part(1).offset, off - Part(1).offset),
              std::vector<uint8_t>(zOld.begin(), zOld.begin() + (off - Part(1).offset)));
    std::vector<uint8_t> rdOld = simflash::OldImage("rd.gz", Part(2).datalen);
    const uint32_t rdKept = off + 0x100000 - Part(2).offset;
    ASSERT_LT(rdKept, Part(2).datalen);
    EXPECT_EQ(Image(off + 0x100000, Part(2).datalen - rdKept),
              std::vector<uint8_t>(rdOld.begin() + rdKept, rdOld.end()));

    // The driver's own refusal (not whole blocks) is the erase message.
    EXPECT_EQ(VORNMTDErasePartitionRange("/dev/mtd2", 0x100, 0x10000), -1);
    EXPECT_TRUE(flashtest::Logged("Could not erase MTD device: /dev/mtd2, errno = 22\n"));
    EXPECT_EQ(VORNMTDErasePartitionRange("/dev/mtd9", 0, 1), -1);
    EXPECT_TRUE(hrxtest::LoggedFn("VORNMTDErasePartitionRange",
                                  "fail to open mtd device /dev/mtd9, errno = 2"));
    flashtest::Faults("fail getinfo mtd2 " + flashtest::Next(simflash::kKindGetInfo, 2) +
                      " EIO 2\n");
    EXPECT_EQ(VORNMTDErasePartitionRange("/dev/mtd2", 0, eb_), -1);
    EXPECT_TRUE(hrxtest::LoggedFn("VORNMTDErasePartitionRange",
                                  "Could not get MTD device info for /dev/mtd2, errno = 5"));
    EXPECT_EQ(VORNMTDErasePartition("/dev/mtd2"), -1);
    EXPECT_TRUE(hrxtest::LoggedFn("VORNMTDErasePartition",
                                  "Could not get MTD device info for /dev/mtd2, errno = 5"));
}

// After the partition request the device is the new window: geometry, erase
// and write at offset 0 reach the new flash start.
TEST_F(MtdTest, PartitionRequestMovesTheDevice)
{
    // zImage grows downwards into RedBoot's second block and loses its last two.
    const uint32_t start = Addr(1) - eb_;
    const uint32_t size = Part(1).size - eb_;
    ASSERT_EQ(VORNMTDModifyPartitionSize("/dev/mtd1", start, size), 0);
    EXPECT_TRUE(Journaled("open mtd1 O_RDWR -> 0"));
    EXPECT_TRUE(Journaled("part mtd1 " + Hex(start) + " " + Hex(size) + " -> 0"));
    mtd_info_user info{};
    ASSERT_EQ(VORNMTDGetDeviceInfo("/dev/mtd1", &info, sizeof info), 0);
    EXPECT_EQ(info.size, size);

    ASSERT_EQ(VORNMTDUnlock("/dev/mtd1"), 0);
    ASSERT_EQ(VORNMTDErasePartitionRange("/dev/mtd1", 0, eb_), 0);
    EXPECT_TRUE(AllErased(Image(start - config_.base, eb_)));
    WriteDevice("/dev/mtd1", {'n', 'e', 'w'});
    EXPECT_EQ(Image(start - config_.base, 4), (std::vector<uint8_t>{'n', 'e', 'w', 0xFF}));
    // RedBoot's first block is as it was.
    std::vector<uint8_t> old = simflash::OldImage("RedBoot", Part(0).datalen);
    EXPECT_EQ(Image(0, eb_), std::vector<uint8_t>(old.begin(), old.begin() + eb_));

    // Not erase-aligned: the driver refuses.
    EXPECT_EQ(VORNMTDModifyPartitionSize("/dev/mtd1", start + 1, size), -1);
    EXPECT_TRUE(
        flashtest::Logged("Failed to set the mtd info of /dev/mtd1 by ioctl, errno = 22\n"));
    EXPECT_EQ(VORNMTDModifyPartitionSize(nullptr, start, size), -1);
    EXPECT_TRUE(hrxtest::LoggedFn("VORNMTDModifyPartitionSize", "parameter error"));
    EXPECT_EQ(VORNMTDModifyPartitionSize("/dev/mtd9", start, size), -1);
    EXPECT_TRUE(hrxtest::LoggedFn("VORNMTDModifyPartitionSize",
                                  "fail to open mtd device /dev/mtd9, errno = 2"));
}

// After the directory-entry request a new read of the directory has the new
// values.
TEST_F(MtdTest, DirectoryEntryRequestRewritesTheRecord)
{
    FIS_ENTRY_UPDATE u{};
    std::strcpy(u.name, "ZIMAGE"); // the driver matches names without regard to case
    u.start = Addr(1) - eb_;
    u.size = Part(1).size + 2 * eb_;
    u.datalen = 0x98045;
    ASSERT_EQ(VORNMTDModifyFISEntry("/dev/mtd5", &u), 0);
    EXPECT_TRUE(
        Journaled("fis mtd5 \"ZIMAGE\" " + Hex(u.start) + " " + Hex(u.size) + " 0x98045 -> 0"));
    int count = 0;
    std::vector<FIS_DIR_ENTRY> dir = ReadDir(&count);
    ASSERT_EQ(count, 6);
    EXPECT_STREQ(dir[1].name, "zImage");
    EXPECT_EQ(dir[1].flash_base, u.start);
    EXPECT_EQ(dir[1].size, u.size);
    EXPECT_EQ(dir[1].data_length, 0x98045u);
    EXPECT_EQ(dir[2].flash_base, Addr(2));

    // A name that fills all 16 bytes reaches the driver as its first 15
    // characters; the caller's record is not changed.
    FIS_ENTRY_UPDATE longName{};
    std::memcpy(longName.name, "RedBoot ConfigXY", 16);
    longName.start = Addr(4);
    longName.size = eb_;
    EXPECT_EQ(VORNMTDModifyFISEntry("/dev/mtd5", &longName), -1);
    EXPECT_TRUE(Journaled("fis mtd5 \"RedBoot ConfigX\" " + Hex(Addr(4)) + " " + Hex(eb_) +
                          " 0 -> ENOENT"));
    EXPECT_EQ(longName.name[15], 'Y');
    EXPECT_TRUE(flashtest::Logged(
        "VORNMTDModifyFISEntry: Failed to set the mtd info of /dev/mtd5 by ioctl, errno = 2\n"));

    // Only the directory device takes the request.
    EXPECT_EQ(VORNMTDModifyFISEntry("/dev/mtd1", &u), -1);
    EXPECT_TRUE(flashtest::Logged(
        "VORNMTDModifyFISEntry: Failed to set the mtd info of /dev/mtd1 by ioctl, errno = 22\n"));
    EXPECT_EQ(VORNMTDModifyFISEntry("/dev/mtd5", nullptr), -1);
    EXPECT_TRUE(hrxtest::LoggedFn("VORNMTDModifyFISEntry", "parameter error"));
    EXPECT_EQ(VORNMTDModifyFISEntry("/dev/mtd9", &u), -1);
    EXPECT_TRUE(
        hrxtest::LoggedFn("VORNMTDModifyFISEntry", "fail to open mtd device /dev/mtd9, errno = 2"));
}

TEST(MtdNames, RecordNamesCompareWithinTheirSixteenBytes)
{
    FIS_DIR_ENTRY e{};
    std::strcpy(e.name, "FIS Directory");
    EXPECT_EQ(VORNMTDFisNameIs(e.name, "fis directory"), 1);
    EXPECT_EQ(VORNMTDFisNameIs(e.name, "FIS Director"), 0);
    EXPECT_EQ(VORNMTDFisNameIs(e.name, "FIS Directory2"), 0);
    EXPECT_EQ(VORNMTDFisNameIs(e.name, nullptr), 0);
    // All 16 bytes used, no NUL: the byte after the name (flash_base) is not read.
    std::memcpy(e.name, "ABCDEFGHIJKLMNOP", 16);
    e.flash_base = 0x51; // 'Q'
    EXPECT_EQ(VORNMTDFisNameIs(e.name, "abcdefghijklmnop"), 1);
    EXPECT_EQ(VORNMTDFisNameIs(e.name, "ABCDEFGHIJKLMNOPQ"), 0);
    EXPECT_EQ(VORNMTDFisNameIs(e.name, "ABCDEFGHIJKLMNO"), 0);
}

} // namespace
