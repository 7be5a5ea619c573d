// The simulated fixed-layout flash driver (runner option --flash fixed): the
// three requests on /dev/mtd0, their checks, their journal lines and their
// faults, seen from a process of the appliance.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
// <mtd/mtd-user.h> uses the ioctl macros without including them.
#include <mtd/mtd-user.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "unit/bootimage/fixedlayout/fixed_fixture.h"

namespace {

using flashtest::kSim;
using fltest::Fd;
using simflash::kFixedEraseSize;

// The layout request fills sixteen words as eight pairs: word 2k is the size of partition k and
// word 2k+1 its data length. The journal line lists each pair in hex as size/datalen after "layout
// mtd0 -> 0".
TEST(FixedDriver, ReportsTheLayoutAsSizeAndDataLengthPairs)
{
    const simflash::FlashConfig config = simflash::FixedLayoutFlash();
    Fd fd(open("/dev/mtd0", O_RDONLY));
    ASSERT_GE(fd.get(), 0);
    // Sixteen words hold two per partition for all eight partitions.
    uint32_t pairs[16] = {};
    ASSERT_EQ(ioctl(fd.get(), simflash::kReqFixedLayout, pairs), 0);
    std::string answer = "layout mtd0 -> 0";
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(pairs[2 * k], config.parts[k].size) << k;
        EXPECT_EQ(pairs[2 * k + 1], config.parts[k].datalen) << k;
        answer += " " + flashtest::Hex(config.parts[k].size) + "/" +
                  flashtest::Hex(config.parts[k].datalen);
    }
    EXPECT_TRUE(flashtest::Journaled(answer)) << answer;

    // Writes replace what the partition held (the driver erases as it
    // writes), and the data length follows the last programmed byte.
    Fd rw(open("/dev/mtd7", O_RDWR));
    ASSERT_GE(rw.get(), 0);
    const std::string text(0x100, '\x5a');
    // Programming 0x100 bytes at offset 0x1000 makes 0x10ff the last programmed byte of mtd7.
    // Reading 0x1100 bytes is therefore enough to see all of them.
    ASSERT_EQ(pwrite(rw.get(), text.data(), text.size(), 0x1000), 0x100);
    const std::vector<uint8_t> now = simflash::ReadDevice(kSim, 7, 0x1100);
    EXPECT_TRUE(std::all_of(now.begin() + 0x1000, now.end(), [](uint8_t b) { return b == 0x5a; }));
    ASSERT_EQ(ioctl(fd.get(), simflash::kReqFixedLayout, pairs), 0);
    // Word 15 is the data length of partition 7: 0x1000 + 0x100 = 0x1100. This holds even though
    // the bytes before 0x1000 were never written by this descriptor.
    EXPECT_EQ(pairs[15], 0x1100u);
}

// Format takes a block count passed by value, and the journal prints it in hex (967 is 0x3c7).
// Partition takes eight block counts and lays the windows back to back from offset 0.
TEST(FixedDriver, FormatErasesAndPartitionRelaysTheWindows)
{
    const std::vector<uint8_t> old3 = simflash::ReadDevice(kSim, 3);
    Fd fd(open("/dev/mtd0", O_RDWR));
    ASSERT_GE(fd.get(), 0);
    // The count travels in the argument itself as an unsigned long, not behind a pointer.
    ASSERT_EQ(ioctl(fd.get(), simflash::kReqFixedFormat, static_cast<unsigned long>(967)), 0);
    const std::vector<uint8_t> all = simflash::ReadImage(kSim, 0, 967 * kFixedEraseSize);
    EXPECT_TRUE(std::all_of(all.begin(), all.end(), [](uint8_t b) { return b == 0xFF; }));

    // The counts add up to 928 blocks, fewer than the 967 formatted, so the tail of the flash
    // stays outside every window. In the journal, 900 prints as 0x384.
    const uint32_t counts[8] = {1, 2, 3, 4, 5, 6, 7, 900};
    ASSERT_EQ(ioctl(fd.get(), simflash::kReqFixedPartition, counts), 0);
    EXPECT_TRUE(flashtest::Journaled("format mtd0 0x3c7 -> 0"));
    EXPECT_TRUE(flashtest::Journaled("repart mtd0 0x1 0x2 0x3 0x4 0x5 0x6 0x7 0x384 -> 0"));
    const simflash::State st = flashtest::ReadState();
    // Running offset: window k must start where window k-1 ended.
    uint32_t at = 0;
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(st.window[k].offset, at) << k;
        EXPECT_EQ(st.window[k].size, counts[k] * kFixedEraseSize) << k;
        at += counts[k] * kFixedEraseSize;
        Fd dev(open(fltest::Dev(k).c_str(), O_RDONLY));
        mtd_info_user info{};
        ASSERT_EQ(ioctl(dev.get(), MEMGETINFO, &info), 0);
        EXPECT_EQ(info.size, counts[k] * kFixedEraseSize);
        // The device's end moves with its window, so seeking to the end reports the new size and
        // not the old one.
        EXPECT_EQ(lseek(dev.get(), 0, SEEK_END), static_cast<off_t>(info.size));
    }
    // A later process writes through the new window of /dev/mtd3.
    hrxtest::WriteFile("/tmp/part3", std::string(old3.begin(), old3.begin() + 0x5000));
    ASSERT_EQ(fltest::RunDd("/tmp/part3", "/dev/mtd3"), 0);
    // The window of mtd3 begins after 1 + 2 + 3 = 6 blocks, so the dd output lands at 6 *
    // kFixedEraseSize in the image.
    EXPECT_EQ(simflash::ReadImage(kSim, 6 * kFixedEraseSize, 0x5000),
              std::vector<uint8_t>(old3.begin(), old3.begin() + 0x5000));
    uint32_t pairs[16] = {};
    ASSERT_EQ(ioctl(fd.get(), simflash::kReqFixedLayout, pairs), 0);
    // Word 6 is the size of partition 3, now 4 blocks. Word 7 is its data length, set by the
    // 0x5000 bytes dd wrote. Word 1 shows that partition 0 holds no data after the format.
    EXPECT_EQ(pairs[6], 4 * kFixedEraseSize);
    EXPECT_EQ(pairs[7], 0x5000u);
    EXPECT_EQ(pairs[1], 0u);
}

