// Planning a flash update against the simulated default flash (erase block
// 0x10000; RedBoot 2, zImage 12, rd.gz 20, vendor, RedBoot Config and FIS
// Directory 1 block each, 37 in all) and image files in a patch directory.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "unit/mtd/flash_fixture.h"
#include "bootimage/updater_flash_common.h"
#include "bootimage/updater_flash_plan.h"
#include "bootimage/updater_flash_run.h"
#include "updater_patch_dir.h"
#include "updater_state.h"

namespace {

constexpr uint32_t kEb = 0x10000;

class PlanTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        state_ = flashtest::ReadState();
        ASSERT_EQ(state_.erase_size, kEb);
        config_ = simflash::DefaultFlash(kEb, state_.base);
        dir_ = hrxtest::MakeTempDir();
        ASSERT_LT(dir_.size(), sizeof gszPatchDir);
        std::snprintf(gszPatchDir, sizeof gszPatchDir, "%s", dir_.c_str());
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        // Held from the start, as the road holds it.
        UPDTPatchDirHold(open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        gSupportEmmcBoot = 0;
        UPDTFillPatchTables(0);
        int bytes = 0;
        int n = VORNMTDGetPartitionInfo("/dev/mtd5", nullptr, 0, &bytes);
        ASSERT_EQ(n, 6);
        list_.resize(6);
        ASSERT_EQ(VORNMTDGetPartitionInfo("/dev/mtd5", list_.data(), bytes, &bytes), 6);
    }

    void Image(const std::string &file, const std::string &content)
    {
        hrxtest::WriteFile(dir_ + "/" + file, content);
    }
    void Image(const std::string &file, const std::vector<uint8_t> &content)
    {
        Image(file, std::string(content.begin(), content.end()));
    }
    // Every image present, of the given sizes in bytes (RedBoot.msys made to
    // differ from the flash).
    void Images(std::initializer_list<uint32_t> sizes)
    {
        int i = 0;
        for (uint32_t s : sizes)
            Image(gMtdPatchTemplate[i++].file, std::string(s, 'n'));
    }
    const simflash::Partition &Part(int i) const { return config_.parts[static_cast<size_t>(i)]; }
    std::string Patchinfo(int i, uint32_t datalen, int nblock, int balance, int fneedupdate) const
    {
        char b[256];
        std::snprintf(b, sizeof b,
                      "PATCHINFO: part[%s] file[%s] start = [0x%08X] size[0x%d] datalen=[0x%08lX] "
                      "nblock[%d] balance[%d] fneedupdate[%d]",
                      gMtdPatchTemplate[i].name, gMtdPatchTemplate[i].file,
                      config_.base + Part(i).offset, static_cast<int>(Part(i).size),
                      static_cast<unsigned long>(datalen), nblock, balance, fneedupdate);
        return b;
    }
    // The row as planning leaves a skipped partition: the directory's values.
    void ExpectSkipped(int i) const
    {
        const UPDTPatchEntry &r = gPatchTable[i];
        EXPECT_EQ(r.fneedupdate, 0) << i;
        EXPECT_EQ(r.start, config_.base + Part(i).offset) << i;
        EXPECT_EQ(r.size, Part(i).size) << i;
        EXPECT_EQ(r.datalen, Part(i).datalen) << i;
        EXPECT_EQ(r.balance,
                  static_cast<int>(Part(i).size / kEb - (Part(i).datalen + kEb - 1) / kEb))
            << i;
        EXPECT_EQ(r.delta, 0) << i;
    }
    static std::vector<std::string> TmpLeftovers()
    {
        std::vector<std::string> out;
        DIR *d = opendir("/tmp");
        while (dirent *e = d ? readdir(d) : nullptr) {
            if (std::strncmp(e->d_name, "imgbuff", 7) == 0)
                out.push_back(e->d_name);
        }
        if (d)
            closedir(d);
        return out;
    }

    simflash::State state_{};
    simflash::FlashConfig config_;
    std::string dir_;
    std::vector<FIS_DIR_ENTRY> list_;
    // The flash run the planning is given, as the flash stage's.
    UPDTFlashRun run_;
};

TEST_F(PlanTest, EveryImagePresentIsWritten)
{
    // zImage exactly fills its 12 blocks, rd.bin one byte more than 19, vendor is empty.
    Images({0x100, 12 * kEb, 19 * kEb + 1, 0, 0x1000, kEb});
    ASSERT_EQ(UPDTInitPatchInfo(list_.data(), 6, run_), 0);
    EXPECT_EQ(gEraseBlockSize, kEb);
    EXPECT_TRUE(flashtest::Logged("flashsize = 0x00250000, eraseblock = 0x00010000"));
    const uint32_t datalen[] = {0x100, 12 * kEb, 19 * kEb + 1, 0, 0x1000, kEb};
    const int nblock[] = {1, 12, 20, 0, 1, 1};
    const int balance[] = {1, 0, 0, 1, 0, 0};
    for (int i = 0; i < 6; ++i) {
        const UPDTPatchEntry &r = gPatchTable[i];
        EXPECT_EQ(r.fneedupdate, 1) << i;
        EXPECT_EQ(r.start, config_.base + Part(i).offset) << i;
        EXPECT_EQ(r.size, Part(i).size) << i;
        EXPECT_EQ(r.datalen, datalen[i]) << i;
        EXPECT_EQ(r.balance, balance[i]) << i;
        EXPECT_EQ(r.delta, 0) << i;
        EXPECT_TRUE(flashtest::Logged(Patchinfo(i, datalen[i], nblock[i], balance[i], 1))) << i;
    }
    EXPECT_TRUE(TmpLeftovers().empty());
}

