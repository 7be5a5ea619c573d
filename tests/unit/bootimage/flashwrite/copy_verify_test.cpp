// UPDTCopyFile and UPDTVerifyFile on an unlocked, erased partition of the
// simulated flash (zImage, /dev/mtd1).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "unit/bootimage/flashwrite/flashwrite_fixture.h"

namespace {

using fwtest::Bytes;

// Fixture whose SetUp unlocks and erases /dev/mtd1, then calls Mark() so that the call counts the
// tests check cover only their own calls; it also writes a 0x5123-byte image to a file in the
// patch directory.
class CopyVerifyTest : public fwtest::FlashWriteTest {
protected:
    void SetUp() override
    {
        FlashWriteTest::SetUp();
        ASSERT_EQ(VORNMTDUnlock("/dev/mtd1"), 0);
        ASSERT_EQ(VORNMTDErasePartition("/dev/mtd1"), 0);
        Mark();
        file_ = patch_ + "/image";
        // 0x5123 is 20771 bytes. The length messages below print this number in decimal.
        image_ = fwtest::NewImage("image", 0x5123);
        hrxtest::WriteFile(file_, std::string(image_.begin(), image_.end()));
    }
    // Counts only the errors logged from updater_flash_write.cpp, so messages from other sources
    // in the run do not change the result.
    size_t Messages() const
    {
        size_t n = 0;
        for (const std::string &e : flashtest::Errors())
            n += e.starts_with("updater_flash_write.cpp:") ? 1 : 0;
        return n;
    }

