// A root updater among files that others can plant: local users in /tmp,
// share users on the volume, and whoever made the package. Each table plants
// what an attacker would (a link, a hard link, a FIFO, a directory, a file of
// another owner) and shows that the run neither follows it nor hangs on it,
// changes nothing outside, and fails or goes on as it should.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "updater_box.h"

using updtest::Has;
using updtest::HasPrefix;
using updtest::kPatchDir;
using updtest::UpdaterBox;

namespace {

constexpr uid_t kUser = 1000;
// A group other than root's that may write a shared volume.
constexpr gid_t kAdminGroup = 101;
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
void Move(UpdaterBox &u, const std::string &from, const std::string &to)
{
    ASSERT_EQ(rename(u.box.Path(from).c_str(), u.box.Path(to).c_str()), 0) << from;
}

// A box for a whole update: a RAID appliance with its md device, every run
// bounded.
void BuildWholeUpdate(UpdaterBox &u)
{
    u.system.info.Set("supportraid", "yes");
    u.BlockDevice("/dev/md0", 64ull << 20);
    ASSERT_NO_FATAL_FAILURE(u.Build());
    u.box.timeoutSeconds = kRunBound;
}

const std::string kManutil = std::string(kPatchDir) + "/updater_manutil";
const std::string kUboot = std::string(kPatchDir) + "/uboot_do_upd.sh";

} // namespace