TEST_F(PlanTest, OneByteOverAPartitionIsANegativeBalance)
{
    // 35 blocks in all: within the flash, but zImage does not fit its own.
    Images({0x100, 12 * kEb + 1, 0x100, 0x100, 0x100, 0x100});
    ASSERT_EQ(UPDTInitPatchInfo(list_.data(), 6, run_), 0);
    EXPECT_EQ(gPatchTable[1].balance, -1);
    EXPECT_EQ(gPatchTable[1].datalen, 12 * kEb + 1);
    EXPECT_TRUE(flashtest::Logged(Patchinfo(1, 12 * kEb + 1, 13, -1, 1)));
}

// A partition whose image is missing is skipped with the directory's values
// and adds nothing to the total, though its data stays in flash. A link to
// nothing is a missing image too, wherever it points.
TEST_F(PlanTest, AbsentImageIsSkippedAndCountsNothing)
{
    // zImage absent; rd.bin takes 32 blocks: 2 + 0 + 32 + 1 + 1 + 1 = 37.
    Image("RedBoot.msys", std::string(2 * kEb, 'n'));
    Image("rd.bin", std::string(32 * kEb, 'n'));
    for (const char *f : {"vendor", "RedBoot Config", "FIS Directory"})
        Image(f, std::string(kEb, 'n'));
    const std::string at = dir_ + "/zImage";
    for (const char *link : {"", "zImage-gone", "images/zImage", "/zImage-gone/zImage"}) {
        SCOPED_TRACE(link);
        if (*link != '\0') {
            ASSERT_EQ(symlink(link, at.c_str()), 0);
        }
        const size_t mark = flashtest::Errors().size();
        ASSERT_EQ(UPDTInitPatchInfo(list_.data(), 6, run_), 0);
        std::vector<std::string> errors = flashtest::Errors();
        errors.erase(errors.begin(), errors.begin() + static_cast<long>(mark));
        ExpectSkipped(1);
        EXPECT_EQ(gPatchTable[1].balance, 2); // 12 blocks, data in 10
        EXPECT_STREQ(gPatchTable[1].file, "zImage");
        EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const std::string &e) {
            return e.starts_with("UPDTInitPatchInfo(") &&
                   e.ends_with("): file [zImage] not included in the patch package ");
        })) << ::testing::PrintToString(errors);
        EXPECT_TRUE(std::find(errors.begin(), errors.end(),
                              Patchinfo(1, Part(1).datalen, 0, 2, 0)) != errors.end());
        EXPECT_EQ(gPatchTable[2].balance, -12);
        unlink(at.c_str());
    }

    // One byte more is one block over the flash.
    Image("rd.bin", std::string(32 * kEb + 1, 'n'));
    EXPECT_EQ(UPDTInitPatchInfo(list_.data(), 6, run_), -1);
    EXPECT_TRUE(hrxtest::LoggedFn("UPDTInitPatchInfo",
                                  "the binary size exceeds flash size limit(total = 38)"));
}

TEST_F(PlanTest, ImagesFillingTheFlashExactlyAreAccepted)
{
    Images({2 * kEb, 12 * kEb, 20 * kEb, kEb, kEb, kEb});
    ASSERT_EQ(UPDTInitPatchInfo(list_.data(), 6, run_), 0);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(gPatchTable[i].balance, 0) << i;
    Image("zImage", std::string(12 * kEb + 1, 'n'));
    EXPECT_EQ(UPDTInitPatchInfo(list_.data(), 6, run_), -1);
    EXPECT_TRUE(hrxtest::LoggedFn("UPDTInitPatchInfo",
                                  "the binary size exceeds flash size limit(total = 38)"));
}

// ---- The boot loader: written only when it differs from the flash ----------

TEST_F(PlanTest, BootLoaderIdenticalToTheFlashIsSkipped)
{
    // The old image, the rest of the partition erased.
    Image("RedBoot.msys", simflash::OldImage("RedBoot", Part(0).datalen));
    ASSERT_EQ(UPDTInitPatchInfo(list_.data(), 6, run_), 0);
    ExpectSkipped(0);
    EXPECT_TRUE(flashtest::Logged("Skipping RedBoot.msys due to the checksum matches"));
    EXPECT_TRUE(TmpLeftovers().empty());
}

