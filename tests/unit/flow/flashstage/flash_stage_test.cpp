// The flash stage on a fresh default flash, a fresh eMMC boot partition
// (/dev/sda4) and a fresh boot device (/dev/vornboot2), with a patch
// directory that brings a new image for every flash partition: the "P"
// values it writes in order (the stage's own, the backup's from 30 and the
// writer's from 60), and the boot-device branch, which no model of this
// system takes but which the stage still carries.
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hrxtest/progress_spy.h"
#include "hrxtest/support.h"
#include "simflash/flash.h"
#include "simpkg/package.h"
#include "unit/updater/updt_fixture.h"
#include "bootimage/updater_boot_install.h"
#include "bootimage/updater_flash_plan.h"
#include "flow/updater_flash_stage.h"
#include "bootimage/updater_flash_write.h"
#include "updater_state.h"
#include "updater_util.h"
#include "vorn/boot.h"

namespace stagetest {
using hrxtest::gProgressSeen;
}

namespace {

constexpr char kSim[] = "/run/sim";
constexpr char kStageSrc[] = "updater_flash_stage.cpp";

std::string NewImage(const std::string &name, size_t len)
{
    uint32_t x = 2166136261u;
    for (char c : name)
        x = (x ^ static_cast<uint8_t>(c)) * 16777619u;
    std::string out(len, '\0');
    for (char &b : out) {
        x = x * 1103515245u + 12345u;
        b = static_cast<char>(x >> 16);
    }
    return out;
}

class FlashStageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(hrxtest::InSandbox());
        updt_test::SysFiles().Write();
        patch_ = hrxtest::MakeTempDir();
        ASSERT_LT(patch_.size(), sizeof gszPatchDir);
        std::snprintf(gszPatchDir, sizeof gszPatchDir, "%s", patch_.c_str());
        std::snprintf(gszVolumePath, sizeof gszVolumePath, "%s", "/volume1");
        ASSERT_EQ(chdir(patch_.c_str()), 0);
        updt_test::PatchFiles().Write(patch_);
        gIsGroupUpdate = 0;
        gSupportEmmcBoot = 0;
        UPDTFillPatchTables(0);
        // A new image for each partition, a little shorter than the old one;
        // the directory's image is the directory that describes them (the
        // write puts it in place after the other rows).
        std::vector<simflash::FisRecord> dir = simflash::ReadDirectory(kSim);
        ASSERT_EQ(static_cast<int>(dir.size()), gPatchCount);
        for (int i = 0; i < gPatchCount; ++i) {
            const UPDTPatchEntry &row = gPatchTable[i];
            if (std::strcmp(row.name, "FIS Directory") != 0)
                dir[static_cast<size_t>(i)].data_length -= 16;
        }
        for (int i = 0; i < gPatchCount; ++i) {
            const UPDTPatchEntry &row = gPatchTable[i];
            std::string image;
            if (std::strcmp(row.name, "FIS Directory") == 0)
                image.assign(reinterpret_cast<const char *>(dir.data()),
                             dir.size() * sizeof dir[0]);
            else
                image = NewImage(row.name, dir[static_cast<size_t>(i)].data_length);
            Put(row.file, image);
        }
        // The package's list, for the boot-partition files.
        Put("checksum.vorn", List());
        gProgressTotal = gProgressDone = gEraseWorkDone = 0;
        stagetest::gProgressSeen.clear();
    }
    void TearDown() override { std::free(list_); }

    void Put(const std::string &file, const std::string &data)
    {
        hrxtest::WriteFile(patch_ + "/" + file, data);
        files_.push_back({file, data});
    }
    std::string Data(const std::string &file) const
    {
        for (const auto &[name, data] : files_)
            if (name == file)
                return data;
        return "";
    }
    std::string List() const
    {
        std::string list;
        for (const char *f : {"zImage", "rd.bin", "vendor"})
            list += simpkg::ChecksumLine(f, Data(f));
        return list;
    }

    int Stage(int bootDevice = 0, int small = 0)
    {
        // The run's owner frees the directory list; a second stage in one
        // test gets a list and a flash run of its own.
        std::free(list_);
        list_ = nullptr;
        run_ = UPDTFlashRun{};
        const UPDTFlashOutcome outcome = UPDTFlashStage(bootDevice, small, &list_, &count_, run_);
        next_ = outcome.next;
        return outcome.err;
    }

    std::string patch_;
    std::vector<std::pair<std::string, std::string>> files_;
    FIS_DIR_ENTRY *list_ = nullptr;
    int count_ = 0;
    UPDTFlashRun run_;
    int next_ = -1;
};