TEST(PlantedRun, TheProgramsOwnDirectoryIsTrustedAsTheProgramIs)
{
    // Started by its path, the updater lies in the patch directory: whoever
    // can write there chose what root runs already, so neither the
    // directory nor the volume above it refuses the run, and a program of
    // the package runs as the package ships it: a file of root's or of the
    // directory's owner (tar keeps the builder's uid on both), a link to one
    // wherever it leads. A file of a third user, one that others may write,
    // or no regular file at all is refused and only logged, as a program
    // that failed.
    struct Case {
        const char *what;
        void (*plant)(UpdaterBox &);
        const char *refusal; // the reason logged; null when the program runs
    } cases[] = {
        // Ordinary rows.
        {"clean", [](UpdaterBox &) {}, nullptr},
        {"group-writable volume above it", [](UpdaterBox &u) { Mode(u, "/volume1", 0775); },
         nullptr},
        {"a user's patch directory", [](UpdaterBox &u) { Own(u, kPatchDir, kUser); }, nullptr},
        {"a package tar unpacked with its builder's uid",
         [](UpdaterBox &u) {
             Own(u, kPatchDir, kUser);
             Own(u, kManutil, kUser);
         },
         nullptr},
        {"group-writable patch directory", [](UpdaterBox &u) { Mode(u, kPatchDir, 0775); },
         nullptr},
        {"group-writable program", [](UpdaterBox &u) { Mode(u, kManutil, 0775); }, nullptr},
        {"program as a link out of the package",
         [](UpdaterBox &u) {
             Move(u, kManutil, "/volume1/real");
             Link(u, "/volume1/real", kManutil);
         },
         nullptr},
        // Hostile rows.
        {"a third user's program", [](UpdaterBox &u) { Own(u, kManutil, kUser); },
         "updater_manutil is owned by uid 1000"},
        {"a program anyone may write", [](UpdaterBox &u) { Mode(u, kManutil, 0777); },
         "updater_manutil is writable by others"},
        {"program as a link out of the package to a third user's file",
         [](UpdaterBox &u) {
             Move(u, kManutil, "/volume1/real");
             Own(u, "/volume1/real", kUser);
             Link(u, "/volume1/real", kManutil);
         },
         "updater_manutil is owned by uid 1000"},
        {"program as a FIFO",
         [](UpdaterBox &u) {
             ASSERT_EQ(unlink(u.box.Path(kManutil).c_str()), 0);
             ASSERT_EQ(mkfifo(u.box.Path(kManutil).c_str(), 0755), 0);
         },
         "updater_manutil is not a regular file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        UpdaterBox u;
        ASSERT_NO_FATAL_FAILURE(u.Build());
        u.box.timeoutSeconds = kRunBound;
        u.box.Write(std::string(kPatchDir) + "/noflashupdate", "");
        u.Script(kManutil, "echo ran >/tmp/manutil.ran\n");
        Mode(u, kManutil, 0755);
        ASSERT_NO_FATAL_FAILURE(c.plant(u));
        hrxtest::RunResult r = u.Run({"-g"});
        EXPECT_EQ(r.status, 0) << updtest::Dump(r);
        EXPECT_EQ(u.Progress(), "R:0");
        EXPECT_FALSE(HasPrefix(r, "untrusted patch directory")) << updtest::Dump(r);
        EXPECT_EQ(u.Exists("/tmp/manutil.ran"), c.refusal == nullptr) << updtest::Dump(r);
        if (c.refusal != nullptr) {
            EXPECT_TRUE(Has(r, "refuse to run untrusted program " + kManutil + ": " + c.refusal))
                << updtest::Dump(r);
        } else {
            EXPECT_FALSE(HasPrefix(r, "refuse to run untrusted program")) << updtest::Dump(r);
        }
        EXPECT_EQ(Has(r, "Fail to execute " + kManutil), c.refusal != nullptr) << updtest::Dump(r);
    }
}

TEST(PlantedRun, UpdateDirectoryFoundThroughTheVolumeIsWalked)
{
    // The program found through PATH: the patch directory "<volume>/upd@te"
    // is not where the program lies, so it and every directory above it are
    // walked: refused only where someone other than root could replace what
    // it holds, and a link followed only when it is root's. On an eMMC model
    // -g makes the volume /tmp, where a local user's directory or link at
    // /tmp/upd@te (to a package of root's: an old one) would pick what runs
    // as the group update. From a walked directory only a program of root's
    // runs (or root's link inside the package to one); another is refused
    // and the update goes on as after a failed program.
    struct Case {
        const char *what;
        bool emmc; // -g stages on /tmp; else -g -v /volume1
        void (*plant)(UpdaterBox &);
        int status;
        const char *log;     // the refusal of the patch directory
        const char *program; // the refusal of the preparation program
        std::string argv0 = "updater";
    } cases[] = {
        // Ordinary rows.
        {"root's update directory in /tmp", true, [](UpdaterBox &) {}, 0, nullptr, nullptr},
        {"a group-writable volume above it", false,
         [](UpdaterBox &u) { Mode(u, "/volume1", 0775); }, 0, nullptr, nullptr},
        {"a volume an admin group may write", false,
         [](UpdaterBox &u) {
             ASSERT_EQ(lchown(u.box.Path("/volume1").c_str(), 0, kAdminGroup), 0);
             Mode(u, "/volume1", 0775);
         },
         0, nullptr, nullptr},
        {"an update directory root made under umask 002", false,
         [](UpdaterBox &u) {
             const std::string dir = "/volume1/upd@te";
             Mode(u, dir, 0775);
             Mode(u, dir + "/updater", 0775);
             Mode(u, dir + "/updater_manutil", 0775);
             Mode(u, dir + "/VERSION", 0664);
         },
         0, nullptr, nullptr},
        {"the update directory a link of root's to a package on the volume", false,
         [](UpdaterBox &u) {
             Move(u, "/volume1/upd@te", "/volume1/hrx-8100");
             Link(u, "hrx-8100", "/volume1/upd@te");
         },
         0, nullptr, nullptr},
        {"the program a link of root's inside the package", true,
         [](UpdaterBox &u) {
             ASSERT_EQ(mkdir(u.box.Path("/tmp/upd@te/scripts").c_str(), 0755), 0);
             Move(u, "/tmp/upd@te/updater_manutil", "/tmp/upd@te/scripts/manutil-1.2");
             Link(u, "scripts/manutil-1.2", "/tmp/upd@te/updater_manutil");
         },
         0, nullptr, nullptr},
        // Started by its full path, through a link to the package's own
        // bin/updater: the program's directory is bin, so the patch
        // directory is walked.
        {"the updater a link to the package's own bin/updater", false,
         [](UpdaterBox &u) {
             ASSERT_EQ(mkdir(u.box.Path("/volume1/upd@te/bin").c_str(), 0755), 0);
             Move(u, "/volume1/upd@te/updater", "/volume1/upd@te/bin/updater");
             Link(u, "bin/updater", "/volume1/upd@te/updater");
             Mode(u, "/volume1", 0775);
         },
         0, nullptr, nullptr, "/volume1/upd@te/updater"},
        // Hostile rows.
        {"a user's update directory in /tmp", true,
         [](UpdaterBox &u) { Own(u, "/tmp/upd@te", kUser); }, 3,
         "untrusted patch directory /tmp/upd@te: /tmp/upd@te is owned by uid 1000", nullptr},
        {"a user's link in /tmp to a package of root's", true,
         [](UpdaterBox &u) {
             Move(u, "/tmp/upd@te", "/volume1/old");
             Link(u, "/volume1/old", "/tmp/upd@te");
             Own(u, "/tmp/upd@te", kUser);
         },
         3, "untrusted patch directory /tmp/upd@te: /tmp/upd@te is a symbolic link", nullptr},
        {"a volume anyone may write above it", false,
         [](UpdaterBox &u) { Mode(u, "/volume1", 0777); }, 3,
         "untrusted patch directory /volume1/upd@te: /volume1 is writable by others", nullptr},
        {"a user's program in root's update directory in /tmp", true,
         [](UpdaterBox &u) { Own(u, "/tmp/upd@te/updater_manutil", kUser); }, 0, nullptr,
         "updater_manutil is owned by uid 1000"},
        {"the program a link out of the package", true,
         [](UpdaterBox &u) {
             Move(u, "/tmp/upd@te/updater_manutil", "/volume1/manutil");
             Link(u, "/volume1/manutil", "/tmp/upd@te/updater_manutil");
         },
         0, nullptr, "updater_manutil leads out of the package"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        UpdaterBox u;
        const std::string volume = c.emmc ? "/tmp" : "/volume1";
        const std::string package = volume + "/upd@te";
        if (c.emmc) {
            u.system.info.Set("support_emmc_boot", "yes");
        }
        ASSERT_NO_FATAL_FAILURE(u.Build(package));
        ASSERT_NO_FATAL_FAILURE(u.Build("/volume1/bin"));
        u.box.timeoutSeconds = kRunBound;
        // The eMMC model's boot partition is not at stake here; elsewhere
        // the flash stage runs, which enters the patch directory again.
        if (c.emmc) {
            u.box.Write(package + "/noflashupdate", "");
        }
        u.Script(package + "/updater_manutil", "echo ran >/tmp/manutil.ran\n");
        ASSERT_NO_FATAL_FAILURE(c.plant(u));
        u.box.options.insert(u.box.options.end(), {"--chdir", "/volume1/bin", "--setenv", "PATH",
                                                   "/volume1/bin:/usr/sbin:/usr/bin:/sbin:/bin"});
        hrxtest::RunResult r = u.Run(c.emmc ? std::vector<std::string>{"-g"}
                                            : std::vector<std::string>{"-g", "-v", volume},
                                     c.argv0);
        EXPECT_EQ(r.status, c.status) << updtest::Dump(r);
        EXPECT_EQ(u.Exists("/tmp/manutil.ran"), c.status == 0 && c.program == nullptr)
            << updtest::Dump(r);
        if (c.log != nullptr) {
            EXPECT_TRUE(Has(r, c.log)) << updtest::Dump(r);
            EXPECT_EQ(u.Progress(), "A:-3");
            continue;
        }
        EXPECT_FALSE(HasPrefix(r, "untrusted patch directory")) << updtest::Dump(r);
        EXPECT_EQ(u.Progress(), "R:0");
        if (c.program != nullptr) {
            EXPECT_TRUE(Has(r, "refuse to run untrusted program " + package +
                                   "/updater_manutil: " + c.program))
                << updtest::Dump(r);
            EXPECT_TRUE(Has(r, "Fail to execute " + package + "/updater_manutil"))
                << updtest::Dump(r);
        } else {
            EXPECT_FALSE(HasPrefix(r, "refuse to run untrusted program")) << updtest::Dump(r);
        }
    }
}

TEST(PlantedRun, AProgramPathNamingAnotherDirectoryIsWalked)
{
    // argv[0] says "/tmp/upd@te/updater", but the program runs from
    // /volume1/bin: the patch directory it names is not the program's own
    // (by device and inode), so it is walked like the fallback, and a local
    // user's directory there is refused.
    for (uid_t owner : {uid_t(0), kUser}) {
        SCOPED_TRACE(owner);
        UpdaterBox u;
        ASSERT_NO_FATAL_FAILURE(u.Build("/tmp/upd@te"));
        ASSERT_NO_FATAL_FAILURE(u.Build("/volume1/bin"));
        u.box.timeoutSeconds = kRunBound;
        u.box.Write("/tmp/upd@te/noflashupdate", "");
        u.Script("/tmp/upd@te/updater_manutil", "echo ran >/tmp/manutil.ran\n");
        Own(u, "/tmp/upd@te", owner);
        const std::string emulator = hrxtest::TargetEmulator();
        const std::string program = "/volume1/bin/updater";
        const std::string named = "/tmp/upd@te/updater";
        hrxtest::RunResult r =
            emulator.empty() ? u.box.RunHost({"/bin/bash", "-c",
                                              "exec -a " + named + " " + program + " -g -v /tmp"})
                             : u.box.RunHost({emulator, "-0", named, program, "-g", "-v", "/tmp"});
        if (owner == 0) {
            EXPECT_EQ(r.status, 0) << updtest::Dump(r);
            EXPECT_TRUE(u.Exists("/tmp/manutil.ran"));
            EXPECT_EQ(u.Progress(), "R:0");
            continue;
        }
        EXPECT_EQ(r.status, 3) << updtest::Dump(r);
        EXPECT_TRUE(
            Has(r, "untrusted patch directory /tmp/upd@te: /tmp/upd@te is owned by uid 1000"))
            << updtest::Dump(r);
        EXPECT_FALSE(u.Exists("/tmp/manutil.ran"));
        EXPECT_EQ(u.Progress(), "A:-3");
    }
}

TEST(PlantedRun, BootLoaderScriptRunsAsThePackageShipsIt)
{
    // From the program's own directory the script is trusted as a program of
    // the package: root's or the directory owner's, a link followed wherever
    // it leads (a package may ship it as a link to a script outside). A
    // third user's script, one that others may write, or a link to one is
    // not run, and the run fails as when the shell cannot be started.
    struct Case {
        const char *what;
        void (*plant)(UpdaterBox &);
        const char *refusal; // null when the script runs
    } cases[] = {
        // Ordinary rows.
        {"a package tar unpacked with its builder's uid",
         [](UpdaterBox &u) {
             Own(u, kPatchDir, kUser);
             Own(u, kUboot, kUser);
         },
         nullptr},
        {"a link to root's script outside the package",
         [](UpdaterBox &u) {
             Move(u, kUboot, "/volume1/script");
             Link(u, "/volume1/script", kUboot);
         },
         nullptr},
        // Hostile rows.
        {"a third user's script", [](UpdaterBox &u) { Own(u, kUboot, kUser); },
         "uboot_do_upd.sh is owned by uid 1000"},
        {"a script anyone may write", [](UpdaterBox &u) { Mode(u, kUboot, 0777); },
         "uboot_do_upd.sh is writable by others"},
        {"a link to a third user's script",
         [](UpdaterBox &u) {
             Move(u, kUboot, "/volume1/script");
             Own(u, "/volume1/script", kUser);
             Link(u, "/volume1/script", kUboot);
         },
         "uboot_do_upd.sh is owned by uid 1000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        UpdaterBox u;
        ASSERT_NO_FATAL_FAILURE(BuildWholeUpdate(u));
        u.Script(kUboot, "echo ran >/tmp/uboot\n");
        ASSERT_NO_FATAL_FAILURE(c.plant(u));
        hrxtest::RunResult r = u.Run({});
        const bool runs = c.refusal == nullptr;
        EXPECT_EQ(r.status, runs ? 0 : 19) << updtest::Dump(r);
        EXPECT_EQ(u.Exists("/tmp/uboot"), runs) << updtest::Dump(r);
        EXPECT_EQ(u.Progress(), runs ? "R:0" : "P:-19");
        if (runs) {
            EXPECT_FALSE(HasPrefix(r, "refuse to run untrusted program")) << updtest::Dump(r);
            continue;
        }
        EXPECT_TRUE(Has(r, "refuse to run untrusted program " + kUboot + ": " + c.refusal))
            << updtest::Dump(r);
        EXPECT_GE(updtest::IndexOfContaining(r, "):Execute /bin/sh uboot_do_upd.sh Error"), 0)
            << updtest::Dump(r);
        EXPECT_TRUE(Has(r, "fail to check if the uboot update is needed")) << updtest::Dump(r);
    }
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
    case Plant::Fifo: ASSERT_EQ(mkfifo(at.c_str(), 0666), 0) << inside; break;
    case Plant::Directory:
        // The share user's own: a tree of root's at a staged name is an
        // earlier staging, and replaced.
        ASSERT_EQ(mkdir(at.c_str(), 0777), 0) << inside;
        ASSERT_EQ(symlink((dir + "/victimdir").c_str(), (at + "/in").c_str()), 0);
        Own(u, inside + "/in", kUser);
        Own(u, inside, kUser);
        break;
    case Plant::UsersFile:
        u.box.Write(inside, "theirs\n", 0666);
        Own(u, inside, kUser);
        break;
    }
}

// The directory planted at inside, moved aside whole into a directory of
// its own beside it ("<name>.aside.XXXXXX"), the entry kept in it intact,
// and the move logged.
void ExpectMovedAside(UpdaterBox &u, const hrxtest::RunResult &r, const std::string &inside,
                      const std::string &kept = "in")
{
    const std::filesystem::path at(inside);
    const std::string prefix = at.filename().string() + ".aside.";
    std::vector<std::string> aside;
    for (const auto &e : std::filesystem::directory_iterator(u.box.Path(at.parent_path()))) {
        if (e.path().filename().string().starts_with(prefix)) {
            aside.push_back((at.parent_path() / e.path().filename()).string());
        }
    }
    ASSERT_EQ(aside.size(), 1u) << inside;
    const std::string moved = aside[0] + "/" + at.filename().string();
    struct stat st;
    EXPECT_EQ(lstat(u.box.Path(moved + "/" + kept).c_str(), &st), 0) << moved;
    EXPECT_TRUE(Has(r, "[" + inside + "] is not root's own: moved aside into [" + aside[0] + "]"))
        << updtest::Dump(r);
}

// A file the UI reads: a regular file with one link, root's unless
// another owner's file was kept.
void ExpectRootsOwn(UpdaterBox &u, const std::string &inside, uid_t owner = 0)
{
    struct stat st;
    ASSERT_EQ(lstat(u.box.Path(inside).c_str(), &st), 0) << inside;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << inside;
    EXPECT_EQ(st.st_uid, owner) << inside;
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
        ASSERT_NO_FATAL_FAILURE(BuildWholeUpdate(u));
        Victims(u);
        for (const char *name : names) {
            ASSERT_NO_FATAL_FAILURE(PlantAt(u, p, name));
        }
        hrxtest::RunResult r = u.Run({});
        EXPECT_EQ(r.status, 0) << updtest::Dump(r);
        EXPECT_EQ(u.Progress(), "R:0");
        // The progress file a user made first is a regular file with one
        // link: written in place, as the interface's own would be.
        ExpectRootsOwn(u, "/tmp/update.progress", p == Plant::UsersFile ? kUser : 0);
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
        {"through a link in the patch", "evil/VERSION", 255},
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
        Link(u, "/etc.defaults", dir + "/evil");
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
            ASSERT_NO_FATAL_FAILURE(BuildWholeUpdate(u));
            u.box.Write(std::string(kPatchDir) + "/indexdb.txz", "index");
            Victims(u, "/volume1");
            for (const char *name : {"/volume1/VornUpgrade.tar", "/volume1/VornUpgrade.tar.gz",
                                     "/volume1/VornUpgradeIndexdb.txz"}) {
                ASSERT_NO_FATAL_FAILURE(PlantAt(u, p, name, "/volume1"));
            }
            hrxtest::RunResult r =
                u.Run(extract ? std::vector<std::string>{"-x"} : std::vector<std::string>{});
            EXPECT_EQ(r.status, 0) << updtest::Dump(r);
            EXPECT_EQ(u.Progress(), "R:0");
            ExpectVictims(u, "/volume1");
            EXPECT_EQ(u.box.Read("/volume1/victimdir/in"), "") << "moved into a planted directory";
            EXPECT_FALSE(u.Exists("/volume1/victimdir/VornUpgradeIndexdb.txz"));
            EXPECT_EQ(u.box.Read("/volume1/VornUpgradeIndexdb.txz"), "index");
            // The archive's staged form, whichever the room on the volume chose.
            ExpectRootsOwn(u, u.Exists("/volume1/VornUpgrade.tar") ? "/volume1/VornUpgrade.tar"
                                                                   : "/volume1/VornUpgrade.tar.gz");
            // A planted directory is never emptied: another share's could
            // have been swapped in at the name.
            if (p == Plant::Directory) {
                for (const char *name : {"/volume1/VornUpgrade.tar", "/volume1/VornUpgrade.tar.gz",
                                         "/volume1/VornUpgradeIndexdb.txz"}) {
                    ExpectMovedAside(u, r, name);
                }
            }
        }
    }
}