// A boot loader that matches the flash keeps its record while the record
// covers the image: past the recorded data length the image holds only
// erased flash (0xFF); and a record of no data, as a freshly initialised
// directory holds, describes no image at all. Otherwise the matching contents
// are a new image under the old record (a power cut between the write and its
// directory request), and only the record is rewritten (the boot loader is
// not erased again); so also, whatever the record, when this run completes an
// interrupted run of the same package.
TEST_F(PlanTest, BootLoaderMatchingTheFlashKeepsARecordThatCoversIt)
{
    const uint32_t len = Part(0).datalen;
    const std::vector<uint8_t> old = simflash::OldImage("RedBoot", len);
    std::vector<uint8_t> padded = old;
    padded.resize(len + 0x40, 0xFF);
    struct Case {
        const char *what;
        std::vector<uint8_t> image;
        uint32_t recordLen; // the directory record's data length
        bool completing;    // this run completes an interrupted run of the package
        bool entryOnly;
    } cases[] = {
        {"record describes the image", old, len, false, false},
        {"record of a longer image", old, len + 0x100, false, false},
        {"image padded with erased flash", padded, len, false, false},
        // Compared with nothing appended: the same contents, the rest erased.
        {"image as long as the partition", simflash::ReadDevice(flashtest::kSim, 0), len, false,
         false},
        {"record of a shorter image", old, len - 1, false, true},
        {"record of no data", old, 0, false, false},
        {"completing a run: record of no data", old, 0, true, true},
        {"completing a run: record of a longer image", old, len + 0x100, true, true},
        {"completing a run: image padded with erased flash", padded, len, true, true},
        {"completing a run: record describes the image", old, len, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const size_t mark = flashtest::Errors().size();
        Image("RedBoot.msys", c.image);
        std::vector<FIS_DIR_ENTRY> list = list_;
        list[0].data_length = c.recordLen;
        run_.completing = c.completing;
        ASSERT_EQ(UPDTInitPatchInfo(list.data(), 6, run_), 0);
        run_.completing = false;
        std::vector<std::string> errors = flashtest::Errors();
        errors.erase(errors.begin(), errors.begin() + static_cast<long>(mark));
        auto has = [&](const std::string &part) {
            return std::any_of(errors.begin(), errors.end(), [&](const std::string &e) {
                return e.find(part) != std::string::npos;
            });
        };
        const UPDTPatchEntry &r = gPatchTable[0];
        EXPECT_EQ(r.start, config_.base + Part(0).offset);
        EXPECT_EQ(r.size, Part(0).size);
        EXPECT_TRUE(has("Skipping RedBoot.msys due to the checksum matches"));
        EXPECT_FALSE(has("not compared with the flash"));
        EXPECT_EQ(run_.entryOnly[0], c.entryOnly);
        if (!c.entryOnly) {
            EXPECT_EQ(r.fneedupdate, 0);
            EXPECT_EQ(r.datalen, c.recordLen);
            EXPECT_EQ(r.balance,
                      static_cast<int>(Part(0).size / kEb - (c.recordLen + kEb - 1) / kEb));
            EXPECT_FALSE(has("its directory record"));
            continue;
        }
        const auto imageLen = static_cast<uint32_t>(c.image.size());
        EXPECT_EQ(r.fneedupdate, 0);
        EXPECT_EQ(r.datalen, imageLen);
        EXPECT_EQ(r.balance, static_cast<int>(Part(0).size / kEb - (imageLen + kEb - 1) / kEb));
        char why[160];
        std::snprintf(why, sizeof why,
                      "RedBoot.msys matches the flash, but its directory record holds data length "
                      "0x%08X, not 0x%08X: the record is rewritten",
                      c.recordLen, imageLen);
        EXPECT_TRUE(has(why)) << why;
        EXPECT_TRUE(flashtest::Logged(Patchinfo(0, imageLen, 0, r.balance, 0)));
    }
    EXPECT_TRUE(TmpLeftovers().empty());
}

// A directory with overlapping partitions is what a power cut leaves in the
// middle of a move: zImage's record already grew over rd.gz's first block,
// rd.gz's record was not moved yet. Planning from it as it stands would
// write rd.gz over zImage's end. The move is completed when the package
// holds both images; any other overlap, and a movable partition outside
// the flash, refuses the plan before anything is written.
TEST_F(PlanTest, OverlappingPartitionsCompleteAnInterruptedMoveOrRefuse)
{
    const uint32_t zStart = config_.base + Part(1).offset;
    const uint32_t rdStart = config_.base + Part(2).offset;
    const uint32_t rdEnd = rdStart + Part(2).size;
    struct Case {
        const char *what;
        std::function<void(std::vector<FIS_DIR_ENTRY> &)> tear;
        const char *missing; // image not in the package
        const char *refusal; // nullptr: the move is completed
    } cases[] = {
        {"zImage grown over rd.gz's first block", [&](auto &l) { l[1].size += kEb; }, nullptr,
         nullptr},
        {"the same without rd.bin in the package", [&](auto &l) { l[1].size += kEb; }, "rd.bin",
         "partitions [zImage] and [rd.gz] overlap"},
        {"rd.gz grown over the fixed vendor", [&](auto &l) { l[2].size += kEb; }, nullptr,
         "partitions [rd.gz] and [vendor] overlap"},
        {"half an erase block of overlap", [&](auto &l) { l[1].size += kEb / 2; }, nullptr,
         "partitions [zImage] and [rd.gz] overlap"},
        {"rd.gz inside zImage", [&](auto &l) { l[1].size += Part(2).size; }, nullptr,
         "partitions [zImage] and [rd.gz] overlap"},
        {"zImage past the directory's end",
         [&](auto &l) { l[1].flash_base = l[5].flash_base + l[5].size; }, nullptr,
         "lies outside the flash"},
        // Planning reads the first record of a name: the grown one after it
        // is no partition of zImage's, and nothing may be planned over it.
        {"the grown zImage behind an empty record of the same name",
         [&](auto &l) {
             l[1].size += kEb;
             FIS_DIR_ENTRY empty{};
             std::memcpy(empty.name, "zImage", 6);
             l.insert(l.begin(), empty);
         },
         nullptr, "partitions [zImage] and [rd.gz] overlap"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Images({0x100, 12 * kEb + 0x10, 17 * kEb, 0x100, 0x100, 0x100});
        if (c.missing != nullptr) {
            ASSERT_EQ(unlink((dir_ + "/" + c.missing).c_str()), 0);
        }
        std::vector<FIS_DIR_ENTRY> list = list_;
        c.tear(list);
        const std::vector<FIS_DIR_ENTRY> torn = list;
        const size_t mark = flashtest::Errors().size();
        const int rc = UPDTInitPatchInfo(list.data(), static_cast<int>(list.size()), run_);
        std::vector<std::string> errors = flashtest::Errors();
        errors.erase(errors.begin(), errors.begin() + static_cast<long>(mark));
        auto has = [&](const std::string &part) {
            return std::any_of(errors.begin(), errors.end(), [&](const std::string &e) {
                return e.find(part) != std::string::npos;
            });
        };
        // The directory as read stays what the rollback puts back.
        EXPECT_EQ(std::memcmp(list.data(), torn.data(), list.size() * sizeof list[0]), 0);
        if (c.refusal != nullptr) {
            EXPECT_EQ(rc, -1);
            EXPECT_TRUE(has(c.refusal)) << c.refusal;
            continue;
        }
        ASSERT_EQ(rc, 0);
        EXPECT_TRUE(has("partition [rd.gz] overlaps [zImage]: an interrupted move, completed"));
        const UPDTPatchEntry &z = gPatchTable[1];
        const UPDTPatchEntry &rd = gPatchTable[2];
        EXPECT_EQ(z.start, zStart);
        EXPECT_EQ(z.size, 13 * kEb);
        EXPECT_EQ(z.balance, 0);
        EXPECT_EQ(rd.start, zStart + 13 * kEb);
        EXPECT_EQ(rd.start + rd.size, rdEnd);
        EXPECT_EQ(rd.fneedupdate, 1);
        EXPECT_EQ(rd.balance, 2);
    }
}

TEST_F(PlanTest, BootLoaderThatDiffersIsWritten)
{
    std::vector<uint8_t> image = simflash::OldImage("RedBoot", Part(0).datalen);
    image[image.size() / 2] ^= 0x01;
    Image("RedBoot.msys", image);
    ASSERT_EQ(UPDTInitPatchInfo(list_.data(), 6, run_), 0);
    EXPECT_EQ(gPatchTable[0].fneedupdate, 1);
    EXPECT_EQ(gPatchTable[0].datalen, Part(0).datalen);

    // Identical but for one more erased byte at the end than the partition holds.
    std::vector<uint8_t> whole = simflash::ReadDevice(flashtest::kSim, 0);
    whole.push_back(0xFF);
    Image("RedBoot.msys", whole);
    ASSERT_EQ(UPDTInitPatchInfo(list_.data(), 6, run_), 0);
    EXPECT_EQ(gPatchTable[0].fneedupdate, 1);
    EXPECT_EQ(gPatchTable[0].balance, -1);
    EXPECT_FALSE(flashtest::Logged("Skipping RedBoot.msys due to the checksum matches"));
    EXPECT_TRUE(TmpLeftovers().empty());
}

// Only "RedBoot.msys" itself is compared; the same name in lower case is an
// ordinary image.
TEST_F(PlanTest, OnlyTheExactBootLoaderNameIsCompared)
{
    gPatchTable[0].file = "redboot.msys";
    Image("redboot.msys", simflash::OldImage("RedBoot", Part(0).datalen));
    ASSERT_EQ(UPDTInitPatchInfo(list_.data(), 6, run_), 0);
    EXPECT_EQ(gPatchTable[0].fneedupdate, 1);
    EXPECT_FALSE(flashtest::Logged("Skipping redboot.msys due to the checksum matches"));
}

// ---- What stands at an image's name --------------------------------------

// A package built by tar may ship an image as a link to a file of its own:
// the link is followed to that file, which is planned and later written.
TEST_F(PlanTest, AnImageLinkedToAFileOfThePackageIsWritten)
{
    const std::string base = dir_.substr(dir_.rfind('/') + 1);
    struct Case {
        const char *what;
        std::function<void()> make;
        const char *target; // the name planned, relative to the patch directory
    } cases[] = {
        {"a versioned file beside it",
         [&] { ASSERT_EQ(symlink("zImage-1.2.3", (dir_ + "/zImage").c_str()), 0); },
         "zImage-1.2.3"},
        {"a file in a directory of the package",
         [&] { ASSERT_EQ(symlink("images/zImage-1.2.3", (dir_ + "/zImage").c_str()), 0); },
         "images/zImage-1.2.3"},
        {"a chain of links",
         [&] {
             ASSERT_EQ(symlink("current", (dir_ + "/zImage").c_str()), 0);
             ASSERT_EQ(symlink("./images/../zImage-1.2.3", (dir_ + "/current").c_str()), 0);
         },
         "zImage-1.2.3"},
        {"a way out of the package and back into it",
         [&] {
             ASSERT_EQ(
                 symlink(("../" + base + "/zImage-1.2.3").c_str(), (dir_ + "/zImage").c_str()), 0);
         },
         "zImage-1.2.3"},
        {"the patch directory by its absolute path",
         [&] {
             ASSERT_EQ(symlink((dir_ + "/images/zImage-1.2.3").c_str(), (dir_ + "/zImage").c_str()),
                       0);
         },
         "images/zImage-1.2.3"},
        {"a linked directory of the package",
         [&] {
             ASSERT_EQ(symlink("images", (dir_ + "/latest").c_str()), 0);
             ASSERT_EQ(symlink("latest/zImage-1.2.3", (dir_ + "/zImage").c_str()), 0);
         },
         "images/zImage-1.2.3"},
    };
    const uint32_t len = 12 * kEb + 0x10; // one block more than the partition
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir_);
        ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir_ + "/images").c_str(), 0755), 0);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        UPDTPatchDirRelease(); // the patch directory is a new one
        Images({0x100, 0x100, 0x100, 0x100, 0x100, 0x100});
        ASSERT_EQ(unlink((dir_ + "/zImage").c_str()), 0);
        Image("zImage-1.2.3", std::string(len, 'z'));
        Image("images/zImage-1.2.3", std::string(len, 'z'));
        ASSERT_NO_FATAL_FAILURE(c.make());
        UPDTFillPatchTables(0);
        ASSERT_EQ(UPDTInitPatchInfo(list_.data(), 6, run_), 0);
        const UPDTPatchEntry &r = gPatchTable[1];
        EXPECT_EQ(r.fneedupdate, 1);
        EXPECT_EQ(r.datalen, len);
        EXPECT_EQ(r.balance, -1);
        // The write opens the file itself.
        EXPECT_STREQ(r.file, c.target);
        EXPECT_TRUE(flashtest::Logged(Patchinfo(1, len, 13, -1, 1)));
    }
    // The boot loader's image too: compared with the flash through the link.
    Image("RedBoot-2.msys", simflash::OldImage("RedBoot", Part(0).datalen));
    ASSERT_EQ(unlink((dir_ + "/RedBoot.msys").c_str()), 0);
    ASSERT_EQ(symlink("RedBoot-2.msys", (dir_ + "/RedBoot.msys").c_str()), 0);
    UPDTFillPatchTables(0);
    ASSERT_EQ(UPDTInitPatchInfo(list_.data(), 6, run_), 0);
    ExpectSkipped(0);
    EXPECT_TRUE(flashtest::Logged("Skipping RedBoot.msys due to the checksum matches"));
}

