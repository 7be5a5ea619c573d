// The update road on an installed system: what a run reports through its exit
// status, the progress line, the message file, the update log and syslog, and
// how it treats the package's own programs and the driver buffer call.
#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

#include "updater_box.h"

using updtest::Has;
using updtest::HasPrefix;
using updtest::IndexOf;
using updtest::kPatchDir;
using updtest::UpdaterBox;

namespace {

const std::string kDone = "Congratulations!! The update has been completed!!";
const std::string kNoSys405 =
    "fail to malloc mtd driver buffer, error = 38, Function not implemented";
const std::string kBackup = std::string(kPatchDir) + "/b@ckup";

// An installed RAID model: the analysis measures the system partition
// /dev/md0 (64 MiB, room for the package's small archive).
void Appliance(UpdaterBox &u)
{
    u.system.info.Set("supportraid", "yes");
    u.BlockDevice("/dev/md0", 64ull << 20);
}

std::string Failed(int err)
{
    return "Failed to accomplish the update! (errno = " + std::to_string(err) + ")";
}

} // namespace

TEST(UpdaterRoad, ACompleteRunReportsEachStep)
{
    // The second run: -s on an eMMC model.
    for (bool finalS : {false, true}) {
        UpdaterBox u;
        Appliance(u);
        if (finalS) {
            u.system.info.Set("support_emmc_boot", "yes");
            u.EmmcBootPartition();
        }
        ASSERT_NO_FATAL_FAILURE(u.Build());
        if (finalS) {
            // The boot images that an eMMC model's package must bring, and
            // the list that the boot partition's verification reads.
            u.box.Write(std::string(kPatchDir) + "/zImage", "a new kernel\n");
            u.box.Write(std::string(kPatchDir) + "/rd.bin", "a new ramdisk\n");
            std::string err;
            ASSERT_TRUE(
                simpkg::WriteChecksumList(u.box.Path(kPatchDir), {"zImage", "rd.bin"}, &err))
                << err;
        }
        u.box.Write(kBackup + "/mtd_zImage", "old");
        std::vector<std::string> args;
        if (finalS) {
            args.push_back("-s");
        }
        hrxtest::RunResult r = u.Run(args);
        ASSERT_EQ(r.status, 0) << updtest::Dump(r);
        EXPECT_EQ(u.Progress(), finalS ? "S:0" : "R:0");
        EXPECT_EQ(u.ExtraMessage(), "");
        EXPECT_EQ(u.UpdateLog(), (std::vector<std::string>{
                                     "Start of the update...",
                                     "Upgrade from version 6.2.8000 to version 6.2.8100", kDone}));
        // The steps in their order; system call 405 is missing off the
        // appliance, which both calls accept.
        std::vector<int> order = {
            IndexOf(r, "Start of the updater..."),
            IndexOf(r, "==== Start flash update ===="),
            updtest::IndexOfContaining(r, kNoSys405),
            updtest::IndexOfContaining(r, "): Skip bootloader update, no uboot_do_upd.sh exists"),
            IndexOf(r, "==== Finish updater post-action ===="),
            IndexOf(r, kDone),
        };
        for (size_t i = 0; i < order.size(); ++i) {
            EXPECT_GE(order[i], 0) << i << updtest::Dump(r);
            if (i > 0) {
                EXPECT_LT(order[i - 1], order[i]) << i << updtest::Dump(r);
            }
        }
        EXPECT_TRUE(Has(r, "This is junior, gszDevMtdPartition=[/dev/mtd5]")) << updtest::Dump(r);
        EXPECT_EQ(Has(r, "The Emmc exist."), finalS) << updtest::Dump(r);
        // Both calls failed with ENOSYS and were logged.
        auto texts = updtest::Messages(r);
        EXPECT_EQ(std::count(texts.begin(), texts.end(), kNoSys405), 2) << updtest::Dump(r);
        EXPECT_EQ(u.Sys405Calls(), (std::vector<std::string>{"sys405 - 0x1 -> ENOSYS [updater]",
                                                             "sys405 - 0 -> ENOSYS [updater]"}));
        EXPECT_FALSE(u.Exists(kBackup));
        EXPECT_TRUE(u.Exists(std::string(kPatchDir) + "/hda1.tgz"));
    }
}