TEST(PlantedRun, AShareSwappedInAtAStagedNameIsMovedAsideWhole)
{
    // A share user keeps a directory at a staged name, and as root is about
    // to take it away swaps another share's directory in at the name (the
    // volume's top is theirs to write): root must not clear that one.
    UpdaterBox u;
    ASSERT_NO_FATAL_FAILURE(BuildWholeUpdate(u));
    u.box.Write(std::string(kPatchDir) + "/indexdb.txz", "index");
    const std::string staged = "/volume1/VornUpgradeIndexdb.txz";
    u.box.Write(staged + "/mine", "mine\n");
    // Another share: root's directory holding its users' files.
    u.box.Write("/volume1/photo/holiday.jpg", "holiday\n");
    Own(u, "/volume1/photo/holiday.jpg", kUser + 1);
    u.Script("/run/sim/swap", "[ -e /run/sim/swapped ] && exit 0\n: >/run/sim/swapped\n"
                              "mv " +
                                  staged + " /volume1/mine && mv /volume1/photo " + staged + "\n");
    u.box.Write("/run/sim/devlayer.conf", "watch " + staged + "\nhook-file /run/sim/swap\n");
    hrxtest::RunResult r = u.Run({});
    EXPECT_EQ(r.status, 0) << updtest::Dump(r);
    EXPECT_EQ(u.Progress(), "R:0");
    ASSERT_TRUE(u.Exists("/run/sim/swapped"));
    EXPECT_EQ(u.box.Read("/volume1/mine/mine"), "mine\n");
    EXPECT_EQ(u.box.Read(staged), "index");
    ASSERT_NO_FATAL_FAILURE(ExpectMovedAside(u, r, staged, "holiday.jpg"));
}

