// -d during a network install: is the package at least as new as the system
// installed on the disk, whose root partition is a loop-device ext4 image?
#include <gtest/gtest.h>

#include <optional>

#include "updater_box.h"

using updtest::Has;
using updtest::kPatchDir;
using updtest::UpdaterBox;

TEST(UpdaterDiskCheck, ComparesThePackageWithTheSystemOnTheDisk)
{
    struct Case {
        const char *what;
        std::optional<std::string> diskBuild; // nullopt: a disk without a system
        std::string majorOnDisk = "6";
        std::string dir = kPatchDir;
        bool raid = false;
        int status;
    } cases[] = {
        {"older system on the disk", "8000", "6", kPatchDir, false, 0},
        {"same build: accepted by the disk check", "8100", "6", kPatchDir, false, 0},
        {"newer system on the disk", "8200", "6", kPatchDir, false, 10},
        {"a major version below 2 on the disk", "8000", "1", kPatchDir, false, 13},
        {"no system on the disk accepts any package", std::nullopt, "6", kPatchDir, false, 0},
        {"the -d directory holds no VERSION", "8000", "6", "/volume1", false, 7},
        {"RAID models: the system partition is /dev/md0", "8200", "6", kPatchDir, true, 10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        UpdaterBox u;
        u.NetInstall();
        if (c.raid) {
            u.system.info.Set("supportraid", "yes");
        }
        ASSERT_NO_FATAL_FAILURE(u.Build());
        simpkg::System disk = simpkg::DefaultSystem();
        if (c.diskBuild) {
            disk.version.Set("buildnumber", *c.diskBuild);
            disk.version.Set("majorversion", c.majorOnDisk);
        }
        ASSERT_NO_FATAL_FAILURE(
            u.DiskWithSystem(c.raid ? "/dev/md0" : "/dev/sda1", c.diskBuild ? &disk : nullptr));
        hrxtest::RunResult r = u.Run({"-d", c.dir});
        EXPECT_EQ(r.status, c.status) << c.what << updtest::Dump(r);
        // A side mode: no progress line, no message, nothing of the update.
        EXPECT_EQ(u.Progress(), "") << c.what;
        EXPECT_EQ(u.ExtraMessage(), "") << c.what;
        EXPECT_TRUE(u.Sys405Calls().empty()) << c.what;
        EXPECT_FALSE(Has(r, "fail to mount root partition at /tmpRoot")) << c.what;
        std::vector<std::string> log = u.UpdateLog();
        ASSERT_FALSE(log.empty()) << c.what;
        EXPECT_EQ(log[0], "Start of the update...") << c.what;
        if (c.status == 0 && c.diskBuild) {
            // The version check's line on success.
            ASSERT_EQ(log.size(), 2u) << c.what;
            EXPECT_EQ(log[1], "Upgrade from version 6.2." + *c.diskBuild + " to version 6.2.8100");
        } else {
            EXPECT_EQ(log.size(), 1u) << c.what;
        }
    }
}

TEST(UpdaterDiskCheck, ADiskThatCannotBeMountedGives5)
{
    UpdaterBox u;
    u.NetInstall();
    ASSERT_NO_FATAL_FAILURE(u.Build());
    // No /dev/sda1 at all.
    hrxtest::RunResult r = u.Run({"-d", kPatchDir});
    EXPECT_EQ(r.status, 5) << updtest::Dump(r);
    EXPECT_TRUE(Has(r, "fail to mount root partition at /tmpRoot")) << updtest::Dump(r);
    EXPECT_EQ(u.Progress(), "");
}

TEST(UpdaterDiskCheck, AnIgnoredSigchldFromTheCallerDoesNotBlindTheWaits)
{
    // The caller ignores SIGCHLD, which the updater inherits across exec:
    // the kernel would reap every child, and the commands run through the
    // shell (the installer's hook, the mount of the disk) would all seem to
    // have failed, or the disk check would not get its answer.
    UpdaterBox u;
    u.NetInstall();
    ASSERT_NO_FATAL_FAILURE(u.Build());
    simpkg::System disk = simpkg::DefaultSystem();
    disk.version.Set("buildnumber", "8200");
    ASSERT_NO_FATAL_FAILURE(u.DiskWithSystem("/dev/sda1", &disk));
    u.Script("/usr/vorn/etc/rc.d/J30DisableNCQ.sh", "exit 0\n");
    std::string updater = std::string(kPatchDir) + "/updater";
    std::string emulator = hrxtest::TargetEmulator();
    std::string exec = emulator.empty() ? updater : emulator + " " + updater;
    // bash, because dash leaves SIGCHLD alone on "trap '' CHLD".
    hrxtest::RunResult r = u.box.RunHost(
        {"/bin/bash", "-c", "trap '' CHLD; exec " + exec + " -d " + std::string(kPatchDir)});
    EXPECT_EQ(r.status, 10) << updtest::Dump(r);
    EXPECT_TRUE(Has(r, "Disable NCQ done")) << updtest::Dump(r);
    EXPECT_FALSE(Has(r, "fail to mount root partition at /tmpRoot")) << updtest::Dump(r);
}