TEST(FixedDriver, RefusesWhatItCannotDoAndChangesNothing)
{
    const std::vector<uint8_t> before = simflash::ReadImage(kSim, 0, 967 * kFixedEraseSize);
    const simflash::State st0 = flashtest::ReadState();
    Fd rw(open("/dev/mtd0", O_RDWR));
    Fd ro(open("/dev/mtd0", O_RDONLY));
    Fd other(open("/dev/mtd1", O_RDWR));
    // zero has a 0 count at index 3. tooMany asks for 7 + 961 = 968 blocks, one more than the 967
    // the flash has.
    const uint32_t zero[8] = {1, 1, 1, 0, 1, 1, 1, 1};
    const uint32_t tooMany[8] = {1, 1, 1, 1, 1, 1, 1, 961};
    // Each case names one request that must fail with -1 and the given errno. For format, the
    // block count sits in the pointer slot, so nullptr means 0 blocks.
    struct Case {
        const char *what;
        int fd;
        unsigned long request;
        const void *arg;
        // The errno the driver must set for this case.
        int err;
    } cases[] = {
        {"format of 0 blocks", rw.get(), simflash::kReqFixedFormat, nullptr, EINVAL},
        {"format beyond the flash", rw.get(), simflash::kReqFixedFormat,
         reinterpret_cast<void *>(968), EINVAL},
        {"format on a read-only descriptor", ro.get(), simflash::kReqFixedFormat,
         reinterpret_cast<void *>(967), EPERM},
        {"format on mtd1", other.get(), simflash::kReqFixedFormat, reinterpret_cast<void *>(967),
         EINVAL},
        {"an empty partition", rw.get(), simflash::kReqFixedPartition, zero, EINVAL},
        {"more blocks than usable", rw.get(), simflash::kReqFixedPartition, tooMany, EINVAL},
        {"partition without counts", rw.get(), simflash::kReqFixedPartition, nullptr, EFAULT},
        {"layout into nothing", ro.get(), simflash::kReqFixedLayout, nullptr, EFAULT},
        {"layout of mtd1", other.get(), simflash::kReqFixedLayout, zero, EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // errno is cleared first so a value left over from an earlier case cannot satisfy the
        // check.
        errno = 0;
        EXPECT_EQ(ioctl(c.fd, c.request, c.arg), -1) << c.what;
        EXPECT_EQ(errno, c.err) << c.what;
    }
    // Refused requests are journaled as well, with the errno name in place of 0. A zero count
    // prints as plain 0, not 0x0.
    EXPECT_TRUE(flashtest::Journaled("repart mtd0 0x1 0x1 0x1 0 0x1 0x1 0x1 0x1 -> EINVAL"));
    // 968 blocks prints as 0x3c8.
    EXPECT_TRUE(flashtest::Journaled("format mtd0 0x3c8 -> EINVAL"));

    // Faults are injected like those of every other kind.
    flashtest::Faults("fail format mtd0 " + flashtest::Next(simflash::kKindFormat, 0) + " EIO\n" +
                      "fail repart mtd0 " + flashtest::Next(simflash::kKindRepart, 0) +
                      " ETIMEDOUT\n" + "fail layout mtd0 " +
                      flashtest::Next(simflash::kKindLayout, 0) + " ENODEV\n");
    // Each fault line takes the call flashtest::Next reports for its kind on mtd0. That is how the
    // three well-formed requests below are the ones that fail.
    uint32_t pairs[16] = {};
    const uint32_t fine[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    errno = 0;
    // The request is valid, so the EIO can only come from the injected fault.
    EXPECT_EQ(ioctl(rw.get(), simflash::kReqFixedFormat, static_cast<unsigned long>(967)), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(ioctl(rw.get(), simflash::kReqFixedPartition, fine), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(ioctl(rw.get(), simflash::kReqFixedLayout, pairs), -1);
    EXPECT_EQ(errno, ENODEV);
    // Injected failures carry an "injected" suffix in the journal, which tells them apart from the
    // driver's own refusals.
    EXPECT_TRUE(flashtest::Journaled("format mtd0 0x3c7 -> EIO injected"));
    EXPECT_TRUE(
        flashtest::Journaled("repart mtd0 0x1 0x1 0x1 0x1 0x1 0x1 0x1 0x1 -> ETIMEDOUT injected"));
    EXPECT_TRUE(flashtest::Journaled("layout mtd0 -> ENODEV injected"));

    // Neither the refusals nor the injected faults may touch the image or move any window.
    EXPECT_EQ(simflash::ReadImage(kSim, 0, 967 * kFixedEraseSize), before);
    const simflash::State st = flashtest::ReadState();
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(st.window[k].offset, st0.window[k].offset);
        EXPECT_EQ(st.window[k].size, st0.window[k].size);
    }
}

} // namespace