TEST(PlantedRun, StagedNamesThisRunDoesNotMakeAreLeftAlone)
{
    // The package has no "packages" and no "vornhdpack_img.txz": what a share
    // user keeps at their staged names is not this run's to place, and no
    // reason to fail the update and roll the flash back.
    for (Plant p : {Plant::Link, Plant::Fifo}) {
        SCOPED_TRACE(Name(p));
        UpdaterBox u;
        ASSERT_NO_FATAL_FAILURE(BuildWholeUpdate(u));
        Victims(u, "/volume1");
        const char *const names[] = {"/volume1/VornUpgradePackages",
                                     "/volume1/VornUpgradeVornhdpackImg.txz"};
        for (const char *name : names) {
            ASSERT_NO_FATAL_FAILURE(PlantAt(u, p, name, "/volume1"));
        }
        hrxtest::RunResult r = u.Run({});
        EXPECT_EQ(r.status, 0) << updtest::Dump(r);
        EXPECT_EQ(u.Progress(), "R:0");
        ExpectVictims(u, "/volume1");
        for (const char *name : names) {
            struct stat st;
            EXPECT_EQ(lstat(u.box.Path(name).c_str(), &st), 0) << name;
        }
    }
}

TEST(PlantedRun, PackageProgramsMayBeLinksToTheirOwnFiles)
{
    // A package built by tar may ship its programs as links to files of its
    // own; the shell and exec follow them, and so does the run.
    UpdaterBox u;
    ASSERT_NO_FATAL_FAILURE(BuildWholeUpdate(u));
    const std::string scripts = std::string(kPatchDir) + "/scripts";
    u.Script(scripts + "/uboot-1.2.sh", "echo ran >/tmp/uboot\n");
    u.Script(scripts + "/manutil-1.2", "echo ran >/tmp/manutil.ran\n");
    Mode(u, scripts + "/manutil-1.2", 0755);
    Link(u, "scripts/uboot-1.2.sh", kUboot);
    Link(u, "scripts/manutil-1.2", kManutil);
    hrxtest::RunResult r = u.Run({});
    EXPECT_EQ(r.status, 0) << updtest::Dump(r);
    EXPECT_EQ(u.Progress(), "R:0");
    EXPECT_TRUE(u.Exists("/tmp/uboot"));
    EXPECT_TRUE(u.Exists("/tmp/manutil.ran"));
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
         [](UpdaterBox &u, const std::string &at) {
             ASSERT_EQ(mkfifo(u.box.Path(at).c_str(), 0644), 0);
         },
         "a FIFO"},
        {"a link to the system's model record", "zImage",
         [](UpdaterBox &u, const std::string &at) { Link(u, "/etc.defaults/vorninfo.conf", at); },
         "a link leading out of the patch directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        UpdaterBox u;
        ASSERT_NO_FATAL_FAILURE(BuildWholeUpdate(u));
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