// Only a missing name is an image not included. Anything else that stands
// there and is not an image of the package refuses the plan, before anything
// is written: passed over as missing, it would leave the old image beside
// the new ones.
TEST_F(PlanTest, AnEntryThatIsNoImageRefusesThePlan)
{
    const std::string outside = hrxtest::MakeTempDir();
    hrxtest::WriteFile(outside + "/zImage", std::string(0x100, 'o'));
    struct Case {
        const char *file;
        std::function<void(const std::string &)> make;
        const char *why;
    } cases[] = {
        {"zImage", [](const std::string &at) { ASSERT_EQ(mkdir(at.c_str(), 0755), 0); },
         "a directory"},
        // The comparison's copy would wait on a FIFO for ever.
        {"RedBoot.msys", [](const std::string &at) { ASSERT_EQ(mkfifo(at.c_str(), 0644), 0); },
         "a FIFO"},
        {"zImage", [](const std::string &at) { ASSERT_EQ(mkfifo(at.c_str(), 0644), 0); }, "a FIFO"},
        {"zImage", [](const std::string &at) { ASSERT_EQ(symlink("/etc/passwd", at.c_str()), 0); },
         "a link leading out of the patch directory"},
        {"zImage",
         [&](const std::string &at) {
             ASSERT_EQ(symlink((outside + "/zImage").c_str(), at.c_str()), 0);
         },
         "a link leading out of the patch directory"},
        {"zImage",
         [&](const std::string &at) {
             ASSERT_EQ(symlink(outside.c_str(), (dir_ + "/elsewhere").c_str()), 0);
             ASSERT_EQ(symlink("elsewhere/zImage", at.c_str()), 0);
         },
         "a link leading out of the patch directory"},
        {"zImage", [](const std::string &at) { ASSERT_EQ(symlink("zImage", at.c_str()), 0); },
         "a chain of too many links"},
        {"zImage",
         [&](const std::string &at) {
             ASSERT_EQ(mkdir((dir_ + "/images").c_str(), 0755), 0);
             ASSERT_EQ(symlink("images", at.c_str()), 0);
         },
         "a link to a directory"},
        {"zImage",
         [&](const std::string &at) {
             ASSERT_EQ(mkfifo((dir_ + "/pipe").c_str(), 0644), 0);
             ASSERT_EQ(symlink("pipe", at.c_str()), 0);
         },
         "a link to a FIFO"},
        {"zImage", [](const std::string &at) { ASSERT_EQ(symlink("/dev/null", at.c_str()), 0); },
         "a link to a device"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.why);
        std::filesystem::remove_all(dir_);
        ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        UPDTPatchDirRelease(); // the patch directory is a new one
        Images({0x100, 0x100, 0x100, 0x100, 0x100, 0x100});
        const std::string at = dir_ + "/" + c.file;
        ASSERT_EQ(unlink(at.c_str()), 0);
        ASSERT_NO_FATAL_FAILURE(c.make(at));
        const size_t mark = flashtest::Errors().size();
        alarm(60);
        EXPECT_EQ(UPDTInitPatchInfo(list_.data(), 6, run_), -1);
        alarm(0);
        std::vector<std::string> errors = flashtest::Errors();
        errors.erase(errors.begin(), errors.begin() + static_cast<long>(mark));
        const std::string text = std::string("file [") + c.file + "] in the patch package is " +
                                 c.why + ", not an image";
        EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                                [&](const std::string &e) {
                                    return e.find("UPDTInitPatchInfo(") == 0 &&
                                           e.ends_with("): " + text);
                                }))
            << text << "\n"
            << ::testing::PrintToString(errors);
        EXPECT_FALSE(std::any_of(errors.begin(), errors.end(), [](const std::string &e) {
            return e.find("not included in the patch package") != std::string::npos;
        }));
    }
}

