// The fixture builder: flash descriptions and the flash it writes.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "simflash/flash.h"

namespace {

TEST(FlashConfig, TextFormsAndTheirErrors)
{
    simflash::FlashConfig config;
    std::string err;
    ASSERT_TRUE(simflash::ParseConfig("erase=0x40000;base=0x10000000;unlocked", &config, &err))
        << err;
    EXPECT_EQ(config.erase_size, 0x40000u);
    EXPECT_EQ(config.base, 0x10000000u);
    EXPECT_FALSE(config.locked);
    ASSERT_EQ(config.parts.size(), 6u);
    EXPECT_EQ(config.parts[5].name, "FIS Directory");
    EXPECT_EQ(config.parts[5].offset, 36u * 0x40000); // last in flash
    EXPECT_EQ(simflash::DirectoryDevice(config), 5);

    ASSERT_TRUE(simflash::ParseConfig("layout=RedBoot Config:0x10000:0x10000:0x20,a:0:65536:0",
                                      &config, &err))
        << err;
    ASSERT_EQ(config.parts.size(), 2u);
    EXPECT_EQ(config.parts[0].name, "RedBoot Config");
    EXPECT_EQ(config.parts[1].size, 0x10000u);
    EXPECT_EQ(simflash::DirectoryDevice(config), 1); // no "FIS Directory": the last one

    const char *bad[] = {
        "erase=0x3000",                             // not a power of two
        "erase=0x800",                              // below 4 KiB
        "size=1",                                   // unknown item
        "layout=a:0:0x10000",                       // three fields
        "layout=a:0x8000:0x10000:0",                // not on an erase block
        "layout=a:0:0x10000:0x10001",               // more data than room
        "layout=a:0:0x20000:0,b:0x10000:0x10000:0", // overlap
        "base=0xFFFF0000;layout=a:0:0x20000:0",     // past 4 GiB
        "layout=a name that is too long:0:0x10000:0",
    };
    for (const char *text : bad) {
        err.clear();
        EXPECT_FALSE(simflash::ParseConfig(text, &config, &err)) << text;
        EXPECT_FALSE(err.empty()) << text;
    }
}

TEST(FlashConfig, CreateWritesDirectoryOldImagesAndLockedState)
{
    const std::string dir = "/tmp/flash";
    simflash::FlashConfig config = simflash::DefaultFlash(0x10000, 0x50000000);
    std::string err;
    ASSERT_TRUE(simflash::CreateFlash(dir, config, &err)) << err;
    simflash::State st;
    ASSERT_TRUE(simflash::ReadState(dir, &st, &err)) << err;
    EXPECT_EQ(st.erase_size, 0x10000u);
    EXPECT_EQ(st.base, 0x50000000u);
    EXPECT_EQ(st.flash_size, 37u * 0x10000);
    EXPECT_EQ(st.device_count, 6u);
    EXPECT_EQ(st.dir_device, 5u);
    EXPECT_EQ(st.window[2].offset, config.parts[2].offset);
    EXPECT_STREQ(st.name[4], "RedBoot Config");
    EXPECT_EQ(st.locked[0], 0xFF);
    EXPECT_EQ(st.locked[36 / 8] >> (36 % 8) & 1, 1);

    std::vector<simflash::FisRecord> fis = simflash::ReadDirectory(dir);
    ASSERT_EQ(fis.size(), 6u);
    for (size_t i = 0; i < fis.size(); ++i) {
        EXPECT_EQ(fis[i].name, config.parts[i].name);
        EXPECT_EQ(fis[i].flash_base, 0x50000000u + config.parts[i].offset);
        EXPECT_EQ(fis[i].size, config.parts[i].size);
        EXPECT_EQ(fis[i].data_length, config.parts[i].datalen);
    }
    // The record after the last is erased flash; the old images name their
    // partition and their offset, and erased flash follows them.
    std::vector<uint8_t> end = simflash::ReadImage(dir, config.parts[5].offset + 6 * 256, 256);
    EXPECT_EQ(end, std::vector<uint8_t>(256, 0xFF));
    const simflash::Partition &z = config.parts[1];
    std::vector<uint8_t> img = simflash::ReadImage(dir, z.offset, z.size);
    EXPECT_EQ(std::string(img.begin() + 0x40, img.begin() + 0x60),
              "zImage          old 00000040 ..\n");
    EXPECT_EQ(img[z.datalen - 1], simflash::OldImage("zImage", z.datalen).back());
    EXPECT_EQ(img[z.datalen], 0xFF);
}

// A reboot lays out the windows from the directory on the flash: a record
// the kernel can use gives its window, a device without one (missing, or
// not whole erase blocks) keeps the factory's.
TEST(FlashConfig, RebootLaysOutTheWindowsFromTheDirectory)
{
    const std::string dir = "/tmp/flash";
    const simflash::FlashConfig factory = simflash::DefaultFlash();
    const uint32_t e = factory.erase_size;
    simflash::FlashConfig config = factory;
    config.directory = simflash::DirectoryFor(factory);
    simflash::FisRecord &z = config.directory[1];
    std::strcpy(z.name, "ZIMAGE"); // names compare without regard to case
    z.size += e;
    simflash::FisRecord &rd = config.directory[2];
    rd.flash_base += e;
    rd.size = rd.size - e + 1;                            // torn
    config.directory.erase(config.directory.begin() + 3); // no "vendor"
    std::string err;
    ASSERT_TRUE(simflash::CreateFlash(dir, config, &err)) << err;
    // The windows as an earlier run left them.
    simflash::State st;
    ASSERT_TRUE(simflash::ReadState(dir, &st, &err)) << err;
    st.window[2] = {factory.parts[2].offset + 2 * e, factory.parts[2].size - 2 * e};
    st.window[3] = {0, e};
    st.calls[simflash::kKindWrite][simflash::kMaxDevices] = 7;
    std::ofstream(dir + "/" + simflash::kStateFile, std::ios::binary)
        .write(reinterpret_cast<const char *>(&st), sizeof st);

    ASSERT_TRUE(simflash::RebootWindows(dir, factory, &err)) << err;
    ASSERT_TRUE(simflash::ReadState(dir, &st, &err)) << err;
    for (size_t d = 0; d < factory.parts.size(); ++d) {
        SCOPED_TRACE(d);
        const simflash::Partition &p = factory.parts[d];
        EXPECT_EQ(st.window[d].offset, p.offset);
        EXPECT_EQ(st.window[d].size, d == 1 ? p.size + e : p.size);
    }
    EXPECT_EQ(st.calls[simflash::kKindWrite][simflash::kMaxDevices],
              7u); // the rest of the state stays
}

} // namespace
