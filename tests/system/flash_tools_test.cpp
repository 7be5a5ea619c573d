// The real MTD tools of the build machine (mtd-utils) on the simulated flash:
// they must work on it as on the appliance, for every erase size the
// updater supports, and their effect must show in the flash image file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "hrxtest/support.h"
#include "simflash/flash.h"

namespace {

std::string Hex(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "%#x", v);
    return b;
}

bool AllErased(const std::vector<uint8_t> &bytes, size_t from, size_t to)
{
    return std::all_of(bytes.begin() + static_cast<long>(from),
                       bytes.begin() + static_cast<long>(to), [](uint8_t b) { return b == 0xFF; });
}

class FlashToolsTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(FlashToolsTest, FlashcpAndFlashEraseChangeTheImage)
{
    const uint32_t eb = GetParam();
    hrxtest::Sandbox box;
    box.options = {"--flash", "erase=" + Hex(eb)};
    const std::string sim = box.Path("/run/sim");
    const simflash::FlashConfig config = simflash::DefaultFlash(eb);

    // An image of one and a half erase blocks and a few bytes: flashcp erases
    // two blocks, writes it and reads it back.
    std::string image;
    for (uint32_t i = 0; image.size() < eb + eb / 2 + 7; ++i)
        image += static_cast<char>((i * 7 + i / 251) & 0xFF);
    box.Write("/tmp/zImage", image);

    // The partitions start locked: flashcp, which does not unlock, fails and
    // changes nothing.
    hrxtest::RunResult r = box.RunHost({"/usr/sbin/flashcp", "/tmp/zImage", "/dev/mtd1"});
    EXPECT_NE(r.status, 0) << r.err;
    const simflash::Partition &z = config.parts[1];
    std::vector<uint8_t> old = simflash::OldImage(z.name, z.datalen);
    std::vector<uint8_t> dev = simflash::ReadImage(sim, z.offset, z.size);
    ASSERT_EQ(dev.size(), z.size);
    EXPECT_TRUE(std::equal(old.begin(), old.end(), dev.begin()));

    r = box.RunHost({"/usr/sbin/flash_unlock", "/dev/mtd1"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = box.RunHost({"/usr/sbin/flashcp", "-v", "/tmp/zImage", "/dev/mtd1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    dev = simflash::ReadImage(sim, z.offset, z.size);
    EXPECT_EQ(std::string(dev.begin(), dev.begin() + static_cast<long>(image.size())), image);
    EXPECT_TRUE(AllErased(dev, image.size(), 2 * eb));
    EXPECT_TRUE(std::equal(old.begin() + 2 * eb, old.end(), dev.begin() + 2 * eb));

    // flash_erase with -u unlocks and erases all of rd.gz.
    r = box.RunHost({"/usr/sbin/flash_erase", "-u", "/dev/mtd2", "0", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    const simflash::Partition &rd = config.parts[2];
    dev = simflash::ReadImage(sim, rd.offset, rd.size);
    EXPECT_TRUE(AllErased(dev, 0, rd.size));

    // Nothing else moved: the neighbours keep their old images and the
    // directory is intact.
    for (int i : {0, 3, 4}) {
        const simflash::Partition &p = config.parts[i];
        EXPECT_EQ(simflash::ReadImage(sim, p.offset, p.datalen),
                  simflash::OldImage(p.name, p.datalen))
            << p.name;
    }
    std::vector<simflash::FisRecord> dir = simflash::ReadDirectory(sim);
    ASSERT_EQ(dir.size(), config.parts.size());
    EXPECT_STREQ(dir[2].name, "rd.gz");
    EXPECT_EQ(dir[2].flash_base, config.base + rd.offset);

    std::vector<std::string> journal = simflash::ReadJournal(sim);
    EXPECT_TRUE(std::any_of(journal.begin(), journal.end(), [&](const std::string &l) {
        return l == "erase mtd1 0 " + Hex(2 * eb) + " -> EROFS [flashcp]";
    }));
    EXPECT_TRUE(std::any_of(journal.begin(), journal.end(), [&](const std::string &l) {
        return l == "erase mtd2 0 " + Hex(rd.size) + " -> 0 [flash_erase]";
    }));
}

INSTANTIATE_TEST_SUITE_P(EraseSizes, FlashToolsTest,
                         ::testing::Values(0x10000u, 0x40000u, 0x80000u, 0x100000u),
                         [](const ::testing::TestParamInfo<uint32_t> &i) { return Hex(i.param); });

// A flash that a test wrote itself ("--flash tree"): an odd layout and a
// directory with an unknown name.
TEST(FlashTree, TheRunnerUsesTheFlashTheTestWrote)
{
    hrxtest::Sandbox box;
    box.options = {"--flash", "tree"};
    simflash::FlashConfig config;
    config.erase_size = 0x20000;
    config.base = 0xFF000000;
    config.locked = false;
    std::string err;
    ASSERT_TRUE(simflash::ParseLayout("boot:0:0x40000:0x300,FIS Directory:0x40000:0x20000:0x20000",
                                      &config.parts, &err))
        << err;
    config.directory = {simflash::MakeRecord("boot", 0xFF000000, 0x40000, 0x300),
                        simflash::MakeRecord("kernel", 0xFF080000, 0x20000, 0x10)};
    ASSERT_TRUE(simflash::CreateFlash(box.Path("/run/sim"), config, &err)) << err;
    box.Write("/tmp/data", "hello");
    hrxtest::RunResult r =
        box.RunHost({"/bin/dd", "if=/tmp/data", "of=/dev/mtd0", "bs=512", "seek=1"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = box.RunHost({"/bin/cat", "/proc/mtd"});
    EXPECT_EQ(r.out, "dev:    size   erasesize  name\n"
                     "mtd0: 00040000 00020000 \"boot\"\n"
                     "mtd1: 00020000 00020000 \"FIS Directory\"\n");
    std::vector<uint8_t> dev = simflash::ReadImage(box.Path("/run/sim"), 0x200, 5);
    // "hello" over the old image without an erase: NOR keeps the bits both have.
    std::vector<uint8_t> old = simflash::OldImage("boot", 0x205);
    ASSERT_EQ(dev.size(), 5u);
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(dev[i], uint8_t(old[0x200 + i] & "hello"[i])) << i;
    std::vector<simflash::FisRecord> dir = simflash::ReadDirectory(box.Path("/run/sim"));
    ASSERT_EQ(dir.size(), 2u);
    EXPECT_STREQ(dir[1].name, "kernel");
}

} // namespace