// A comparison that cannot be made leaves the boot loader alone (a torn write
// of it is the one that bricks the appliance), saying why; only an image that
// cannot even be copied is written.
TEST_F(PlanTest, BootLoaderIsLeftAloneWhenItCannotBeCompared)
{
    struct Case {
        const char *what;
        std::function<void(const std::string &)> setup;
        std::function<void(const std::string &)> teardown;
        bool withOneDescriptor; // room for a device, not for a pipe
        const char *why;        // nullptr: written
        const char *logged;     // a further line of the failure
    } cases[] = {
        {"cksum cannot start", nullptr, nullptr, true, "no checksum of /dev/mtd0",
         "Fail to get checksum of /dev/mtd0\n"},
        {"no room in /tmp for the padded copy",
         [](const std::string &) {
             // The patch directory stays reachable as the working directory.
             ASSERT_EQ(mount("none", "/tmp", "tmpfs", MS_RDONLY, nullptr), 0);
         },
         [](const std::string &) { umount2("/tmp", MNT_DETACH); }, false,
         "no padded copy of the image", "fail to open /tmp/imgbuff."},
        {"no checksum of the padded copy",
         [](const std::string &) {
             // cksum answers for the flash, not for the copy in /tmp.
             hrxtest::WriteFile("/run/cksum-wrapper",
                                "#!/bin/sh\ncase \"$1\" in /tmp/*) exit 1;; esac\n"
                                "exec /run/sim/bin/cksum.real \"$@\"\n");
             ASSERT_EQ(chmod("/run/cksum-wrapper", 0755), 0);
             ASSERT_EQ(mount("/run/cksum-wrapper", "/usr/bin/cksum", nullptr, MS_BIND, nullptr), 0);
         },
         [](const std::string &) { umount2("/usr/bin/cksum", MNT_DETACH); }, false,
         "no checksum of the padded copy", nullptr},
        {"the flash device is gone",
         [](const std::string &) {
             ASSERT_EQ(umount2("/dev/mtd0", MNT_DETACH), 0);
             ASSERT_EQ(unlink("/dev/mtd0"), 0);
         },
         nullptr, false, "no checksum of /dev/mtd0", "Fail to get checksum, err="},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const size_t mark = flashtest::Errors().size();
        std::filesystem::remove_all(dir_ + "/RedBoot.msys");
        // Made to differ: a skip here can only come from the failure.
        Image("RedBoot.msys", std::string(Part(0).datalen, 'n'));
        if (c.setup) {
            ASSERT_NO_FATAL_FAILURE(c.setup(dir_));
        }
        int rc = -1;
        if (c.withOneDescriptor) {
            syslog(LOG_INFO, "connect"); // the log socket is open before the limit
            ASSERT_TRUE(hrxtest::WithOneDescriptorFree(
                [&] { rc = UPDTInitPatchInfo(list_.data(), 6, run_); }));
        } else {
            rc = UPDTInitPatchInfo(list_.data(), 6, run_);
        }
        if (c.teardown)
            c.teardown(dir_);
        ASSERT_EQ(rc, 0);
        std::vector<std::string> errors = flashtest::Errors();
        errors.erase(errors.begin(), errors.begin() + static_cast<long>(mark));
        auto has = [&](const std::string &part) {
            return std::any_of(errors.begin(), errors.end(), [&](const std::string &e) {
                return e.find(part) != std::string::npos;
            });
        };
        if (c.logged) {
            EXPECT_TRUE(has(c.logged)) << c.logged;
        }
        if (c.why == nullptr) {
            EXPECT_EQ(gPatchTable[0].fneedupdate, 1);
            EXPECT_FALSE(has("Skipping RedBoot.msys due to the checksum matches"));
            EXPECT_FALSE(has("not compared with the flash"));
            continue;
        }
        ExpectSkipped(0);
        std::string reason =
            std::string("RedBoot.msys not compared with the flash (") + c.why + "): left as it is";
        auto at = [&](const std::string &text) {
            return std::find_if(errors.begin(), errors.end(),
                                [&](const std::string &e) {
                                    return e == text || (e.find(".cpp:") != std::string::npos &&
                                                         e.substr(e.find(' ') + 1) == text);
                                }) -
                   errors.begin();
        };
        auto why = at(reason);
        auto skip = at("Skipping RedBoot.msys due to the checksum matches");
        EXPECT_LT(why, static_cast<long>(errors.size())) << reason;
        EXPECT_LT(skip, static_cast<long>(errors.size()));
        EXPECT_LT(why, skip);
        EXPECT_TRUE(TmpLeftovers().empty());
    }
}

