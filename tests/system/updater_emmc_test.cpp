// The eMMC boot partition's update on conditions an appliance has every
// day: the caller's umask, a local user's entry at the mount point's name in
// /tmp, the partition left mounted by a killed run, a backup directory an
// earlier run left, and the backup's complete marker across the run.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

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
// umask does not make them refused a moment later, nor open the backup's
// directory to anyone but root.
TEST(UpdaterEmmc, AnUpdateUnderAnyUmaskCompletes)
{
    for (mode_t mask : {002, 022, 000}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        EmmcAppliance a;
        ASSERT_NO_FATAL_FAILURE(a.Build());
        hrxtest::RunResult r;
        {
            hrxtest::ScopedUmask loose(mask);
            r = a.u.Run({});
        }
        EXPECT_EQ(r.status, 0) << updtest::Dump(r);
        EXPECT_EQ(a.u.Progress(), "R:0");
        EXPECT_EQ(emmctest::Looks(a.BootFiles(), a), "new");
        EXPECT_EQ(ModeOf(a.u.box.Path(kBootBackup)), S_IFDIR | 0700);
        EXPECT_EQ(ModeOf(a.u.box.Path("/tmp/bootmnt")), S_IFDIR | 0755);
    }
}

// What a local user left at "/tmp/bootmnt" is moved aside whole (root may:
// /tmp is sticky) and the mount point made afresh; nothing of the user's is
// removed or followed. Root's own directory is used, its mode tightened.
TEST(UpdaterEmmc, ALocalUsersEntryAtTheMountPointDoesNotStopTheUpdate)
{
    struct Case {
        const char *what;
        std::function<void(EmmcAppliance &)> plant;
        bool foreign = true; // moved aside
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
         },
         false},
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
        int aside = 0;
        for (const auto &e : std::filesystem::directory_iterator(a.u.box.Path("/tmp"))) {
            aside += e.path().filename().string().starts_with("bootmnt.aside.") &&
                     std::filesystem::exists(std::filesystem::symlink_status(e.path() / "bootmnt"));
        }
        EXPECT_EQ(aside, c.foreign ? 1 : 0);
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

