// The package's images as whole runs find them, and the plan of the flash
// write checked before anything is erased: a package built by tar whose
// images are links to its own versioned files is installed; anything else at
// an image's name fails the run with nothing written; a boot loader that
// matches the flash keeps a record that covers it; a directory whose movable
// partitions are not in table order is rebalanced in flash order, and a plan
// that would still overlap is refused before the first erase.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "simflash/flash.h"
#include "simpkg/package.h"
#include "updater_box.h"

using updtest::Has;
using updtest::kPatchDir;
using updtest::UpdaterBox;

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kSim = "/run/sim";
constexpr uint32_t kEb = simflash::kDefaultEraseSize;
constexpr uint32_t kBase = simflash::kDefaultBase;

std::string Text(const Bytes &b)
{
    return std::string(b.begin(), b.end());
}

std::string Failed(int err)
{
    return "Failed to accomplish the update! (errno = " + std::to_string(err) + ")";
}

using updtest::SameBytes;

// An installed RAID model with a flash (the default one unless a test lays
// out its own) and a package that brings the images a test puts into it.
class Appliance {
public:
    UpdaterBox u;
    simflash::FlashConfig config = simflash::DefaultFlash();
    Bytes before; // the whole flash before the run

    Appliance()
    {
        u.system.info.Set("supportraid", "yes");
        u.BlockDevice("/dev/md0", 64ull << 20);
    }
    // An eMMC model with the fixture's old boot files on /dev/sda4. Before Build.
    void Emmc()
    {
        u.system.info.Set("support_emmc_boot", "yes");
        u.EmmcBootPartition();
    }
    void Build()
    {
        ASSERT_NO_FATAL_FAILURE(u.Build());
        std::string err;
        ASSERT_TRUE(simflash::CreateFlash(u.box.Path(kSim), config, &err)) << err;
        before = Flash();
    }
    // Unpacks a tar archive of files and links into the patch directory, as
    // a package built by tar is unpacked. Each item: name, and either the
    // bytes of a file or "->target" for a symbolic link.
    void Unpack(const std::vector<std::pair<std::string, std::string>> &items)
    {
        const std::string src = u.box.Path("/run/pkgsrc");
        for (const auto &[name, what] : items) {
            if (what.starts_with("->")) {
                ASSERT_EQ(symlink(what.substr(2).c_str(), (src + "/" + name).c_str()), 0) << name;
            } else {
                u.box.Write("/run/pkgsrc/" + name, what);
            }
        }
        const std::string archive = u.box.Path("/run/pkg.tar");
        hrxtest::RunResult r = hrxtest::RunCommand({"/bin/tar", "-C", src, "-cf", archive, "."});
        ASSERT_EQ(r.status, 0) << r.err;
        r = hrxtest::RunCommand({"/bin/tar", "-C", u.box.Path(kPatchDir), "-xf", archive});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    void Image(const std::string &file, const Bytes &b)
    {
        u.box.Write(std::string(kPatchDir) + "/" + file, Text(b));
    }
    Bytes Flash() const
    {
        simflash::State st;
        std::string err;
        EXPECT_TRUE(simflash::ReadState(u.box.Path(kSim), &st, &err)) << err;
        return simflash::ReadImage(u.box.Path(kSim), 0, st.flash_size);
    }
    Bytes Device(int i) const { return simflash::ReadDevice(u.box.Path(kSim), i); }
    // The partition's bytes in the flash before the run.
    Bytes Before(int i) const
    {
        const simflash::Partition &p = config.parts[static_cast<size_t>(i)];
        return Bytes(before.begin() + p.offset, before.begin() + p.offset + p.size);
    }
    // The directory record of name now.
    simflash::FisRecord Record(const std::string &name) const
    {
        for (const simflash::FisRecord &r : simflash::ReadDirectory(u.box.Path(kSim))) {
            if (name == r.name) {
                return r;
            }
        }
        ADD_FAILURE() << "no record " << name;
        return {};
    }
    // Journal lines that change the flash (erase, write, directory entry, partition).
    std::vector<std::string> Changes() const
    {
        std::vector<std::string> out;
        for (const std::string &l : simflash::ReadJournal(u.box.Path(kSim))) {
            simflash::JournalEntry call;
            if (simflash::ParseJournalLine(l, &call) &&
                (call.kind == "erase" || call.kind == "write" || call.kind == "fis" ||
                 call.kind == "part")) {
                out.push_back(l);
            }
        }
        return out;
    }
    // A file of the eMMC boot partition's image, read on the build machine.
    std::string EmmcFile(const std::string &name) const
    {
        hrxtest::RunResult r = hrxtest::RunCommand(
            {"/sbin/debugfs", "-R", "cat /" + name, u.box.Path("/run/sim/img/emmc.img")});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
};

// An old boot file as the eMMC fixture writes it.
std::string OldBootFile(const std::string &name, int lines)
{
    std::string s;
    char line[64];
    for (int i = 0; i < lines; ++i) {
        std::snprintf(line, sizeof line, "%s old %05d\n", name.c_str(), i);
        s += line;
    }
    return s;
}

// Partition data with erased flash after it, as long as partition i.
Bytes Padded(const Appliance &a, int i, Bytes b)
{
    b.resize(a.config.parts[static_cast<size_t>(i)].size, 0xFF);
    return b;
}

} // namespace

// The ordinary case: a package built by tar ships its kernel and ramdisk as
// links to versioned files of its own. Both are written, on a flash model
// and on an eMMC model alike (boot partition and flash).
TEST(UpdaterPackageImage, LinksToFilesOfThePackageAreItsImages)
{
    const Bytes zImage = updtest::SeededImage("zImage", 700001);
    const Bytes rd = updtest::SeededImage("rd.bin", 1200003);
    for (bool emmc : {false, true}) {
        SCOPED_TRACE(emmc ? "eMMC model" : "flash model");
        Appliance a;
        if (emmc) {
            a.Emmc();
        }
        ASSERT_NO_FATAL_FAILURE(a.Build());
        ASSERT_NO_FATAL_FAILURE(a.Unpack({{"zImage-1.2.3", Text(zImage)},
                                          {"zImage", "->zImage-1.2.3"},
                                          {"rd.bin-1.2.3", Text(rd)},
                                          {"rd.bin", "->./rd.bin-1.2.3"}}));
        if (emmc) {
            a.u.box.Write(std::string(kPatchDir) + "/checksum.vorn",
                          simpkg::ChecksumLine("zImage", Text(zImage)) +
                              simpkg::ChecksumLine("rd.bin", Text(rd)));
        }
        hrxtest::RunResult r = a.u.Run({});
        ASSERT_EQ(r.status, 0) << updtest::Dump(r);
        EXPECT_EQ(a.u.Progress(), "R:0");
        EXPECT_TRUE(SameBytes(Padded(a, 1, zImage), a.Device(1)));
        EXPECT_TRUE(SameBytes(Padded(a, 2, rd), a.Device(2)));
        EXPECT_EQ(a.Record("zImage").data_length, zImage.size());
        EXPECT_EQ(a.Record("rd.gz").data_length, rd.size());
        EXPECT_TRUE(SameBytes(a.Before(0), a.Device(0))); // no boot loader in the package
        if (emmc) {
            EXPECT_TRUE(a.EmmcFile("zImage") == Text(zImage));
            EXPECT_TRUE(a.EmmcFile("rd.bin") == Text(rd));
        }
    }
}

// Only a missing image is "not included". Anything else at an image's name
// fails the run as a plan that cannot be made (19), before anything is
// written: passed over, it would leave the old kernel beside a new boot
// loader and ramdisk, and the run would report success.
TEST(UpdaterPackageImage, AnEntryThatIsNoImageFailsTheRunBeforeAnythingIsWritten)
{
    struct Case {
        const char *what;
        bool emmc;
        const char *file;
        std::function<void(const std::string &)> plant;
    } cases[] = {
        {"a directory as the kernel", false, "zImage",
         [](const std::string &at) { ASSERT_EQ(mkdir(at.c_str(), 0755), 0); }},
        {"a FIFO as the kernel", false, "zImage",
         [](const std::string &at) { ASSERT_EQ(mkfifo(at.c_str(), 0644), 0); }},
        {"the kernel a link to a file of the system", false, "zImage",
         [](const std::string &at) { ASSERT_EQ(symlink("/etc.defaults/VERSION", at.c_str()), 0); }},
        {"a directory as the kernel of an eMMC model", true, "zImage",
         [](const std::string &at) { ASSERT_EQ(mkdir(at.c_str(), 0755), 0); }},
        {"the kernel of an eMMC model a link out of the package", true, "zImage",
         [](const std::string &at) { ASSERT_EQ(symlink("/etc.defaults/VERSION", at.c_str()), 0); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Appliance a;
        if (c.emmc) {
            a.Emmc();
        }
        ASSERT_NO_FATAL_FAILURE(a.Build());
        // Every other image is new.
        for (const char *file : {"RedBoot.msys", "zImage", "rd.bin", "vendor"}) {
            if (std::string(file) != c.file) {
                a.Image(file, updtest::SeededImage(file, 5000));
            }
        }
        ASSERT_NO_FATAL_FAILURE(c.plant(a.u.box.Path(std::string(kPatchDir) + "/" + c.file)));
        hrxtest::RunResult r = a.u.Run({});
        EXPECT_EQ(r.status, 19) << updtest::Dump(r);
        EXPECT_EQ(a.u.Progress(), "P:-19");
        EXPECT_TRUE(Has(r, Failed(19))) << updtest::Dump(r);
        EXPECT_EQ(updtest::IndexOfContaining(r, "not included in the patch package"), -1)
            << updtest::Dump(r);
        EXPECT_EQ(a.Changes(), std::vector<std::string>{});
        EXPECT_TRUE(SameBytes(a.before, a.Flash()));
        if (c.emmc) {
            EXPECT_TRUE(a.EmmcFile("zImage") == OldBootFile("zImage", 300));
            EXPECT_TRUE(a.EmmcFile("rd.bin") == OldBootFile("rd.bin", 500));
        }
    }
}

// A link to nothing is a missing image: the package does not include it. The
// row is skipped with its partition and record as they were and the rest of
// the package is installed; on an eMMC model a mandatory boot file that is
// such a link is missing, and the run ends as for any missing one.
TEST(UpdaterPackageImage, AnImageLinkToNothingIsAMissingImage)
{
    struct Case {
        const char *what;
        bool emmc;
        const char *file;
        const char *target;
        int part; // the flash partition of the image
        int status;
    } cases[] = {
        {"the boot loader", false, "RedBoot.msys", "RedBoot-2.msys", 0, 0},
        {"the kernel, through a directory that is not there", false, "zImage",
         "images/zImage-1.2.3", 1, 0},
        {"the ramdisk, out of the package", false, "rd.bin", "/etc.defaults/rd.bin", 2, 0},
        {"the vendor data of an eMMC model", true, "vendor", "vendor-1.2.3", 3, 0},
        {"the kernel of an eMMC model", true, "zImage", "zImage-1.2.3", 1, 19},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Appliance a;
        if (c.emmc) {
            a.Emmc();
        }
        ASSERT_NO_FATAL_FAILURE(a.Build());
        std::string sums;
        for (const char *file : {"RedBoot.msys", "zImage", "rd.bin", "vendor"}) {
            if (std::string(file) != c.file) {
                const Bytes image = updtest::SeededImage(file, 5000);
                a.Image(file, image);
                if (std::string(file) != "RedBoot.msys") {
                    sums += simpkg::ChecksumLine(file, Text(image));
                }
            }
        }
        if (c.emmc) {
            a.u.box.Write(std::string(kPatchDir) + "/checksum.vorn", sums);
        }
        ASSERT_EQ(symlink(c.target, a.u.box.Path(std::string(kPatchDir) + "/" + c.file).c_str()),
                  0);
        const simflash::FisRecord record =
            a.Record(a.config.parts[static_cast<size_t>(c.part)].name);
        hrxtest::RunResult r = a.u.Run({});
        EXPECT_EQ(r.status, c.status) << updtest::Dump(r);
        EXPECT_EQ(updtest::IndexOfContaining(r, "not an image"), -1) << updtest::Dump(r);
        EXPECT_TRUE(SameBytes(a.Before(c.part), a.Device(c.part)));
        const simflash::FisRecord now = a.Record(record.name);
        EXPECT_EQ(now.flash_base, record.flash_base);
        EXPECT_EQ(now.size, record.size);
        EXPECT_EQ(now.data_length, record.data_length);
        if (c.status != 0) {
            EXPECT_EQ(a.u.Progress(), "P:-19");
            EXPECT_TRUE(Has(r, std::string("Lake of ") + c.file + " for upgrade"))
                << updtest::Dump(r);
            EXPECT_EQ(a.Changes(), std::vector<std::string>{});
            EXPECT_TRUE(a.EmmcFile("zImage") == OldBootFile("zImage", 300));
            continue;
        }
        EXPECT_EQ(a.u.Progress(), "R:0");
        EXPECT_NE(updtest::IndexOfContaining(r, std::string("file [") + c.file +
                                                    "] not included in the patch package "),
                  -1)
            << updtest::Dump(r);
        // The rest of the package is installed.
        const int other = c.part == 1 ? 2 : 1;
        const char *otherFile = other == 1 ? "zImage" : "rd.bin";
        EXPECT_TRUE(
            SameBytes(Padded(a, other, updtest::SeededImage(otherFile, 5000)), a.Device(other)));
    }
}

// A boot loader image equal to the flash's, padded with erased flash past
// the recorded data length: the partition is not written and its directory
// record is not rewritten (one directory write fewer exposed to a power cut).
TEST(UpdaterPackageImage, AMatchingBootLoaderPaddedWithErasedFlashKeepsItsRecord)
{
    Appliance a;
    ASSERT_NO_FATAL_FAILURE(a.Build());
    const simflash::Partition &boot = a.config.parts[0];
    Bytes image = simflash::OldImage("RedBoot", boot.datalen);
    image.resize(boot.datalen + 0x1000, 0xFF);
    a.Image("RedBoot.msys", image);
    const Bytes zImage = updtest::SeededImage("zImage", 700001);
    a.Image("zImage", zImage);
    hrxtest::RunResult r = a.u.Run({});
    ASSERT_EQ(r.status, 0) << updtest::Dump(r);
    EXPECT_TRUE(Has(r, "Skipping RedBoot.msys due to the checksum matches")) << updtest::Dump(r);
    for (const std::string &l : a.Changes()) {
        EXPECT_EQ(l.find(" mtd0 "), std::string::npos) << l;
        EXPECT_EQ(l.find("\"RedBoot\""), std::string::npos) << l;
    }
    EXPECT_EQ(a.Record("RedBoot").data_length, boot.datalen);
    EXPECT_TRUE(SameBytes(Padded(a, 1, zImage), a.Device(1)));
}

// A freshly initialised directory may give the boot loader's record a data
// length of 0. A boot loader image that matches the flash is skipped and the
// record kept as it is; with nothing else in the package there is no row to
// write, and the write changes nothing in the flash.
TEST(UpdaterPackageImage, AMatchingBootLoaderKeepsARecordOfNoData)
{
    Appliance a;
    a.config.directory = simflash::DirectoryFor(a.config);
    a.config.directory[0].data_length = 0;
    ASSERT_NO_FATAL_FAILURE(a.Build());
    const simflash::Partition &boot = a.config.parts[0];
    a.Image("RedBoot.msys", simflash::OldImage("RedBoot", boot.datalen));
    hrxtest::RunResult r = a.u.Run({});
    ASSERT_EQ(r.status, 0) << updtest::Dump(r);
    EXPECT_EQ(a.u.Progress(), "R:0");
    EXPECT_TRUE(Has(r, "Skipping RedBoot.msys due to the checksum matches")) << updtest::Dump(r);
    for (const simflash::Partition &p : a.config.parts) {
        EXPECT_TRUE(Has(r, "UPDTDoPatch: skip updating [" + p.name + "]")) << updtest::Dump(r);
    }
    EXPECT_EQ(updtest::IndexOfContaining(r, "rewrite the directory entry"), -1) << updtest::Dump(r);
    EXPECT_EQ(a.Changes(), std::vector<std::string>{});
    EXPECT_TRUE(SameBytes(a.before, a.Flash()));
    EXPECT_EQ(a.Record("RedBoot").data_length, 0u);
}

// A valid directory whose movable partitions do not lie in table order: the
// ramdisk's partition before the kernel's. A kernel one block too large takes
// it from the ramdisk's spare blocks, and both move in flash order; the boot
// loader and the fixed partitions stay as they are. A group update (no
// backup to roll back to) and a normal run alike.
TEST(UpdaterPackageImage, PartitionsOutOfTableOrderAreRebalancedInFlashOrder)
{
    const Bytes zImage = updtest::SeededImage("zImage", 12 * kEb + 0x1234);
    const Bytes rd = updtest::SeededImage("rd.bin", 1100000);
    for (bool group : {true, false}) {
        SCOPED_TRACE(group ? "group update" : "normal run");
        Appliance a;
        // RedBoot 0-2, rd.gz 2-22, zImage 22-34, vendor, config, directory.
        a.config.parts[2].offset = 2 * kEb;
        a.config.parts[1].offset = 22 * kEb;
        ASSERT_NO_FATAL_FAILURE(a.Build());
        a.Image("zImage", zImage);
        a.Image("rd.bin", rd);
        hrxtest::RunResult r =
            a.u.Run(group ? std::vector<std::string>{"-g"} : std::vector<std::string>{});
        ASSERT_EQ(r.status, 0) << updtest::Dump(r);
        EXPECT_TRUE(SameBytes(a.Before(0), a.Device(0)));
        for (int i : {3, 4}) {
            EXPECT_TRUE(SameBytes(a.Before(i), a.Device(i))) << i;
        }
        const simflash::FisRecord z = a.Record("zImage");
        const simflash::FisRecord ramdisk = a.Record("rd.gz");
        EXPECT_EQ(ramdisk.flash_base, kBase + 2 * kEb);
        EXPECT_EQ(ramdisk.size, 19 * kEb);
        EXPECT_EQ(z.flash_base, kBase + 21 * kEb);
        EXPECT_EQ(z.size, 13 * kEb);
        Bytes want = zImage;
        want.resize(13 * kEb, 0xFF);
        EXPECT_TRUE(SameBytes(want, a.Device(1)));
        want = rd;
        want.resize(19 * kEb, 0xFF);
        EXPECT_TRUE(SameBytes(want, a.Device(2)));
    }
}

// Where moving the partitions cannot make room (the fixed vendor partition
// lies between the kernel's and the ramdisk's), the plan is refused with 19
// before the first erase; the same flash with a kernel that fits is updated.
TEST(UpdaterPackageImage, APlanThatWouldOverlapIsRefusedBeforeTheFirstErase)
{
    for (bool fits : {true, false}) {
        SCOPED_TRACE(fits ? "a kernel that fits" : "a kernel one block too large");
        Appliance a;
        // RedBoot 0-2, zImage 2-14, vendor 14-15, rd.gz 15-35, config, directory.
        a.config.parts[3].offset = 14 * kEb;
        a.config.parts[2].offset = 15 * kEb;
        ASSERT_NO_FATAL_FAILURE(a.Build());
        a.Image("zImage", updtest::SeededImage("zImage", fits ? 700001 : 12 * kEb + 0x1234));
        a.Image("rd.bin", updtest::SeededImage("rd.bin", 1100000));
        hrxtest::RunResult r = a.u.Run({"-g"});
        if (fits) {
            EXPECT_EQ(r.status, 0) << updtest::Dump(r);
            continue;
        }
        EXPECT_EQ(r.status, 19) << updtest::Dump(r);
        EXPECT_EQ(a.u.Progress(), "P:-19");
        EXPECT_TRUE(Has(r, "fail to initialize patch info ")) << updtest::Dump(r);
        EXPECT_EQ(a.Changes(), std::vector<std::string>{});
        EXPECT_TRUE(SameBytes(a.before, a.Flash()));
    }
}