// The padded copy is a file of its own: a link planted at a name in /tmp is
// neither followed nor removed, and nothing is left behind.
TEST_F(PlanTest, PaddedCopyIgnoresFilesPlantedInTmp)
{
    hrxtest::WriteFile("/tmp/victim", "precious");
    ASSERT_EQ(symlink("/tmp/victim", "/tmp/imgbuff.tmp"), 0);
    Image("RedBoot.msys", simflash::OldImage("RedBoot", Part(0).datalen));
    ASSERT_EQ(UPDTInitPatchInfo(list_.data(), 6, run_), 0);
    ExpectSkipped(0);
    EXPECT_EQ(hrxtest::ReadFile("/tmp/victim"), "precious");
    EXPECT_EQ(TmpLeftovers(), std::vector<std::string>{"imgbuff.tmp"});
}

// ---- The directory and the table ----------------------------------------

TEST_F(PlanTest, NamesInTheDirectoryCompareWithoutRegardToCase)
{
    std::strcpy(list_[5].name, "fis directory");
    std::strcpy(list_[1].name, "ZIMAGE");
    Images({0x100, 0x100, 0x100, 0x100, 0x100, 0x100});
    ASSERT_EQ(UPDTInitPatchInfo(list_.data(), 6, run_), 0);
    EXPECT_EQ(gPatchTable[5].start, config_.base + Part(5).offset);
    EXPECT_EQ(gPatchTable[1].start, config_.base + Part(1).offset);
    EXPECT_TRUE(flashtest::Logged("flashsize = 0x00250000, eraseblock = 0x00010000"));
}

