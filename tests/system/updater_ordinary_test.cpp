// Whole updates on what an ordinary appliance has every day: the umask of
// the updater's caller, the modes an administrator gives the volume, what an
// earlier run left behind, a boot partition a killed run left mounted, a
// package unpacked with its maker's owner or shipped with links to its own
// files, the ways the updater is started, and a progress file the user
// interface made beforehand. None of them is an attack (those stay in
// updater_planted_test.cpp): each row adds one condition to an otherwise
// plain appliance, on a model with NOR flash only and on an eMMC model (the
// eMMC's own conditions on the eMMC model only), and must end as a plain
// update ends: exit 0, "R:0", the new images in the flash byte for byte, on
// eMMC the new boot files with the old ones saved in "vornb@ckup", and
// nothing of root's lost, neither in that directory nor on the boot
// partition.
//
// Natively every row runs; under the target's emulator a spread of one row
// of each kind of condition on each model (hrxtest/matrix.h), the others
// skipped.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "emmc_appliance.h"
#include "hrxtest/matrix.h"
#include "simflash/flash.h"

using emmctest::Bytes;
using emmctest::EmmcAppliance;
using emmctest::Files;
using emmctest::kBootBackup;
using updtest::kPatchDir;

namespace {

constexpr uid_t kUser = 1000;
constexpr gid_t kUsersGroup = 100;
// The uid of an administrator who copies a package over SMB.
constexpr uid_t kSmbAdmin = 1024;
// A guard against a hung run, generous for the emulator on a loaded machine.
constexpr int kRunGuardSeconds = 600;

const std::string kPackage = kPatchDir;
const std::string kFlashBackup = kPackage + "/b@ckup";
// A file of root's on the eMMC boot partition that no update brings.
constexpr char kBootExtra[] = "bootargs.txt";
constexpr char kBootExtraText[] = "console=ttyS0,115200\n";
// The boot files a complete update leaves saved on the volume.
const char *const kSavedBootFiles[] = {"zImage", "rd.bin", "vendor"};

enum class Model { Nor, Emmc };

// One appliance of a row: the default flash and a package of four new
// images (emmctest::EmmcAppliance, whose boot partition a NOR-only model
// leaves alone), /volume1 root's at 0755, the updater started by its full
// path under umask 022. A row changes what it names before the run.
class Ordinary {
public:
    EmmcAppliance a;
    const Model model;
    Bytes before; // the whole flash before the run

    mode_t mask = 022;
    std::string argv0 = kPackage + "/updater";
    bool mountedFirst = false; // the boot partition mounted before the run
    Files keep;                // files of root's the run must leave as they are

    explicit Ordinary(Model m) : model(m)
    {
        if (m == Model::Nor) {
            a.u.system.info.Erase("support_emmc_boot");
        }
        a.u.box.timeoutSeconds = kRunGuardSeconds;
    }

    void Build()
    {
        {
            hrxtest::ScopedUmask plain(022);
            ASSERT_NO_FATAL_FAILURE(a.Build());
        }
        before = a.Flash();
        ASSERT_NO_FATAL_FAILURE(Own("/volume1", 0, 0));
        ASSERT_NO_FATAL_FAILURE(Mode("/volume1", 0755));
        ASSERT_NO_FATAL_FAILURE(Mode(kPackage, 0755));
        if (model == Model::Emmc) {
            // debugfs writes a host file into the image.
            const std::string host = a.u.box.Tree() + "/" + kBootExtra;
            hrxtest::WriteFile(host, kBootExtraText);
            hrxtest::RunResult w = hrxtest::RunCommand({"/sbin/debugfs", "-w", "-R",
                                                        "write " + host + " " + kBootExtra,
                                                        a.u.box.Path("/run/sim/img/emmc.img")});
            ASSERT_EQ(w.status, 0) << w.err;
            ASSERT_EQ(unlink(host.c_str()), 0);
            ASSERT_EQ(a.BootFiles()[kBootExtra], kBootExtraText);
        }
    }

