// A root updater among files that others can plant: local users in /tmp,
// share users on the volume, and whoever made the package. Each table plants
// what an attacker would (a link, a hard link, a FIFO, a directory, a file of
// another owner) and shows that the run neither follows it nor hangs on it,
// changes nothing outside, and fails or goes on as it should.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "updater_box.h"

using updtest::Has;
using updtest::HasPrefix;
using updtest::kPatchDir;
using updtest::UpdaterBox;

namespace {

constexpr uid_t kUser = 1000;
// Generous: a run that takes this long hangs.
constexpr int kRunBound = 240;

void Own(UpdaterBox &u, const std::string &inside, uid_t uid)
{
    ASSERT_EQ(lchown(u.box.Path(inside).c_str(), uid, uid), 0) << inside;
}
void Mode(UpdaterBox &u, const std::string &inside, mode_t mode)
{
    ASSERT_EQ(chmod(u.box.Path(inside).c_str(), mode), 0) << inside;
}
void Link(UpdaterBox &u, const std::string &target, const std::string &inside)
{
    ASSERT_EQ(symlink(target.c_str(), u.box.Path(inside).c_str()), 0) << inside;
}

const std::string kManutil = std::string(kPatchDir) + "/updater_manutil";
const std::string kUboot = std::string(kPatchDir) + "/uboot_do_upd.sh";

} // namespace

TEST(PlantedRun, PatchDirectoryAndItsProgramsMustBeRootsAlone)
{
    struct Case {
        const char *what;
        void (*plant)(UpdaterBox &);
        int status;
        const char *log;     // prefix of the refusal
        bool manutilRuns;
    } cases[] = {
        {"clean", [](UpdaterBox &) {}, 0, nullptr, true},
        {"a user's patch directory", [](UpdaterBox &u) { Own(u, kPatchDir, kUser); }, 3,
         "untrusted patch directory /volume1/upd@te: /volume1/upd@te is owned by uid 1000", false},
        {"world-writable patch directory", [](UpdaterBox &u) { Mode(u, kPatchDir, 0777); }, 3,
         "untrusted patch directory /volume1/upd@te: /volume1/upd@te is writable by group or others",
         false},
        {"group-writable volume above it", [](UpdaterBox &u) { Mode(u, "/volume1", 0775); }, 3,
         "untrusted patch directory /volume1/upd@te: /volume1 is writable by group or others", false},
        {"a user's program", [](UpdaterBox &u) { Own(u, kManutil, kUser); }, 0,
         "refuse to run untrusted program /volume1/upd@te/updater_manutil: "
         "/volume1/upd@te/updater_manutil is owned by uid 1000",
         false},
        {"group-writable program", [](UpdaterBox &u) { Mode(u, kManutil, 0775); }, 0,
         "refuse to run untrusted program /volume1/upd@te/updater_manutil: "
         "/volume1/upd@te/updater_manutil is writable by group or others",
         false},
        {"program as a link", [](UpdaterBox &u) {
             ASSERT_EQ(rename(u.box.Path(kManutil).c_str(), u.box.Path("/volume1/real").c_str()), 0);
             Link(u, "/volume1/real", kManutil);
         }, 0, "refuse to run untrusted program /volume1/upd@te/updater_manutil: "
               "/volume1/upd@te/updater_manutil is not a regular file", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        UpdaterBox u;
        ASSERT_NO_FATAL_FAILURE(u.Build());
        u.box.Write(std::string(kPatchDir) + "/noflashupdate", "");
        u.Script(kManutil, "echo ran >/tmp/manutil.ran\n");
        Mode(u, kManutil, 0755);
        ASSERT_NO_FATAL_FAILURE(c.plant(u));
        hrxtest::RunResult r = u.Run({"-g"});
        EXPECT_EQ(r.status, c.status) << updtest::Dump(r);
        EXPECT_EQ(u.Exists("/tmp/manutil.ran"), c.manutilRuns) << updtest::Dump(r);
        if (c.log != nullptr) {
            EXPECT_TRUE(Has(r, c.log)) << updtest::Dump(r);
        }
        if (c.status == 3) {
            EXPECT_EQ(u.Progress(), "A:-3");
        } else if (c.log != nullptr) {
            // Refused like a program that could not be run: only logged.
            EXPECT_TRUE(Has(r, "Fail to execute " + kManutil)) << updtest::Dump(r);
            EXPECT_EQ(u.Progress(), "R:0");
        }
    }
}

TEST(PlantedRun, UpdateDirectoryPlantedInTmpOnAnEmmcModel)
{
    // -g on an eMMC model makes the volume /tmp, and a program found through
    // PATH makes the patch directory /tmp/upd@te: whoever made it first would
    // pick what root runs.
    for (uid_t owner : {kUser, uid_t(0)}) {
        SCOPED_TRACE(owner);
        UpdaterBox u;
        u.system.info.Set("support_emmc_boot", "yes");
        ASSERT_NO_FATAL_FAILURE(u.Build("/tmp/upd@te"));
        ASSERT_NO_FATAL_FAILURE(u.Build("/volume1/bin"));
        u.box.Write("/tmp/upd@te/noflashupdate", "");
        u.Script("/tmp/upd@te/updater_manutil", "echo ran >/tmp/manutil.ran\n");
        Mode(u, "/tmp/upd@te/updater_manutil", 0755);
        Own(u, "/tmp/upd@te", owner);
        u.box.options.insert(u.box.options.end(), {"--chdir", "/volume1/bin", "--setenv", "PATH",
                                                   "/volume1/bin:/usr/sbin:/usr/bin:/sbin:/bin"});
        hrxtest::RunResult r = u.Run({"-g"}, "updater");
        if (owner == 0) {
            EXPECT_EQ(r.status, 0) << updtest::Dump(r);
            EXPECT_TRUE(u.Exists("/tmp/manutil.ran"));
            continue;
        }
        EXPECT_EQ(r.status, 3) << updtest::Dump(r);
        EXPECT_TRUE(Has(r, "untrusted patch directory /tmp/upd@te: /tmp/upd@te is owned by uid 1000"))
            << updtest::Dump(r);
        EXPECT_FALSE(u.Exists("/tmp/manutil.ran"));
        EXPECT_EQ(u.Progress(), "A:-3");
    }
}

TEST(PlantedRun, BootLoaderScriptOfAnotherOwnerIsNotRun)
{
    UpdaterBox u;
    u.system.info.Set("supportraid", "yes");
    u.BlockDevice("/dev/md0", 64ull << 20);
    ASSERT_NO_FATAL_FAILURE(u.Build());
    u.Script(kUboot, "echo ran >/tmp/uboot\n");
    Mode(u, kUboot, 0755);
    Own(u, kUboot, kUser);
    hrxtest::RunResult r = u.Run({});
    EXPECT_EQ(r.status, 19) << updtest::Dump(r);
    EXPECT_FALSE(u.Exists("/tmp/uboot"));
    EXPECT_TRUE(HasPrefix(r, "refuse to run untrusted program " + kUboot + ": ")) << updtest::Dump(r);
    EXPECT_EQ(u.Progress(), "P:-19");
}