TEST(UpdaterRoad, AnalysisRefusalsEndBeforeTheFlashStage)
{
    struct Case {
        const char *what;
        void (*setup)(UpdaterBox &);
        int err;
        std::string message; // syslog line of the refusal ("" none to check)
        std::string extra;   // extramsg
    } cases[] = {
        {"installed system too old for this package",
         [](UpdaterBox &u) { u.system.version.Set("buildnumber", "5000"); }, 20,
         "orgHRXVersion=602", "Please upgrade to HRX 5.2-5565 first."},
        {"package for another model",
         [](UpdaterBox &u) { u.package.version.Set("unique", "vorn_hrx2000"); }, 12,
         "Org Unique = [vorn_hrx1000], New Unique=[vorn_hrx2000]", ""},
        {"package not newer", [](UpdaterBox &u) { u.package.version.Set("buildnumber", "8000"); },
         10, "orgBuildNumber = 8000, newBuildNumber=8000", ""},
        {"package without a model identity",
         [](UpdaterBox &u) { u.package.version.Erase("unique"); }, 9, "", ""},
        {"system without a model identity", [](UpdaterBox &u) { u.system.info.Erase("unique"); }, 8,
         "", ""},
        {"system partition too small",
         [](UpdaterBox &u) { u.package.version.Set("extractsize", "60000"); }, 16, "",
         "System volume is insufficient to extract upgrade patch, please backup all files and "
         "restore to factory default."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        UpdaterBox u;
        Appliance(u);
        c.setup(u);
        ASSERT_NO_FATAL_FAILURE(u.Build());
        u.box.Write(kBackup + "/mtd_zImage", "old");
        hrxtest::RunResult r = u.Run({});
        EXPECT_EQ(r.status, c.err) << c.what << updtest::Dump(r);
        EXPECT_EQ(u.Progress(), "A:-" + std::to_string(c.err)) << c.what;
        EXPECT_EQ(u.ExtraMessage(), c.extra) << c.what;
        EXPECT_TRUE(HasPrefix(r, "fail to analyze, error = " + std::to_string(c.err) + ", "))
            << c.what << updtest::Dump(r);
        if (!c.message.empty()) {
            EXPECT_TRUE(Has(r, c.message)) << c.what << updtest::Dump(r);
        }
        EXPECT_TRUE(Has(r, Failed(c.err))) << c.what;
        EXPECT_EQ(u.UpdateLog().back(), Failed(c.err)) << c.what;
        EXPECT_FALSE(Has(r, "==== Start flash update ====")) << c.what;
        // The buffer is released although it was never asked for; the
        // backup directory of an earlier run stays.
        EXPECT_EQ(u.Sys405Calls(), std::vector<std::string>{"sys405 - 0 -> ENOSYS [updater]"})
            << c.what;
        EXPECT_TRUE(u.Exists(kBackup)) << c.what;
    }
}

TEST(UpdaterRoad, SmallAndGroupUpdatesReplaceTheAnalysis)
{
    // Every run here would fail the analysis: the package is older.
    struct Case {
        std::vector<std::string> args;
        std::string unique;
        int status;
    } cases[] = {
        {{"-g"}, "vorn_hrx2000", 0},             // no analysis at all
        {{"-r", "/volume1"}, "VORN_HRX1000", 0}, // identity only, case ignored
        {{"-g", "-r", "/volume1"}, "VORN_HRX1000", 0},
        {{"-r", "/volume1"}, "vorn_hrx2000", 12},
        {{"-g", "-r", "/volume1"}, "vorn_hrx2000", 12},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - &*std::begin(cases)));
        UpdaterBox u;
        u.package.version.Set("buildnumber", "7000");
        u.package.version.Set("unique", c.unique);
        ASSERT_NO_FATAL_FAILURE(u.Build());
        hrxtest::RunResult r = u.Run(c.args);
        std::string what = c.args[0] + " " + c.unique;
        EXPECT_EQ(r.status, c.status) << what << updtest::Dump(r);
        EXPECT_FALSE(HasPrefix(r, "fail to analyze, error")) << what;
        if (c.status == 0) {
            EXPECT_EQ(u.Progress(), "R:0") << what;
            EXPECT_TRUE(Has(r, kDone)) << what;
        } else {
            EXPECT_EQ(u.Progress(), "A:-12") << what;
            EXPECT_TRUE(Has(r, "Org Unique = [vorn_hrx1000], New Unique=[vorn_hrx2000]")) << what;
            EXPECT_TRUE(Has(r, "fail to analyze smallupdate Unique")) << what;
        }
    }

    // -r without a readable VERSION in the patch directory.
    UpdaterBox u;
    ASSERT_NO_FATAL_FAILURE(u.Build());
    u.box.Write(std::string(kPatchDir) + "/VERSION", "", 0644);
    hrxtest::RunResult r = u.Run({"-r", "/volume1"});
    EXPECT_EQ(r.status, 12) << updtest::Dump(r);
    EXPECT_TRUE(Has(r, "the file [" + std::string(kPatchDir) + "/VERSION] is not exist"))
        << updtest::Dump(r);
}