TEST_F(PlanTest, DirectoryFaults)
{
    Images({0x100, 0x100, 0x100, 0x100, 0x100, 0x100});
    EXPECT_EQ(UPDTInitPatchInfo(nullptr, 6, run_), -1);
    EXPECT_EQ(UPDTInitPatchInfo(list_.data(), 0, run_), -1);
    EXPECT_TRUE(hrxtest::LoggedFn("UPDTInitPatchInfo", "parameter error "));

    // A partition of the table missing from the directory.
    std::vector<FIS_DIR_ENTRY> noZImage = list_;
    std::strcpy(noZImage[1].name, "kernel");
    EXPECT_EQ(UPDTInitPatchInfo(noZImage.data(), 6, run_), -1);
    EXPECT_TRUE(hrxtest::LoggedFn("UPDTInitPatchInfo", "get idx of partition 1 [zImage] fail"));

    // No directory record: no flash size.
    EXPECT_EQ(UPDTInitPatchInfo(list_.data(), 5, run_), -1);
    char line[128];
    std::snprintf(line, sizeof line, "ulAddrMtd7 = 0, ulAddrMtd0 = %x, ulSizeMtd7 = 0",
                  config_.base);
    EXPECT_TRUE(hrxtest::LoggedFn("UPDTInitPatchInfo", line));
    EXPECT_TRUE(hrxtest::LoggedFn("UPDTInitPatchInfo", "flashsize == 0"));

    // The directory below the boot loader.
    std::vector<FIS_DIR_ENTRY> odd = list_;
    odd[5].flash_base = odd[0].flash_base;
    EXPECT_EQ(UPDTInitPatchInfo(odd.data(), 6, run_), -1);

    // An empty table is planned at once.
    gPatchCount = 0;
    EXPECT_EQ(UPDTInitPatchInfo(list_.data(), 6, run_), 0);
}

TEST_F(PlanTest, GeometryOfTheDirectoryDevice)
{
    flashtest::Faults("fail getinfo mtd5 " + flashtest::Next(simflash::kKindGetInfo, 5) + " EIO\n");
    EXPECT_EQ(UPDTInitPatchInfo(list_.data(), 6, run_), -1);
    EXPECT_TRUE(hrxtest::LoggedFn("UPDTInitPatchInfo", "fail to get device info"));

    // Without a device table there is no device to ask.
    gDevTable[5].name = nullptr;
    EXPECT_EQ(UPDTInitPatchInfo(list_.data(), 6, run_), -1);
}