// The values from index `from` on are the writer's own (60 and up; its
// arithmetic may pass 100, which the file shows as 100), then the stage's
// final 100 when the write finished.
void ExpectWriterValues(const std::vector<int> &seen, size_t from, bool finished)
{
    ASSERT_LT(from, seen.size());
    std::vector<int> writer(seen.begin() + static_cast<long>(from), seen.end());
    if (finished) {
        ASSERT_EQ(writer.back(), 100);
        writer.pop_back();
    }
    ASSERT_FALSE(writer.empty());
    for (size_t i = 0; i < writer.size(); ++i)
        EXPECT_GE(writer[i], 60) << i;
    // They rise steadily when nothing fails.
    if (finished) {
        EXPECT_TRUE(std::is_sorted(writer.begin(), writer.end()));
    }
}

std::vector<int> Head(size_t n)
{
    const std::vector<int> &seen = stagetest::gProgressSeen;
    return std::vector<int>(seen.begin(),
                            seen.begin() + static_cast<long>(std::min(n, seen.size())));
}

// A file of the boot device, mounted for the look.
std::string BootDeviceFile(const std::string &name)
{
    std::string dir = hrxtest::MakeTempDir();
    if (VORNBootDeviceMountAt("/dev/vornboot2", dir.c_str()) != 0) {
        ADD_FAILURE() << "cannot mount the boot device";
        return "";
    }
    std::string data = hrxtest::ReadFile(dir + "/" + name);
    umount2(dir.c_str(), 0);
    return data;
}

// The boot device as an earlier update left it: old boot files.
void SeedBootDevice()
{
    std::string dir = hrxtest::MakeTempDir();
    ASSERT_EQ(VORNBootDeviceMountAt("/dev/vornboot2", dir.c_str()), 0);
    for (const char *f : {"zImage", "rd.bin", "vendor"})
        hrxtest::WriteFile(dir + "/" + f, std::string(f) + " old\n");
    ASSERT_EQ(umount2(dir.c_str(), 0), 0);
}

} // namespace

TEST_F(FlashStageTest, WithoutEmmcTheStageWrites10_20_TheBackup_60_TheWriter_100)
{
    ASSERT_EQ(Stage(), 0);
    EXPECT_EQ(next_, UPDT_FLASH_GO_ON);
    ASSERT_EQ(count_, 6);
    ASSERT_NE(list_, nullptr);
    const std::vector<int> head = {10, 20, 30, 35, 40, 45, 50, 55, 60};
    EXPECT_EQ(Head(head.size()), head);
    ExpectWriterValues(stagetest::gProgressSeen, head.size(), true);
    // The eMMC boot partition was never mounted.
    EXPECT_FALSE(updt_test::IsMountPoint(UPDT_BOOT_MOUNT_POINT));
    EXPECT_FALSE(hrxtest::Exists("/volume1/vornb@ckup"));
}

TEST_F(FlashStageTest, OnAnEmmcModelTheBootPartitionComesFirst)
{
    gSupportEmmcBoot = 1;
    UPDTFillPatchTables(0);
    ASSERT_EQ(Stage(), 0);
    EXPECT_EQ(next_, UPDT_FLASH_GO_ON);
    const std::vector<int> head = {10, 20, 30, 40, 50, 60, 70, 30, 35, 40, 45, 50, 55, 80};
    EXPECT_EQ(Head(head.size()), head);
    ExpectWriterValues(stagetest::gProgressSeen, head.size(), true);
    // The partition holds the new files and their list, and is unmounted.
    EXPECT_FALSE(updt_test::IsMountPoint(UPDT_BOOT_MOUNT_POINT));
    UPDTMountDevice(UPDT_EMMC_BOOT_DEVICE, UPDT_BOOT_MOUNT_POINT);
    for (const char *f : {"zImage", "rd.bin", "vendor"})
        EXPECT_EQ(hrxtest::ReadFile(std::string(UPDT_BOOT_MOUNT_POINT) + "/" + f), Data(f)) << f;
    EXPECT_EQ(hrxtest::ReadFile(std::string(UPDT_BOOT_MOUNT_POINT) + "/checksum.vorn"), List());
}

