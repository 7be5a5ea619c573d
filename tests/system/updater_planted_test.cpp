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

namespace {

// What a local user can plant at a name before root comes.
enum class Plant { Link, HardLink, Fifo, Directory, UsersFile };
constexpr Plant kPlants[] = {Plant::Link, Plant::HardLink, Plant::Fifo, Plant::Directory,
                             Plant::UsersFile};
const char *Name(Plant p)
{
    switch (p) {
    case Plant::Link: return "link";
    case Plant::HardLink: return "hard link";
    case Plant::Fifo: return "FIFO";
    case Plant::Directory: return "directory";
    case Plant::UsersFile: return "a user's file";
    }
    return "?";
}

// A file and a directory that no run may change, on the file system of the
// plants (hard links cannot cross file systems).
const std::string kVictim = "/tmp/victim";
const std::string kVictimDir = "/tmp/victimdir";

void Victims(UpdaterBox &u, const std::string &dir = "/tmp")
{
    u.box.Write(dir + "/victim", "victim\n");
    u.box.Write(dir + "/victimdir/keep", "keep\n");
}
void ExpectVictims(UpdaterBox &u, const std::string &dir = "/tmp")
{
    EXPECT_EQ(u.box.Read(dir + "/victim"), "victim\n");
    EXPECT_EQ(u.box.Read(dir + "/victimdir/keep"), "keep\n");
    struct stat st;
    ASSERT_EQ(lstat(u.box.Path(dir + "/victim").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u) << "a hard link to the victim is left";
}

void PlantAt(UpdaterBox &u, Plant p, const std::string &inside, const std::string &dir = "/tmp")
{
    const std::string at = u.box.Path(inside);
    switch (p) {
    case Plant::Link:
        ASSERT_EQ(symlink((dir + "/victimdir").c_str(), at.c_str()), 0) << inside;
        break;
    case Plant::HardLink:
        ASSERT_EQ(link(u.box.Path(dir + "/victim").c_str(), at.c_str()), 0) << inside;
        break;
    case Plant::Fifo:
        ASSERT_EQ(mkfifo(at.c_str(), 0666), 0) << inside;
        break;
    case Plant::Directory:
        ASSERT_EQ(mkdir(at.c_str(), 0777), 0) << inside;
        ASSERT_EQ(symlink((dir + "/victimdir").c_str(), (at + "/in").c_str()), 0);
        break;
    case Plant::UsersFile:
        u.box.Write(inside, "theirs\n", 0666);
        Own(u, inside, kUser);
        break;
    }
}

// A file the UI reads: root's own, with one link.
void ExpectRootsOwn(UpdaterBox &u, const std::string &inside)
{
    struct stat st;
    ASSERT_EQ(lstat(u.box.Path(inside).c_str(), &st), 0) << inside;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << inside;
    EXPECT_EQ(st.st_uid, 0u) << inside;
    EXPECT_EQ(st.st_nlink, 1u) << inside;
}

} // namespace

TEST(PlantedRun, FixedNamesInTmpAreNeitherFollowedNorTrusted)
{
    // Every fixed name in /tmp at once, planted before a whole update. A
    // planted dual-head marker would make the failed migration backup of
    // this appliance (its system partition has no file system) fatal.
    const char *const names[] = {"/tmp/update.progress", "/tmp/.dualhead", "/tmp/cksum.tmp",
                                 "/tmp/checksum.vorn.tmp", "/tmp/checksum.vorn.recover"};
    for (Plant p : kPlants) {
        SCOPED_TRACE(Name(p));
        UpdaterBox u;
        u.system.info.Set("supportraid", "yes");
        u.BlockDevice("/dev/md0", 64ull << 20);
        ASSERT_NO_FATAL_FAILURE(u.Build());
        u.box.timeoutSeconds = kRunBound;
        Victims(u);
        for (const char *name : names) {
            ASSERT_NO_FATAL_FAILURE(PlantAt(u, p, name));
        }
        hrxtest::RunResult r = u.Run({});
        EXPECT_EQ(r.status, 0) << updtest::Dump(r);
        EXPECT_EQ(u.Progress(), "R:0");
        ExpectRootsOwn(u, "/tmp/update.progress");
        ExpectRootsOwn(u, "/tmp/.not.dualhead");
        // What the run does not use is left alone (a planted marker is not
        // trusted, the scratch files have names of their own).
        for (const char *name : {"/tmp/.dualhead", "/tmp/cksum.tmp", "/tmp/checksum.vorn.tmp",
                                 "/tmp/checksum.vorn.recover"}) {
            hrxtest::RemoveAll(u.box.Path(name));
        }
        ExpectVictims(u);
    }
}

TEST(PlantedRun, ChecksumListEntriesStayInTheirDirectory)
{
    // -a on a recover patch whose list names files outside it: they are not
    // checked (the run fails), however well they match.
    const std::string dir = "/tmp/root/.vorn/patch";
    struct Case {
        const char *what;
        std::string name;
        int status;
    } cases[] = {
        {"its own file", "VERSION", 0},
        {"climbing out", "../../../../etc.defaults/VERSION", 255},
        {"absolute", "/etc.defaults/VERSION", 255},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        UpdaterBox u;
        ASSERT_NO_FATAL_FAILURE(u.Build());
        const std::string text = u.box.Read("/etc.defaults/VERSION");
        u.box.Write(dir + "/VERSION", text);
        // The line as the list format writes it, with the case's name.
        std::string err;
        ASSERT_TRUE(simpkg::WriteChecksumList(u.box.Path(dir), {"VERSION"}, &err)) << err;
        std::string list = u.box.Read(dir + "/checksum.vorn");
        const size_t at = list.find(" VERSION ");
        ASSERT_NE(at, std::string::npos) << list;
        list.replace(at + 1, 7, c.name);
        u.box.Write(dir + "/checksum.vorn", list);
        if (c.status != 0) {
            // Only the file outside matches the line.
            ASSERT_EQ(unlink(u.box.Path(dir + "/VERSION").c_str()), 0);
        }
        // A planted scratch file changes nothing either.
        ASSERT_EQ(mkdir(u.box.Path("/tmp/cksum.tmp").c_str(), 0777), 0);
        hrxtest::RunResult r = u.Run({"-a", "/tmp/root"});
        EXPECT_EQ(r.status, c.status) << updtest::Dump(r);
    }
}

TEST(PlantedRun, StagedNamesOnTheVolumeAreMadeAfresh)
{
    // A share user plants at the names the staging makes on the volume.
    for (bool extract : {true, false}) {
        for (Plant p : kPlants) {
            SCOPED_TRACE(std::string(Name(p)) + (extract ? ", extracted" : ", moved"));
            UpdaterBox u;
            u.system.info.Set("supportraid", "yes");
            u.BlockDevice("/dev/md0", 64ull << 20);
            ASSERT_NO_FATAL_FAILURE(u.Build());
            u.box.timeoutSeconds = kRunBound;
            u.box.Write(std::string(kPatchDir) + "/indexdb.txz", "index");
            Victims(u, "/volume1");
            for (const char *name : {"/volume1/VornUpgrade.tar", "/volume1/VornUpgrade.tar.gz",
                                     "/volume1/VornUpgradeIndexdb.txz"}) {
                ASSERT_NO_FATAL_FAILURE(PlantAt(u, p, name, "/volume1"));
            }
            hrxtest::RunResult r = u.Run(extract ? std::vector<std::string>{"-x"}
                                                 : std::vector<std::string>{});
            EXPECT_EQ(r.status, 0) << updtest::Dump(r);
            EXPECT_EQ(u.Progress(), "R:0");
            ExpectVictims(u, "/volume1");
            EXPECT_EQ(u.box.Read("/volume1/victimdir/in"), "") << "moved into a planted directory";
            EXPECT_FALSE(u.Exists("/volume1/victimdir/VornUpgradeIndexdb.txz"));
            EXPECT_EQ(u.box.Read("/volume1/VornUpgradeIndexdb.txz"), "index");
            // The archive's staged form, whichever the room on the volume chose.
            ExpectRootsOwn(u, u.Exists("/volume1/VornUpgrade.tar") ? "/volume1/VornUpgrade.tar"
                                                                   : "/volume1/VornUpgrade.tar.gz");
        }
    }
}

TEST(PlantedRun, PackageImagesAreOnlyRegularFiles)
{
    // A package whose boot loader image is a FIFO (the comparison would copy
    // it for ever) or whose kernel is a link to a file of the system (which
    // would be written into the flash): neither is taken as an image, and
    // the run cannot be planned with them (19).
    struct Case {
        const char *what;
        const char *image;
        void (*plant)(UpdaterBox &, const std::string &);
        const char *is;
    } cases[] = {
        {"a FIFO as the boot loader", "RedBoot.msys",
         [](UpdaterBox &u, const std::string &at) { ASSERT_EQ(mkfifo(u.box.Path(at).c_str(), 0644), 0); },
         "a FIFO"},
        {"a link to the system's model record", "zImage",
         [](UpdaterBox &u, const std::string &at) { Link(u, "/etc.defaults/vorninfo.conf", at); },
         "a link leading out of the patch directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        UpdaterBox u;
        u.system.info.Set("supportraid", "yes");
        u.BlockDevice("/dev/md0", 64ull << 20);
        ASSERT_NO_FATAL_FAILURE(u.Build());
        u.box.timeoutSeconds = kRunBound;
        const std::string at = std::string(kPatchDir) + "/" + c.image;
        ASSERT_NO_FATAL_FAILURE(c.plant(u, at));
        hrxtest::RunResult r = u.Run({});
        EXPECT_NE(r.status, 137) << "the run hung" << updtest::Dump(r);
        EXPECT_EQ(r.status, 19) << updtest::Dump(r);
        EXPECT_GE(updtest::IndexOfContaining(r, std::string("file [") + c.image +
                                                    "] in the patch package is " + c.is +
                                                    ", not an image"),
                  0)
            << updtest::Dump(r);
        EXPECT_LT(updtest::IndexOfContaining(r, std::string("Finish updating [") + c.image), 0)
            << updtest::Dump(r);
    }
}