// Planning and rebalancing together: a zImage two blocks too large takes
// them from the boot loader and rd.gz, whose images are in the package.
TEST_F(PlanTest, PlanThenRebalance)
{
    Images({0x100, 14 * kEb, 10 * kEb, 0x100, 0x100, 0x100});
    ASSERT_EQ(UPDTInitPatchInfo(list_.data(), 6, run_), 0);
    ASSERT_EQ(gPatchTable[1].balance, -2);
    ASSERT_EQ(ErrUPDTAdjustPartitionSize(gPatchTable, gPatchCount, run_.planned), 0);
    // rd.gz has 10 spare blocks, RedBoot one: both blocks come from rd.gz.
    EXPECT_EQ(gPatchTable[0].delta, 0);
    EXPECT_EQ(gPatchTable[1].delta, 2);
    EXPECT_EQ(gPatchTable[1].size, 14 * kEb);
    EXPECT_EQ(gPatchTable[2].delta, -2);
    EXPECT_EQ(gPatchTable[2].start, config_.base + Part(2).offset + 2 * kEb);
    EXPECT_EQ(gPatchTable[2].size, 18 * kEb);
    EXPECT_EQ(gPatchTable[2].start + gPatchTable[2].size, config_.base + Part(3).offset);

    // Flashes that keep the boot loader's configuration after the directory,
    // beyond the flash the plan may use: the same plan is accepted.
    std::vector<FIS_DIR_ENTRY> list = list_;
    std::swap(list[4].flash_base, list[5].flash_base);
    UPDTFillPatchTables(0);
    ASSERT_EQ(UPDTInitPatchInfo(list.data(), 6, run_), 0);
    ASSERT_EQ(ErrUPDTAdjustPartitionSize(gPatchTable, gPatchCount, run_.planned), 0);
    EXPECT_EQ(gPatchTable[1].size, 14 * kEb);
    EXPECT_EQ(gPatchTable[2].start, config_.base + Part(2).offset + 2 * kEb);
}

// The movable partitions of a directory need not lie in table order: with
// rd.gz before zImage, each moves by the blocks gained or given up by those
// before it in the flash, so zImage grows down into rd.gz's spare blocks.
TEST_F(PlanTest, PartitionsOutOfTableOrderMoveInFlashOrder)
{
    // RedBoot 0-2, rd.gz 2-22, zImage 22-34, then vendor, config, directory.
    const uint32_t base = config_.base;
    std::vector<FIS_DIR_ENTRY> list = list_;
    list[2].flash_base = base + 2 * kEb;
    list[1].flash_base = base + 22 * kEb;
    Images({0x100, 14 * kEb, 10 * kEb, 0x100, 0x100, 0x100});
    ASSERT_EQ(UPDTInitPatchInfo(list.data(), 6, run_), 0);
    ASSERT_EQ(ErrUPDTAdjustPartitionSize(gPatchTable, gPatchCount, run_.planned), 0);
    const UPDTPatchEntry &boot = gPatchTable[0];
    const UPDTPatchEntry &z = gPatchTable[1];
    const UPDTPatchEntry &rd = gPatchTable[2];
    EXPECT_EQ(boot.start, base);
    EXPECT_EQ(boot.size, 2 * kEb);
    EXPECT_EQ(rd.start, base + 2 * kEb);
    EXPECT_EQ(rd.size, 18 * kEb);
    EXPECT_EQ(z.start, base + 20 * kEb);
    EXPECT_EQ(z.size, 14 * kEb);
    EXPECT_EQ(z.start + z.size, base + Part(3).offset);
    EXPECT_EQ(rd.fneedupdate + z.fneedupdate, 2);
    EXPECT_FALSE(flashtest::Logged("overlap"));
}

// A rebalanced plan is checked like the flash after the write, before the
// first erase: a movable partition that would grow over a fixed one (vendor
// between zImage and rd.gz) refuses the plan; the same directory with images
// that fit their partitions is planned as it is.
TEST_F(PlanTest, ARebalancedPlanThatOverlapsIsRefused)
{
    // RedBoot 0-2, zImage 2-14, vendor 14-15, rd.gz 15-35, then config and directory.
    const uint32_t base = config_.base;
    std::vector<FIS_DIR_ENTRY> list = list_;
    list[3].flash_base = base + 14 * kEb;
    list[2].flash_base = base + 15 * kEb;
    Images({0x100, 12 * kEb, 10 * kEb, 0x100, 0x100, 0x100});
    ASSERT_EQ(UPDTInitPatchInfo(list.data(), 6, run_), 0);

    Image("zImage", std::string(14 * kEb, 'z'));
    EXPECT_EQ(UPDTInitPatchInfo(list.data(), 6, run_), -1);
    EXPECT_TRUE(
        hrxtest::LoggedFn("UPDTInitPatchInfo", "planned partitions [zImage] and [vendor] overlap"));
    // Asked to rebalance all the same, nothing changes.
    std::vector<UPDTPatchEntry> before(gPatchTable, gPatchTable + gPatchCount);
    EXPECT_EQ(ErrUPDTAdjustPartitionSize(gPatchTable, gPatchCount, run_.planned), -1);
    EXPECT_TRUE(hrxtest::LoggedFn("ErrUPDTAdjustPartitionSize",
                                  "planned partitions [zImage] and [vendor] overlap"));
    for (int i = 0; i < gPatchCount; ++i) {
        EXPECT_EQ(gPatchTable[i].start, before[static_cast<size_t>(i)].start) << i;
        EXPECT_EQ(gPatchTable[i].size, before[static_cast<size_t>(i)].size) << i;
        EXPECT_EQ(gPatchTable[i].fneedupdate, before[static_cast<size_t>(i)].fneedupdate) << i;
    }
}

} // namespace