// A killed run can leave the boot partition mounted on "/tmp/bootmnt", and
// a vfat partition mounted under umask 002 has a top directory of 0775: the
// partition is used as it is, nothing on it is taken away, and the run
// completes. The rollback mounts the partition again after the stage has
// unmounted it: with a second mount left under the first, it finds the
// partition still mounted and puts the old files back there.
TEST(UpdaterEmmc, ABootPartitionLeftMountedIsUsedAsItIs)
{
    struct Case {
        const char *what;
        int mounts;
        bool failFlash;
        int status;
        const char *progress;
        const char *boot;
        int alreadyMounted; // "already mounted" lines: the stage's, the rollback's
    } cases[] = {
        {"a complete update", 1, false, 0, "R:0", "new", 1},
        {"a flash write that fails: the rollback finds it mounted", 2, true, 20, "P:-20", "old", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EmmcAppliance a;
        ASSERT_NO_FATAL_FAILURE(a.Build());
        if (c.failFlash) {
            ASSERT_NO_FATAL_FAILURE(a.Conf("fail write mtd2 1 EIO 3\n"));
        }
        hrxtest::RunResult r = a.RunWithBootMounted(c.mounts, 0775);
        EXPECT_EQ(r.status, c.status) << updtest::Dump(r);
        EXPECT_EQ(a.u.Progress(), c.progress);
        EXPECT_EQ(emmctest::Looks(a.BootFiles(), a), c.boot);
        const std::vector<std::string> messages = updtest::Messages(r);
        EXPECT_EQ(std::count(messages.begin(), messages.end(),
                             "root [/dev/sda4] is already mounted on [/tmp/bootmnt]"),
                  c.alreadyMounted)
            << updtest::Dump(r);
        EXPECT_EQ(a.u.box.Read(std::string(kBootBackup) + "/zImage"), a.oldBoot["zImage"]);
    }
}

// An earlier run under umask 002 left vornb@ckup group-writable: it is
// root's own, kept with what it holds (never emptied), its mode tightened,
// and this run's backup made in it.
TEST(UpdaterEmmc, ABackupDirectoryOfRootsLeftOpenIsKeptWithItsContents)
{
    EmmcAppliance a;
    ASSERT_NO_FATAL_FAILURE(a.Build());
    const std::string dir = a.u.box.Path(kBootBackup);
    a.u.box.Write(std::string(kBootBackup) + "/rd.bin.2019", "an earlier copy\n");
    ASSERT_EQ(chmod(dir.c_str(), 0775), 0);
    struct stat before;
    ASSERT_EQ(lstat(dir.c_str(), &before), 0);
    hrxtest::RunResult r = a.u.Run({});
    EXPECT_EQ(r.status, 0) << updtest::Dump(r);
    EXPECT_EQ(emmctest::Looks(a.BootFiles(), a), "new");
    struct stat after;
    ASSERT_EQ(lstat(dir.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the same directory, not one made afresh";
    EXPECT_EQ(after.st_mode, S_IFDIR | 0700u);
    EXPECT_EQ(a.u.box.Read(std::string(kBootBackup) + "/rd.bin.2019"), "an earlier copy\n");
    EXPECT_EQ(a.u.box.Read(std::string(kBootBackup) + "/zImage"), a.oldBoot["zImage"]);
}

namespace {

// The entries of the volume's top that the move aside made beside the
// backup's name.
std::vector<std::string> BackupAsides(const EmmcAppliance &a)
{
    std::vector<std::string> found;
    for (const auto &e : std::filesystem::directory_iterator(a.u.box.Path("/volume1"))) {
        if (e.path().filename().string().starts_with("vornb@ckup.aside.")) {
            found.push_back(e.path().string());
        }
    }
    return found;
}

// Each flash partition of the package's images holds the package's image.
void ExpectThePackagesImagesInTheFlash(const EmmcAppliance &a)
{
    const emmctest::Bytes flash = a.Flash();
    const simflash::FlashConfig config = simflash::DefaultFlash();
    for (size_t i = 0; i < emmctest::kImages.size(); ++i) {
        const emmctest::Bytes image =
            updtest::SeededImage(emmctest::kImages[i].file, emmctest::kImages[i].length);
        const auto at = flash.begin() + config.parts[i].offset;
        EXPECT_TRUE(std::equal(image.begin(), image.end(), at))
            << emmctest::kImages[i].file << " in the flash is not the package's";
    }
}

} // namespace

// What stands at "vornb@ckup" is the store only when it is recognisably
// root's own backup: root's, holding only root's entries, and not a
// directory the run holds. A group share of root's holding a user's files,
// renamed there before the run, and the package itself, renamed there once
// the run holds it (as the store is about to be made), are moved aside whole,
// their modes and contents unchanged, and the store is made afresh; the run
// writes the package's images as it checked them.
TEST(UpdaterEmmc, OnlyRootsOwnBackupIsTakenForTheStore)
{
    constexpr uid_t kShareUser = 1001;
    struct Case {
        const char *what;
        bool package; // the package renamed in during the run; else a share before it
    } cases[] = {{"a group share renamed there before the run", false},
                 {"the package renamed there during the run", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EmmcAppliance a;
        ASSERT_NO_FATAL_FAILURE(a.Build());
        a.u.box.timeoutSeconds = 240;
        // What is expected to be moved aside, file by file.
        std::map<std::string, std::string> files;
        mode_t mode = 0;
        if (c.package) {
            a.u.Script("/run/swap.sh",
                       "[ -e /tmp/swapped ] && exit 0\n"
                       "[ \"$1 $2\" = \"mkdir /volume1/vornb@ckup\" ] || exit 0\n"
                       "mv /volume1/upd@te /volume1/vornb@ckup && : >/tmp/swapped\n");
            ASSERT_NO_FATAL_FAILURE(a.Conf("watch /volume1/vornb@ckup\nhook-file /run/swap.sh\n"));
            for (const emmctest::Image &i : emmctest::kImages) {
                files[i.file] = a.u.box.Read(std::string(updtest::kPatchDir) + "/" + i.file);
            }
            files["checksum.vorn"] =
                a.u.box.Read(std::string(updtest::kPatchDir) + "/checksum.vorn");
            mode = 0755;
        } else {
            files = {{"zImage", "the user's own zImage\n"},
                     {"checksum.vorn", "the user's own list\n"}};
            for (const auto &[name, data] : files) {
                a.u.box.Write(std::string(kBootBackup) + "/" + name, data, 0660);
                ASSERT_EQ(lchown(a.u.box.Path(std::string(kBootBackup) + "/" + name).c_str(),
                                 kShareUser, kShareUser),
                          0);
            }
            ASSERT_EQ(lchown(a.u.box.Path(kBootBackup).c_str(), 0, kShareUser), 0);
            mode = 0770;
            ASSERT_EQ(chmod(a.u.box.Path(kBootBackup).c_str(), mode), 0);
        }
        hrxtest::RunResult r = a.u.Run({});
        if (c.package) {
            ASSERT_TRUE(a.u.Exists("/tmp/swapped")) << updtest::Dump(r);
        }
        EXPECT_EQ(r.status, 0) << updtest::Dump(r);
        EXPECT_EQ(a.u.Progress(), "R:0");
        EXPECT_EQ(emmctest::Looks(a.BootFiles(), a), "new") << updtest::Dump(r);
        ExpectThePackagesImagesInTheFlash(a);
        // The store made afresh holds the old boot files.
        EXPECT_EQ(ModeOf(a.u.box.Path(kBootBackup)), S_IFDIR | 0700);
        EXPECT_EQ(a.u.box.Read(std::string(kBootBackup) + "/zImage"), a.oldBoot["zImage"]);
        // What stood there is aside, whole and unchanged.
        const std::vector<std::string> asides = BackupAsides(a);
        EXPECT_EQ(asides.size(), 1u) << updtest::Dump(r);
        if (asides.size() != 1) {
            continue;
        }
        const std::string moved = asides.front() + "/vornb@ckup";
        EXPECT_EQ(ModeOf(moved), S_IFDIR | mode) << "its mode was changed";
        for (const auto &[name, data] : files) {
            EXPECT_EQ(hrxtest::ReadFile(moved + "/" + name), data) << name << " was changed";
        }
        EXPECT_TRUE(updtest::Has(r, "[/volume1/vornb@ckup] is not root's own: moved aside into "
                                    "[" +
                                        asides.front().substr(a.u.box.Tree().size()) + "]"))
            << updtest::Dump(r);
    }
}