    hrxtest::RunResult Run()
    {
        hrxtest::ScopedUmask scoped(mask);
        if (!mountedFirst) {
            return a.u.Run({}, argv0);
        }
        // The partition stays mounted as a killed run left it, its top
        // directory at 0775. Whatever the updater leaves mounted is
        // unmounted after it, so that the image is whole when it is read.
        static const char kScript[] =
            "mkdir -p /tmp/bootmnt && mount /dev/sda4 /tmp/bootmnt && chmod 0775 /tmp/bootmnt ||"
            " exit 125\n"
            "\"$@\"\n"
            "status=$?\n"
            "if grep -q ' /tmp/bootmnt ' /proc/mounts; then umount /tmp/bootmnt || exit 124; fi\n"
            "exit $status\n";
        std::vector<std::string> argv = {"/bin/sh", "-c", kScript, "sh"};
        if (!hrxtest::TargetEmulator().empty()) {
            argv.push_back(hrxtest::TargetEmulator());
        }
        argv.push_back(argv0);
        return a.u.box.RunHost(argv);
    }

    // The flash as a complete update leaves it: each image in its partition
    // with erased flash after it, its directory record's data length the
    // image's; the rest as it was.
    Bytes WantedFlash() const
    {
        Bytes want = before;
        const simflash::FlashConfig config = simflash::DefaultFlash();
        for (size_t i = 0; i < emmctest::kImages.size(); ++i) {
            const simflash::Partition &p = config.parts[i];
            const Bytes image =
                updtest::SeededImage(emmctest::kImages[i].file, emmctest::kImages[i].length);
            std::fill(want.begin() + p.offset, want.begin() + p.offset + p.size, 0xFF);
            std::copy(image.begin(), image.end(), want.begin() + p.offset);
        }
        const simflash::Partition &dir =
            config.parts[static_cast<size_t>(simflash::DirectoryDevice(config))];
        for (uint32_t at = dir.offset; at + sizeof(simflash::FisRecord) <= dir.offset + dir.size;
             at += sizeof(simflash::FisRecord)) {
            simflash::FisRecord rec;
            std::memcpy(&rec, want.data() + at, sizeof rec);
            if (static_cast<uint8_t>(rec.name[0]) == 0xFF) {
                break;
            }
            for (size_t i = 0; i < emmctest::kImages.size(); ++i) {
                if (config.parts[i].name == rec.name) {
                    rec.data_length = emmctest::kImages[i].length;
                }
            }
            std::memcpy(want.data() + at, &rec, sizeof rec);
        }
        return want;
    }

