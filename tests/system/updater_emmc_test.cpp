// The eMMC boot partition's update on conditions an appliance has every
// day: the caller's umask, a local user's entry at the mount point's name in
// /tmp, and the backup's complete marker across the run.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "emmc_appliance.h"

using emmctest::EmmcAppliance;
using emmctest::kBootBackup;

namespace {

mode_t ModeOf(const std::string &path)
{
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

} // namespace

// The directories the updater makes have their own modes: the caller's
// umask does not make them refused a moment later.
TEST(UpdaterEmmc, AnUpdateUnderUmask002Completes)
{
    EmmcAppliance a;
    ASSERT_NO_FATAL_FAILURE(a.Build());
    hrxtest::RunResult r;
    {
        hrxtest::ScopedUmask loose(002);
        r = a.u.Run({});
    }
    EXPECT_EQ(r.status, 0) << updtest::Dump(r);
    EXPECT_EQ(a.u.Progress(), "R:0");
    EXPECT_EQ(emmctest::Looks(a.BootFiles(), a), "new");
    EXPECT_EQ(ModeOf(a.u.box.Path(kBootBackup)), S_IFDIR | 0755);
    EXPECT_EQ(ModeOf(a.u.box.Path("/tmp/bootmnt")), S_IFDIR | 0755);
}

// What a local user left at "/tmp/bootmnt" is taken away (root may: /tmp is
// sticky) and the mount point made afresh; nothing of the user's outside it
// is touched.
TEST(UpdaterEmmc, ALocalUsersEntryAtTheMountPointDoesNotStopTheUpdate)
{
    struct Case {
        const char *what;
        std::function<void(EmmcAppliance &)> plant;
    } cases[] = {
        {"an empty directory",
         [](EmmcAppliance &a) {
             const std::string d = a.u.box.Path("/tmp/bootmnt");
             ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
             ASSERT_EQ(chown(d.c_str(), 1000, 1000), 0);
         }},
        {"a directory holding a file",
         [](EmmcAppliance &a) {
             a.u.box.Write("/tmp/bootmnt/zImage", "a user's file\n");
             ASSERT_EQ(chown(a.u.box.Path("/tmp/bootmnt/zImage").c_str(), 1000, 1000), 0);
             ASSERT_EQ(chown(a.u.box.Path("/tmp/bootmnt").c_str(), 1000, 1000), 0);
         }},
        {"root's directory made under umask 002",
         [](EmmcAppliance &a) {
             const std::string d = a.u.box.Path("/tmp/bootmnt");
             ASSERT_EQ(mkdir(d.c_str(), 0775), 0);
             ASSERT_EQ(chmod(d.c_str(), 0775), 0);
         }},
        {"a link to a user's directory",
         [](EmmcAppliance &a) {
             a.u.box.Write("/tmp/mine/keep", "kept\n");
             ASSERT_EQ(chown(a.u.box.Path("/tmp/mine").c_str(), 1000, 1000), 0);
             ASSERT_EQ(symlink("/tmp/mine", a.u.box.Path("/tmp/bootmnt").c_str()), 0);
         }},
        {"a file", [](EmmcAppliance &a) { a.u.box.Write("/tmp/bootmnt", "a user's file\n"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EmmcAppliance a;
        ASSERT_NO_FATAL_FAILURE(a.Build());
        ASSERT_NO_FATAL_FAILURE(c.plant(a));
        hrxtest::RunResult r = a.u.Run({});
        EXPECT_EQ(r.status, 0) << updtest::Dump(r);
        EXPECT_EQ(emmctest::Looks(a.BootFiles(), a), "new");
        EXPECT_EQ(ModeOf(a.u.box.Path("/tmp/bootmnt")), S_IFDIR | 0755);
        if (a.u.Exists("/tmp/mine")) {
            EXPECT_EQ(a.u.box.Read("/tmp/mine/keep"), "kept\n");
        }
    }
}

// The backup's complete marker lasts as long as the update may still need
// the copies for a later run: it is gone after a complete update and after
// a failed one whose restore succeeded. The copies themselves stay.
TEST(UpdaterEmmc, TheBackupIsMarkedCompleteOnlyWhileTheUpdateIsUnderWay)
{
    struct Case {
        const char *what;
        bool failFlash;
        int status;
        const char *boot;
    } cases[] = {
        {"a complete update", false, 0, "new"},
        {"a flash write that fails", true, 20, "old"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EmmcAppliance a;
        ASSERT_NO_FATAL_FAILURE(a.Build());
        if (c.failFlash) {
            ASSERT_NO_FATAL_FAILURE(a.Conf("fail write mtd2 1 EIO 3\n"));
        }
        hrxtest::RunResult r = a.u.Run({});
        EXPECT_EQ(r.status, c.status) << updtest::Dump(r);
        EXPECT_EQ(emmctest::Looks(a.BootFiles(), a), c.boot);
        EXPECT_FALSE(a.u.Exists(std::string(kBootBackup) + "/complete"));
        EXPECT_EQ(a.u.box.Read(std::string(kBootBackup) + "/zImage"), a.oldBoot["zImage"]);
    }
}