    std::string file_;
    Bytes image_;
};

TEST_F(CopyVerifyTest, BadArgumentsFailWithoutAMessage)
{
    using Fn = int (*)(const char *, const char *, int64_t, size_t);
    // Both functions share one signature. Each of these inputs must give -1 with no message and
    // without opening the device: a null file, a null device, a length of zero or below, or a
    // chunk of zero.
    for (Fn fn : {&UPDTCopyFile, &UPDTVerifyFile}) {
        EXPECT_EQ(fn(nullptr, "/dev/mtd1", 1, 16), -1);
        EXPECT_EQ(fn(file_.c_str(), nullptr, 1, 16), -1);
        EXPECT_EQ(fn(file_.c_str(), "/dev/mtd1", 0, 16), -1);
        EXPECT_EQ(fn(file_.c_str(), "/dev/mtd1", -1, 16), -1);
        EXPECT_EQ(fn(file_.c_str(), "/dev/mtd1", 0x5123, 0), -1);
    }
    EXPECT_EQ(Messages(), 0u);
    EXPECT_EQ(Calls("open mtd1"), 0u);
}

TEST_F(CopyVerifyTest, CopyThenReadBackAdvanceTheProgress)
{
    // The total is twice the image, so the copy advances the progress by one image length and the
    // read-back by the other.
    gProgressTotal = 0x5123 * 2;
    ASSERT_EQ(UPDTCopyFile(file_.c_str(), "/dev/mtd1", 0x5123, 0x4000), 0);
    EXPECT_EQ(gProgressDone, 0x5123u);
    // With chunks of 0x4000 the copy makes two writes: 0x4000 and then the 0x1123 that remain.
    EXPECT_EQ(Calls("write mtd1 "), 2u);
    ASSERT_EQ(UPDTVerifyFile(file_.c_str(), "/dev/mtd1", 0x5123, 0x2000), 0);
    EXPECT_EQ(gProgressDone, 2u * 0x5123);
    // With chunks of 0x2000 the read-back makes three reads: 0x2000, 0x2000 and 0x1123.
    EXPECT_EQ(Calls("read mtd1 "), 3u);
    EXPECT_EQ(fwtest::gProgressSeen, (std::vector<int>{75, 80, 87, 95, 100}));
    Bytes dev = simflash::ReadDevice(flashtest::kSim, 1, 0x5123);
    EXPECT_EQ(dev, image_);
    EXPECT_EQ(Messages(), 0u);
}

TEST_F(CopyVerifyTest, FileOfAnotherLengthFailsAtItsEnd)
{
    // The file holds 20771 bytes. Asking for 20772 (0x5124) or 20770 (0x5122) fails, and errno is
    // 0 because no read call itself failed.
    const std::string head = "read file [" + file_ + "] only 20771 bytes, ";
    EXPECT_EQ(UPDTCopyFile(file_.c_str(), "/dev/mtd1", 0x5124, 0x4000), -1);
    EXPECT_TRUE(hrxtest::LoggedAt(fwtest::kWriteSrc, "UPDTCopyFile",
                                  head + "20772 bytes needed: (0) Success."));
    EXPECT_EQ(UPDTCopyFile(file_.c_str(), "/dev/mtd1", 0x5122, 0x4000), -1);
    EXPECT_TRUE(hrxtest::LoggedAt(fwtest::kWriteSrc, "UPDTCopyFile",
                                  head + "20770 bytes needed: (0) Success."));
    EXPECT_EQ(UPDTVerifyFile(file_.c_str(), "/dev/mtd1", 0x5122, 0x2000), -1);
    EXPECT_TRUE(hrxtest::LoggedAt(fwtest::kWriteSrc, "UPDTVerifyFile",
                                  "read file [" + file_ +
                                      "] only 20771 bytes, 20770 bytes needed: (0) Success."));
}

TEST_F(CopyVerifyTest, OpenFailuresNameThePath)
{
    const std::string missing = patch_ + "/missing";
    EXPECT_EQ(UPDTCopyFile(missing.c_str(), "/dev/mtd1", 1, 0x4000), -1);
    EXPECT_TRUE(hrxtest::LoggedAt(fwtest::kWriteSrc, "UPDTCopyFile",
                                  "open [" + missing + "] error: (2) No such file or directory."));
    EXPECT_EQ(UPDTVerifyFile(file_.c_str(), "/dev/mtd9", 1, 0x2000), -1);
    EXPECT_TRUE(hrxtest::LoggedAt(fwtest::kWriteSrc, "UPDTVerifyFile",
                                  "open [/dev/mtd9] error: (2) No such file or directory."));
}

// A difference is reported at the offset of the chunk that holds it, in
// decimal after "0x" (as the message has always printed it).
TEST_F(CopyVerifyTest, ReadBackReportsTheDifferingChunk)
{
    ASSERT_EQ(UPDTCopyFile(file_.c_str(), "/dev/mtd1", 0x5123, 0x4000), 0);
    Bytes other = image_;
    // Offset 0x2005 lies in the chunk that starts at 0x2000, which is 8192 in decimal, so the
    // message names offset 0x8192.
    other[0x2005] ^= 0x01;
    const std::string path = patch_ + "/other";
    hrxtest::WriteFile(path, std::string(other.begin(), other.end()));
    EXPECT_EQ(UPDTVerifyFile(path.c_str(), "/dev/mtd1", 0x5123, 0x2000), -1);
    EXPECT_TRUE(
        hrxtest::LoggedAt(fwtest::kWriteSrc, "UPDTVerifyFile",
                          "compare file [" + path + "] vs [/dev/mtd1] error at offset 0x8192"));

    // A device that ends before the file: the short read names the device.
    Bytes longer = simflash::ReadDevice(flashtest::kSim, 1);
    // The device holds 0xC0000 bytes, and the file gets one byte more. The read-back's last read
    // of the device then returns nothing, and that short read is reported against /dev/mtd1.
    ASSERT_EQ(longer.size(), 0xC0000u);
    longer.push_back(0xFF);
    hrxtest::WriteFile(path, std::string(longer.begin(), longer.end()));
    EXPECT_EQ(UPDTVerifyFile(path.c_str(), "/dev/mtd1", 0xC0001, 0x2000), -1);
    // (errno after a read that returned 0 bytes says nothing.)
    const std::vector<std::string> errors = flashtest::Errors();
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const std::string &e) {
        return e.starts_with("updater_flash_write.cpp:") &&
               e.find("(UPDTVerifyFile) read file [/dev/mtd1] error: (") != std::string::npos;
    }));
}

TEST_F(CopyVerifyTest, WriteFailureNamesTheDevice)
{
    // Failing the second write of mtd1 lets the first 0x4000 chunk through. The copy stops at the
    // failure without retrying, so exactly two writes are counted.
    flashtest::Faults("fail write mtd1 2 EIO\n");
    EXPECT_EQ(UPDTCopyFile(file_.c_str(), "/dev/mtd1", 0x5123, 0x4000), -1);
    EXPECT_TRUE(hrxtest::LoggedAt(fwtest::kWriteSrc, "UPDTCopyFile",
                                  "write file [/dev/mtd1] error: (5) Input/output error."));
    EXPECT_EQ(Calls("write mtd1 "), 2u);
}

} // namespace