    // The updater found through PATH in /volume1/bin: the package is then
    // the volume's fallback directory, /volume1/upd@te.
    void ThroughPath()
    {
        const std::string bin = a.u.box.Path("/volume1/bin");
        std::filesystem::create_directories(bin);
        ASSERT_EQ(chmod(bin.c_str(), 0755), 0);
        std::filesystem::copy_file(HRXTEST_UPDATER, bin + "/updater");
        ASSERT_EQ(chmod((bin + "/updater").c_str(), 0755), 0);
        a.u.box.options.insert(a.u.box.options.end(),
                               {"--chdir", "/volume1/bin", "--setenv", "PATH",
                                "/volume1/bin:/usr/sbin:/usr/bin:/sbin:/bin"});
        argv0 = "updater";
    }
    void Own(const std::string &inside, uid_t uid, gid_t gid)
    {
        ASSERT_EQ(lchown(a.u.box.Path(inside).c_str(), uid, gid), 0) << inside;
    }
    void Mode(const std::string &inside, mode_t mode)
    {
        ASSERT_EQ(chmod(a.u.box.Path(inside).c_str(), mode), 0) << inside;
    }
    void Link(const std::string &target, const std::string &inside)
    {
        ASSERT_EQ(symlink(target.c_str(), a.u.box.Path(inside).c_str()), 0) << inside;
    }
    void Move(const std::string &from, const std::string &to)
    {
        std::filesystem::create_directories(std::filesystem::path(a.u.box.Path(to)).parent_path());
        ASSERT_EQ(rename(a.u.box.Path(from).c_str(), a.u.box.Path(to).c_str()), 0) << from;
    }
    // A file of the package moved into sub as name, the package's name a
    // link to it (relative, as tar keeps it).
    void ShipAsLink(const std::string &file, const std::string &sub, const std::string &name)
    {
        ASSERT_NO_FATAL_FAILURE(Move(kPackage + "/" + file, kPackage + "/" + sub + name));
        ASSERT_NO_FATAL_FAILURE(Link(sub + name, kPackage + "/" + file));
    }
    // The package's two programs, each leaving a mark when it runs.
    void BothPrograms()
    {
        a.u.Script(kPackage + "/updater_manutil", "echo ran >/tmp/manutil.ran\n");
        a.u.Script(kPackage + "/uboot_do_upd.sh", "echo ran >/tmp/uboot.ran\n");
    }
    void ExpectBothProgramsRan()
    {
        EXPECT_TRUE(a.u.Exists("/tmp/manutil.ran")) << "updater_manutil did not run";
        EXPECT_TRUE(a.u.Exists("/tmp/uboot.ran")) << "uboot_do_upd.sh did not run";
    }
    // The package's top directory owned by top, everything in it by uid and
    // gid.
    void OwnPackage(uid_t top, uid_t uid, gid_t gid)
    {
        const std::string path = a.u.box.Path(kPackage);
        ASSERT_EQ(lchown(path.c_str(), top, top == 0 ? 0 : gid), 0);
        for (const auto &e : std::filesystem::recursive_directory_iterator(path)) {
            ASSERT_EQ(lchown(e.path().c_str(), uid, gid), 0) << e.path();
        }
    }
    // The boot files' backup an earlier run left: root's copies of an
    // earlier build's boot files, and a file of root's beside them.
    void LeaveEarlierBootBackup(mode_t mode)
    {
        ASSERT_NO_FATAL_FAILURE(LeaveDirectory(kBootBackup, mode,
                                               {{"zImage", "zImage of an earlier build\n"},
                                                {"rd.bin", "rd.bin of an earlier build\n"},
                                                {"vendor", "vendor of an earlier build\n"},
                                                {"zImage.factory", "the factory kernel\n"}},
                                               {"zImage", "rd.bin", "vendor"}));
        ASSERT_NO_FATAL_FAILURE(Mode(kBootBackup, mode));
    }
    // Nothing on the volume was taken for another user's and moved aside.
    void ExpectNothingAside()
    {
        for (const auto &e : std::filesystem::directory_iterator(a.u.box.Path("/volume1"))) {
            EXPECT_EQ(e.path().filename().string().find(".aside."), std::string::npos)
                << e.path() << " was moved aside";
        }
        struct stat st;
        ASSERT_EQ(lstat(a.u.box.Path(kBootBackup).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode, S_IFDIR | 0700u) << "the store is closed to all but root";
    }
    // A directory of root's at mode holding files an earlier run or the
    // administrator put there; those not named in replaced must be kept.
    void LeaveDirectory(const std::string &dir, mode_t mode, const Files &files,
                        const std::set<std::string> &replaced = {})
    {
        for (const auto &[name, data] : files) {
            a.u.box.Write(dir + "/" + name, data, 0644);
            if (replaced.count(name) == 0) {
                keep[dir + "/" + name] = data;
            }
        }
        ASSERT_NO_FATAL_FAILURE(Mode(dir, mode));
    }
};

// Byte-exact, with the first difference and the partition it lies in.
::testing::AssertionResult SameFlash(const Bytes &want, const Bytes &have)
{
    if (want.size() != have.size()) {
        return ::testing::AssertionFailure() << have.size() << " bytes, expected " << want.size();
    }
    auto d = std::mismatch(want.begin(), want.end(), have.begin());
    if (d.first == want.end()) {
        return ::testing::AssertionSuccess();
    }
    const uint32_t at = static_cast<uint32_t>(d.first - want.begin());
    std::string where = "outside every partition";
    for (const simflash::Partition &p : simflash::DefaultFlash().parts) {
        if (at >= p.offset && at < p.offset + p.size) {
            where = "partition \"" + p.name + "\" + " + std::to_string(at - p.offset);
        }
    }
    return ::testing::AssertionFailure()
           << "first difference at flash offset " << at << " (" << where << ")";
}

// What every row must end with.
void ExpectAPlainOutcome(Ordinary &o, const hrxtest::RunResult &r)
{
    EmmcAppliance &a = o.a;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(a.u.Progress(), "R:0");
    EXPECT_TRUE(SameFlash(o.WantedFlash(), a.Flash()));
    if (o.model == Model::Emmc) {
        Files boot = a.BootFiles();
        EXPECT_EQ(boot[kBootExtra], kBootExtraText) << "a file of root's on the boot partition";
        boot.erase(kBootExtra);
        EXPECT_EQ(emmctest::Looks(boot, a), "new");
        for (const char *name : kSavedBootFiles) {
            const std::string saved = std::string(kBootBackup) + "/" + name;
            EXPECT_TRUE(a.u.box.Read(saved) == a.oldBoot[name])
                << saved << " is not the old " << name << " ("
                << (a.u.Exists(saved) ? std::to_string(a.u.box.Read(saved).size()) + " bytes"
                                      : std::string("missing"))
                << ")";
        }
    }
    for (const auto &[path, data] : o.keep) {
        EXPECT_TRUE(a.u.Exists(path)) << path << " of root's is lost";
        EXPECT_EQ(a.u.box.Read(path), data) << path;
    }
}

// One ordinary condition.
struct Row {
    const char *name; // in the test's name
    const char *kind; // the kind of condition: a class of the emulator's spread
    bool emmcOnly;
    void (*prepare)(Ordinary &);
    // What the condition adds to the plain outcome; may be null.
    void (*check)(Ordinary &);
};

const Row kRows[] = {
    // Umask 022, /volume1 root's at 0755, the updater started by its full
    // path.
    {"Plain", "plain", false, [](Ordinary &) {}, nullptr},

    // The umask of the updater's caller.
    {"Umask000", "umask", false, [](Ordinary &o) { o.mask = 000; }, nullptr},
    {"Umask002", "umask", false, [](Ordinary &o) { o.mask = 002; }, nullptr},
    {"Umask027", "umask", false, [](Ordinary &o) { o.mask = 027; }, nullptr},
    {"Umask077", "umask", false, [](Ordinary &o) { o.mask = 077; }, nullptr},

    // The volume's mode, as an administrator sets it for a share.
    {"Volume0775", "volume mode", false, [](Ordinary &o) { o.Mode("/volume1", 0775); }, nullptr},
    {"Volume0775OtherGroup", "volume mode", false,
     [](Ordinary &o) {
         ASSERT_NO_FATAL_FAILURE(o.Own("/volume1", 0, kUsersGroup));
         o.Mode("/volume1", 0775);
     },
     nullptr},
    {"Volume0777", "volume mode", false, [](Ordinary &o) { o.Mode("/volume1", 0777); }, nullptr},
    {"Volume1777", "volume mode", false, [](Ordinary &o) { o.Mode("/volume1", 01777); }, nullptr},

    // Backup directories an earlier run made under umask 002, with files
    // of root's beside the copies; the copies themselves are replaced.
    {"BootBackupLeftAt0775", "left backup", true,
     [](Ordinary &o) {
         o.LeaveDirectory(kBootBackup, 0775,
                          {{"zImage", "zImage of an earlier build\n"},
                           {"zImage.factory", "the factory kernel\n"},
                           {"notes.txt", "kept by the administrator\n"}},
                          {"zImage"});
     },
     nullptr},
    {"FlashBackupLeftAt0775", "left backup", false,
     [](Ordinary &o) {
         // The run's own backup directory: it goes when the run is done.
         o.LeaveDirectory(kFlashBackup, 0775,
                          {{"mtd_zImage", "an earlier run's copy\n"}, {"notes.txt", "notes\n"}},
                          {"mtd_zImage", "notes.txt"});
     },
     nullptr},

    // A package's programs as tar or an SMB copy leaves them, both present
    // and both run: root runs this directory's own updater already, so its
    // programs are trusted as far as the updater is.
    {"PackageFilesOfItsMaker", "package programs", true,
     [](Ordinary &o) {
         // Unpacked by root's tar from an archive without an entry for its
         // top directory, which the user interface made.
         ASSERT_NO_FATAL_FAILURE(o.BothPrograms());
         ASSERT_NO_FATAL_FAILURE(o.OwnPackage(0, kUser, kUser));
     },
     [](Ordinary &o) { o.ExpectBothProgramsRan(); }},
    {"PackageFilesOfAnotherUser", "package programs", true,
     [](Ordinary &o) {
         ASSERT_NO_FATAL_FAILURE(o.BothPrograms());
         ASSERT_NO_FATAL_FAILURE(o.OwnPackage(kUser, kUser + 1, kUser + 1));
     },
     [](Ordinary &o) { o.ExpectBothProgramsRan(); }},
    {"PackageCopiedOverSmb", "package programs", true,
     [](Ordinary &o) {
         // An administrator's copy: the share's uid and group, directories
         // 0777, files 0666, the programs 0777.
         ASSERT_NO_FATAL_FAILURE(o.BothPrograms());
         ASSERT_NO_FATAL_FAILURE(o.OwnPackage(kSmbAdmin, kSmbAdmin, kUsersGroup));
         const std::string top = o.a.u.box.Path(kPackage);
         ASSERT_EQ(chmod(top.c_str(), 0777), 0);
         for (const auto &e : std::filesystem::recursive_directory_iterator(top)) {
             if (!e.is_symlink()) {
                 ASSERT_EQ(chmod(e.path().c_str(), e.is_directory() ? 0777 : 0666), 0) << e.path();
             }
         }
         for (const char *program : {"updater", "updater_manutil", "uboot_do_upd.sh"}) {
             ASSERT_NO_FATAL_FAILURE(o.Mode(kPackage + "/" + program, 0777));
         }
     },
     [](Ordinary &o) { o.ExpectBothProgramsRan(); }},

    // An earlier run's backup of the boot files, of this updater or an
    // older one, root's at 0755 or 0700, its copies beside other files of
    // root's: taken up as the store, nothing moved aside.
    {"BootBackupOfAnEarlierRunAt0755", "earlier backup", true,
     [](Ordinary &o) { o.LeaveEarlierBootBackup(0755); },
     [](Ordinary &o) { o.ExpectNothingAside(); }},
    {"BootBackupOfAnEarlierRunAt0700", "earlier backup", true,
     [](Ordinary &o) { o.LeaveEarlierBootBackup(0700); },
     [](Ordinary &o) { o.ExpectNothingAside(); }},

    // The boot partition's mount point made by root under umask 002.
    {"MountPointAt0775", "mount point", true,
     [](Ordinary &o) {
         ASSERT_EQ(mkdir(o.a.u.box.Path("/tmp/bootmnt").c_str(), 0775), 0);
         o.Mode("/tmp/bootmnt", 0775);
     },
     nullptr},
    // Left mounted by a killed run, its top directory at 0775.
    {"BootPartitionLeftMounted", "mounted partition", true,
     [](Ordinary &o) { o.mountedFirst = true; }, nullptr},

    // Unpacked by tar as root, which keeps the owner the archive names.
    {"PackageOwnedByItsMaker", "package owner", false,
     [](Ordinary &o) {
         const std::string top = o.a.u.box.Path(kPackage);
         ASSERT_EQ(lchown(top.c_str(), kUser, kUser), 0);
         for (const auto &e : std::filesystem::recursive_directory_iterator(top)) {
             ASSERT_EQ(lchown(e.path().c_str(), kUser, kUser), 0) << e.path();
         }
     },
     nullptr},

    // The ways of starting the updater.
    {"StartedAsDotSlash", "started as ./updater", false,
     [](Ordinary &o) {
         o.a.u.box.options.insert(o.a.u.box.options.end(), {"--chdir", kPackage});
         o.argv0 = "./updater";
     },
     nullptr},
    // Found through PATH: the patch directory is "<volume>/upd@te" (the
    // emulator finds the program in the working directory).
    {"StartedThroughPath", "started through PATH", false, [](Ordinary &o) { o.ThroughPath(); },
     nullptr},
    {"StartedThroughALink", "started through a link", false,
     [](Ordinary &o) { o.ShipAsLink("updater", "bin/", "updater"); }, nullptr},
    // The fallback directory and the walk above it, on a volume an admin
    // group may write, as left by a umask of 002.
    {"StartedThroughPathOnASharedVolume", "started through PATH", false,
     [](Ordinary &o) {
         o.ThroughPath();
         o.Own("/volume1", 0, kUsersGroup);
         o.Mode("/volume1", 0775);
         o.Mode(kPackage, 0775);
     },
     nullptr},
    {"StartedThroughALinkOnASharedVolume", "started through a link", false,
     [](Ordinary &o) {
         o.ShipAsLink("updater", "bin/", "updater");
         o.Own("/volume1", 0, kUsersGroup);
         o.Mode("/volume1", 0775);
     },
     nullptr},

    // Links to the package's own files, as a package built by tar ships
    // them.
    {"ProgramsAsLinks", "links in the package", false,
     [](Ordinary &o) {
         o.a.u.Script(kPackage + "/updater_manutil", "echo ran >/tmp/manutil.ran\n");
         o.a.u.Script(kPackage + "/uboot_do_upd.sh", "echo ran >/tmp/uboot.ran\n");
         ASSERT_NO_FATAL_FAILURE(o.ShipAsLink("updater_manutil", "scripts/", "manutil-1.2"));
         ASSERT_NO_FATAL_FAILURE(o.ShipAsLink("uboot_do_upd.sh", "scripts/", "uboot-1.2.sh"));
     },
     [](Ordinary &o) {
         EXPECT_TRUE(o.a.u.Exists("/tmp/manutil.ran")) << "updater_manutil did not run";
         EXPECT_TRUE(o.a.u.Exists("/tmp/uboot.ran")) << "uboot_do_upd.sh did not run";
     }},
    {"ImagesAsLinks", "links in the package", false,
     [](Ordinary &o) {
         for (const emmctest::Image &i : emmctest::kImages) {
             ASSERT_NO_FATAL_FAILURE(
                 o.ShipAsLink(i.file, "images/", std::string(i.file) + "-8100"));
         }
     },
     nullptr},
    {"CompanionsAsLinks", "links in the package", false,
     [](Ordinary &o) {
         o.a.u.box.Write(kPackage + "/indexdb-8100.txz", "index of build 8100\n");
         ASSERT_NO_FATAL_FAILURE(o.Link("indexdb-8100.txz", kPackage + "/indexdb.txz"));
         ASSERT_NO_FATAL_FAILURE(o.ShipAsLink("hda1.tgz", "", "hda1-8100.tgz"));
     },
     [](Ordinary &o) {
         // Staged as the files they name, not as links.
         struct stat st;
         EXPECT_EQ(o.a.u.box.Read("/volume1/VornUpgradeIndexdb.txz"), "index of build 8100\n");
         ASSERT_EQ(lstat(o.a.u.box.Path("/volume1/VornUpgradeIndexdb.txz").c_str(), &st), 0);
         EXPECT_TRUE(S_ISREG(st.st_mode));
         const std::string archive = o.a.u.Exists("/volume1/VornUpgrade.tar")
                                         ? "/volume1/VornUpgrade.tar"
                                         : "/volume1/VornUpgrade.tar.gz";
         ASSERT_EQ(lstat(o.a.u.box.Path(archive).c_str(), &st), 0) << archive;
         EXPECT_TRUE(S_ISREG(st.st_mode)) << archive;
         EXPECT_GT(st.st_size, 0) << archive;
     }},

    // Made beforehand by the user interface, which runs as another user.
    {"ProgressFileOfAnotherUser", "progress file", false,
     [](Ordinary &o) {
         o.a.u.box.Write("/tmp/update.progress", "C:100:      ", 0664);
         o.Own("/tmp/update.progress", kUser, kUser);
     },
     // The interface's own file is written in place, never replaced.
     [](Ordinary &o) {
         struct stat st;
         ASSERT_EQ(lstat(o.a.u.box.Path("/tmp/update.progress").c_str(), &st), 0);
         EXPECT_EQ(st.st_uid, kUser);
         EXPECT_EQ(st.st_mode & 07777, 0664u);
     }},
};

struct Case {
    const Row *row;
    Model model;
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.row->name << (c.model == Model::Emmc ? " on eMMC" : " on NOR");
}

std::vector<Case> Cases()
{
    std::vector<Case> out;
    for (const Row &row : kRows) {
        if (!row.emmcOnly) {
            out.push_back({&row, Model::Nor});
        }
        out.push_back({&row, Model::Emmc});
    }
    return out;
}

// Every case natively; under the emulator one of each kind on each model.
bool InSpread(const Case &c)
{
    static const std::set<std::pair<const Row *, Model>> chosen = [] {
        const std::vector<Case> all = Cases();
        std::vector<std::string> classes;
        for (const Case &k : all) {
            classes.push_back(std::string(k.row->kind) +
                              (k.model == Model::Emmc ? " on eMMC" : " on NOR"));
        }
        std::set<std::pair<const Row *, Model>> s;
        for (size_t i : hrxtest::MatrixCases(classes, 1)) {
            s.insert({all[i].row, all[i].model});
        }
        return s;
    }();
    return chosen.count({c.row, c.model}) != 0;
}

class UpdaterOrdinary : public testing::TestWithParam<Case> {};

} // namespace

TEST_P(UpdaterOrdinary, EndsAsAPlainUpdate)
{
    const Case &c = GetParam();
    if (!InSpread(c)) {
        GTEST_SKIP() << "not in the spread (HRXTEST_MATRIX=full runs every row)";
    }
    Ordinary o(c.model);
    ASSERT_NO_FATAL_FAILURE(o.Build());
    ASSERT_NO_FATAL_FAILURE(c.row->prepare(o));
    const hrxtest::RunResult r = o.Run();
    ExpectAPlainOutcome(o, r);
    if (c.row->check != nullptr) {
        c.row->check(o);
    }
    if (HasFailure()) {
        std::printf("The run:\n%s", updtest::Dump(r).c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Appliance, UpdaterOrdinary, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case> &info) {
                             return std::string(info.param.model == Model::Emmc ? "Emmc_"
                                                                                : "Nor_") +
                                    info.param.row->name;
                         });