TEST_F(FlashStageTest, APlantedMountPointIsNeverMountedOn)
{
    // Whatever a local user made at the mount point in /tmp before the run
    // is moved aside whole (root may: /tmp is sticky) and the mount point
    // made afresh: the partition is mounted only there, what the link led to
    // is untouched, and the stage completes.
    const std::string victim = "/tmp/victim";
    ASSERT_EQ(mkdir(victim.c_str(), 0755), 0);
    hrxtest::WriteFile(victim + "/keep", "keep\n");
    struct Case {
        const char *what;
        bool link;
        uid_t owner;
    } cases[] = {{"a link to a directory", true, 0}, {"a user's directory", false, 1000}};
    // The lines that tell where a planted entry went.
    const auto movedAside = [] {
        const std::vector<std::string> lines =
            hrxtest::TextsAfterLineNumber(LOG_ERR, "trust_policy.cpp:");
        return std::count_if(lines.begin(), lines.end(), [](const std::string &t) {
            return t.starts_with(" [/tmp/bootmnt] is not root's own: moved aside into "
                                 "[/tmp/bootmnt.aside.");
        });
    };
    gSupportEmmcBoot = 1;
    UPDTFillPatchTables(0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = movedAside();
        hrxtest::RemoveAll(UPDT_BOOT_MOUNT_POINT);
        if (c.link) {
            ASSERT_EQ(symlink(victim.c_str(), UPDT_BOOT_MOUNT_POINT), 0);
        } else {
            ASSERT_EQ(mkdir(UPDT_BOOT_MOUNT_POINT, 0777), 0);
            ASSERT_EQ(chown(UPDT_BOOT_MOUNT_POINT, c.owner, c.owner), 0);
        }
        EXPECT_EQ(Stage(), 0);
        EXPECT_EQ(next_, UPDT_FLASH_GO_ON);
        EXPECT_FALSE(updt_test::IsMountPoint(victim));
        EXPECT_FALSE(updt_test::IsMountPoint(UPDT_BOOT_MOUNT_POINT));
        EXPECT_EQ(hrxtest::ReadFile(victim + "/keep"), "keep\n");
        struct stat st;
        ASSERT_EQ(lstat(UPDT_BOOT_MOUNT_POINT, &st), 0);
        EXPECT_EQ(st.st_mode, S_IFDIR | 0755u);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(movedAside(), before + 1);
    }
}

TEST_F(FlashStageTest, AGroupUpdateHasNoBackupValues)
{
    gIsGroupUpdate = 1;
    ASSERT_EQ(Stage(), 0);
    EXPECT_EQ(Head(3), (std::vector<int>{10, 20, 60}));
    ExpectWriterValues(stagetest::gProgressSeen, 3, true);
    EXPECT_FALSE(hrxtest::Exists(patch_ + "/b@ckup"));
}

TEST_F(FlashStageTest, AFailedWriteEndsWithoutTheFinalValueAndAsksForTheRollBack)
{
    std::string err;
    ASSERT_TRUE(simflash::WriteConf(kSim, "fail write mtd2 1 EIO 3\n", &err)) << err;
    EXPECT_EQ(Stage(), 20);
    EXPECT_EQ(next_, UPDT_FLASH_ROLL_BACK);
    EXPECT_EQ(count_, 6);
    ExpectWriterValues(stagetest::gProgressSeen, 9, false);
    EXPECT_NE(stagetest::gProgressSeen.back(), 100);
}