TEST(UpdaterRoad, NoFlashUpdateSkipsTheBufferAndTheScript)
{
    UpdaterBox u;
    Appliance(u);
    ASSERT_NO_FATAL_FAILURE(u.Build());
    u.box.Write(std::string(kPatchDir) + "/noflashupdate", "");
    u.Script(std::string(kPatchDir) + "/uboot_do_upd.sh", "echo ran >/tmp/uboot\n");
    u.box.Write(kBackup + "/mtd_zImage", "old");
    hrxtest::RunResult r = u.Run({});
    EXPECT_EQ(r.status, 0) << updtest::Dump(r);
    EXPECT_TRUE(Has(r, "==== Skip flash update ====")) << updtest::Dump(r);
    EXPECT_FALSE(Has(r, "==== Start flash update ===="));
    EXPECT_FALSE(u.Exists("/tmp/uboot"));
    // Only the release at the end.
    EXPECT_EQ(u.Sys405Calls(), std::vector<std::string>{"sys405 - 0 -> ENOSYS [updater]"});
    EXPECT_EQ(u.Progress(), "R:0");
    EXPECT_FALSE(u.Exists(kBackup));
}

TEST(UpdaterRoad, DriverBufferErrorsOtherThanENOSYS)
{
    struct Case {
        const char *what;
        std::string conf;
        std::vector<std::string> args;
        int status;
        std::string progress;
        std::vector<std::string> calls;
    } cases[] = {
        {"the kernel provides the buffer",
         "sys405 0\n",
         {},
         0,
         "R:0",
         {"sys405 - 0x1 -> 0 [updater]", "sys405 - 0 -> 0 [updater]"}},
        {"both calls fail",
         "sys405 -1 EIO\n",
         {},
         23,
         "A:-23",
         {"sys405 - 0x1 -> EIO [updater]", "sys405 - 0 -> EIO [updater]"}},
        {"only the release fails",
         "sys405 0\nfail sys405 any 2 EIO\n",
         {},
         23,
         "R:-23",
         {"sys405 - 0x1 -> 0 [updater]", "sys405 - 0 -> EIO injected [updater]"}},
        {"only the release fails, -s",
         "sys405 0\nfail sys405 any 2 EIO\n",
         {"-s"},
         23,
         "S:-23",
         {"sys405 - 0x1 -> 0 [updater]", "sys405 - 0 -> EIO injected [updater]"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        UpdaterBox u;
        Appliance(u);
        ASSERT_NO_FATAL_FAILURE(u.Build());
        u.box.Write("/run/sim/devlayer.conf", c.conf);
        hrxtest::RunResult r = u.Run(c.args);
        EXPECT_EQ(r.status, c.status) << c.what << updtest::Dump(r);
        EXPECT_EQ(u.Progress(), c.progress) << c.what;
        EXPECT_EQ(u.Sys405Calls(), c.calls) << c.what;
        if (c.status == 0) {
            EXPECT_FALSE(HasPrefix(r, "fail to malloc mtd driver buffer")) << c.what;
            EXPECT_EQ(u.ExtraMessage(), "") << c.what;
            continue;
        }
        EXPECT_TRUE(Has(r, "fail to malloc mtd driver buffer, error = 5, Input/output error"))
            << c.what << updtest::Dump(r);
        EXPECT_EQ(u.ExtraMessage(), "Please reboot the system and upgrade immediately.") << c.what;
        EXPECT_TRUE(Has(r, Failed(23))) << c.what;
        // A failed provision stops the run before the boot-loader script.
        EXPECT_EQ(Has(r, "==== Finish updater post-action ===="), c.progress != "A:-23") << c.what;
    }
}

TEST(UpdaterRoad, FailureTailResetsTheUpgradeReasonOnlyForBuild7135)
{
    const std::string base = "/usr/vorn/etc/vornservice.d/";
    const std::string runtime = "/run/vornservice/service/";
    const std::string service = R"({"auto_start":"yes","init_job_map":{"upstart":["job"]})";
    const std::string package =
        R"({"auto_start":"yes","init_job_map":{"upstart":["job"]},"is_package":"yes"})";
    const std::string reasons = R"({"custom":["hrx-upgrade","keep"]})";
    struct Case {
        std::string build;
        std::string line;
        bool reset;
    } cases[] = {
        {"7135", "Start reset reason for v.7135 ", true},
        {"8000", "No need to reset reason for v.8000 ", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - &*std::begin(cases)));
        UpdaterBox u;
        Appliance(u);
        u.system.version.Set("buildnumber", c.build);
        u.package.version.Set("unique", "vorn_hrx2000");
        ASSERT_NO_FATAL_FAILURE(u.Build());
        // Two package services (one whose only reason is the upgrade) and a
        // service that is no package, all marked by an upgrade.
        u.box.Write(base + "pkg.cfg", package);
        u.box.Write(runtime + "pkg.cfg", reasons);
        u.box.Write(base + "solo.cfg", package);
        u.box.Write(runtime + "solo.cfg", R"({"custom":["hrx-upgrade"],"other":1})");
        u.box.Write(base + "system.cfg", service);
        u.box.Write(runtime + "system.cfg", reasons);
        const std::string pkgBefore = u.box.Read(runtime + "pkg.cfg");
        const std::string soloBefore = u.box.Read(runtime + "solo.cfg");
        hrxtest::RunResult r = u.Run({});
        EXPECT_EQ(r.status, 12) << updtest::Dump(r);
        int reset = IndexOf(r, c.line);
        int failed = IndexOf(r, Failed(12));
        EXPECT_GE(reset, 0) << updtest::Dump(r);
        EXPECT_LT(reset, failed) << updtest::Dump(r);
        EXPECT_EQ(updtest::IndexOfContaining(r, "Failed to"), failed) << updtest::Dump(r);

        const std::string pkg = u.box.Read(runtime + "pkg.cfg");
        const std::string solo = u.box.Read(runtime + "solo.cfg");
        if (c.reset) {
            EXPECT_EQ(pkg.find("hrx-upgrade"), std::string::npos) << pkg;
            EXPECT_NE(pkg.find("\"keep\""), std::string::npos) << pkg;
            EXPECT_EQ(solo.find("custom"), std::string::npos) << solo;
            EXPECT_NE(solo.find("\"other\""), std::string::npos) << solo;
        } else {
            EXPECT_EQ(pkg, pkgBefore);
            EXPECT_EQ(solo, soloBefore);
        }
        EXPECT_EQ(u.box.Read(runtime + "system.cfg"), reasons);
        EXPECT_EQ(u.box.Read(base + "pkg.cfg"), package);
    }

    // No version file: the build number cannot be read.
    UpdaterBox u;
    Appliance(u);
    ASSERT_NO_FATAL_FAILURE(u.Build());
    unlink(u.box.Path("/etc.defaults/VERSION").c_str());
    hrxtest::RunResult r = u.Run({});
    EXPECT_EQ(r.status, 6) << updtest::Dump(r);
    EXPECT_TRUE(HasPrefix(r, "Failed to get build number [0x0900 ")) << updtest::Dump(r);
    EXPECT_TRUE(Has(r, Failed(6)));
}

TEST(UpdaterRoad, BootLoaderScriptFailsOnlyWhenItCannotRunToItsEnd)
{
    struct Case {
        const char *what;
        std::string body;
        int status;
    } cases[] = {
        {"succeeds", "echo ran >/tmp/uboot\n", 0},
        // Its exit status is its own business.
        {"exits with 3", "echo ran >/tmp/uboot\nexit 3\n", 0},
        // Killed by a signal: never a success.
        {"killed", "echo ran >/tmp/uboot\nkill -KILL $$\n", 19},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        UpdaterBox u;
        Appliance(u);
        ASSERT_NO_FATAL_FAILURE(u.Build());
        u.Script(std::string(kPatchDir) + "/uboot_do_upd.sh", c.body);
        u.box.Write(kBackup + "/mtd_zImage", "old");
        hrxtest::RunResult r = u.Run({});
        EXPECT_EQ(r.status, c.status) << c.what << updtest::Dump(r);
        // It runs in the patch directory.
        EXPECT_EQ(u.box.Read("/tmp/uboot"), "ran\n") << c.what;
        if (c.status == 0) {
            EXPECT_EQ(u.Progress(), "R:0") << c.what;
            continue;
        }
        EXPECT_EQ(u.Progress(), "P:-19") << c.what;
        EXPECT_TRUE(Has(r, "fail to check if the uboot update is needed"))
            << c.what << updtest::Dump(r);
        EXPECT_GE(updtest::IndexOfContaining(r, "):Execute /bin/sh uboot_do_upd.sh Error"), 0)
            << c.what << updtest::Dump(r);
        EXPECT_TRUE(u.Exists(kBackup)) << c.what;
    }
}