TEST_F(FlashStageTest, TheBootDeviceBranchInstallsOnTheBootDevice)
{
    UPDTFillPatchTables(1);
    ASSERT_EQ(gPatchCount, 3);
    ASSERT_NO_FATAL_FAILURE(SeedBootDevice());
    // -r: installed without a verification (and without its pause).
    ASSERT_EQ(Stage(1, 1), 0);
    EXPECT_EQ(next_, UPDT_FLASH_GO_ON);
    EXPECT_EQ(stagetest::gProgressSeen, (std::vector<int>{10, 30, 40, 60, 70, 80, 100}));
    EXPECT_EQ(list_, nullptr);
    EXPECT_EQ(count_, 0);
    // Released: the lock is free again and nothing is mounted.
    EXPECT_FALSE(updt_test::IsMountPoint(UPDT_BOOT_MOUNT_POINT));
    EXPECT_EQ(VORNBootLock(), 1);
    EXPECT_EQ(VORNBootUnlock(), 1);
    for (const char *f : {"zImage", "rd.bin", "vendor"})
        EXPECT_EQ(BootDeviceFile(f), Data(f)) << f;
    EXPECT_TRUE(hrxtest::Exists("/volume1/vornb@ckup"));
}

TEST_F(FlashStageTest, FiveFailedVerificationsOfTheBootDevicePutItsFilesBack)
{
    UPDTFillPatchTables(1);
    ASSERT_NO_FATAL_FAILURE(SeedBootDevice());
    // The package's list does not describe its kernel: every verification
    // of the installed files fails.
    std::string data = Data("zImage");
    data[0] ^= 1;
    hrxtest::WriteFile("checksum.vorn", simpkg::ChecksumLine("zImage", data) +
                                            simpkg::ChecksumLine("rd.bin", Data("rd.bin")) +
                                            simpkg::ChecksumLine("vendor", Data("vendor")));
    EXPECT_EQ(Stage(1, 0), 21);
    EXPECT_EQ(next_, UPDT_FLASH_ROLL_BACK);
    EXPECT_EQ(stagetest::gProgressSeen, (std::vector<int>{10, 30, 40, 60, 60, 60, 60, 60}));
    for (int retry = 0; retry < 5; ++retry)
        EXPECT_TRUE(
            hrxtest::Logged(kStageSrc, "failed to verify images, retry " + std::to_string(retry)));
    // What the device held before the update is back.
    for (const char *f : {"zImage", "rd.bin", "vendor"})
        EXPECT_EQ(BootDeviceFile(f), std::string(f) + " old\n") << f;
    EXPECT_FALSE(updt_test::IsMountPoint(UPDT_BOOT_MOUNT_POINT));
}

// Once the write and its check have succeeded, the backup's marker goes (its
// copies stay for the rollback of a failed post-action); a rollback that
// then cannot restore a partition marks the backup complete again: it holds
// the only copy of that partition's old image.
TEST_F(FlashStageTest, TheBackupMarkerGoesWithASuccessfulWrite)
{
    const std::string marker = patch_ + "/b@ckup/complete";
    ASSERT_EQ(Stage(), 0);
    EXPECT_FALSE(hrxtest::Exists(marker));
    EXPECT_TRUE(hrxtest::Exists(patch_ + "/b@ckup/mtd_zImage"));
    std::string err;
    ASSERT_TRUE(simflash::WriteConf(kSim, "fail write mtd1 1 EIO all\n", &err)) << err;
    UPDTStagingRun staging;
    EXPECT_EQ(UPDTFlashRollBack(list_, count_, run_, staging), -1);
    EXPECT_TRUE(hrxtest::Exists(marker));
}

// A write that fails keeps the marker: its rollback may be cut off too.
TEST_F(FlashStageTest, AFailedWriteKeepsTheBackupMarker)
{
    std::string err;
    ASSERT_TRUE(simflash::WriteConf(kSim, "fail write mtd2 1 EIO 3\n", &err)) << err;
    EXPECT_EQ(Stage(), 20);
    EXPECT_TRUE(hrxtest::Exists(patch_ + "/b@ckup/complete"));
}
