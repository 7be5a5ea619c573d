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
// partition. Nothing accumulates either: the volume and /tmp hold only what
// a plain update leaves there, however often the package runs.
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
#include <sstream>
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
    bool otherVolume = false;  // the package lies on the other volume (PackageOnTheOtherVolume)
    Files keep;                // files of root's the run must leave as they are
    // What the row itself made on /volume1 or in /tmp (paths inside): the
    // run may leave it there beside what a plain update leaves.
    std::set<std::string> made;
    // Taken by Run: the package's entries and the boot partition's files
    // as the run found them.
    std::set<std::string> packageBefore;
    Files bootBefore;
    std::string archive; // the package's hda1.tgz, when Companions took it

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
        packageBefore = PackageEntries();
        bootBefore = model == Model::Emmc ? a.BootFiles() : Files{};
        hrxtest::ScopedUmask scoped(mask);
        if (!mountedFirst && !otherVolume) {
            return a.u.Run({}, argv0);
        }
        std::string script = otherVolume ? updtest::MountTheOtherVolume() : "";
        if (mountedFirst) {
            // The partition stays mounted as a killed run left it, its top
            // directory at 0775. Whatever the updater leaves mounted is
            // unmounted after it, so that the image is whole when it is read.
            script +=
                "mkdir -p /tmp/bootmnt && mount /dev/sda4 /tmp/bootmnt && chmod 0775 /tmp/bootmnt "
                "|| exit 125\n"
                "\"$@\"\n"
                "status=$?\n"
                "if grep -q ' /tmp/bootmnt ' /proc/mounts; then umount /tmp/bootmnt || exit 124; "
                "fi\n"
                "exit $status\n";
        } else {
            script += "exec \"$@\"\n";
        }
        std::vector<std::string> argv = {"/bin/sh", "-c", script, "sh"};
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

    // The package's directory inside.
    std::string Package() const
    {
        return otherVolume ? std::string(updtest::kOtherVolume) + "/upd@te" : kPackage;
    }
    // The package's entries (paths relative to it), between runs.
    std::set<std::string> PackageEntries() const
    {
        const std::string copy = a.u.box.Tree() + "/package.seen";
        std::string dir = copy;
        if (otherVolume) {
            std::string err;
            EXPECT_TRUE(updtest::CopyFromTheOtherVolume(a.u, Package(), copy, &err)) << err;
        } else {
            dir = a.u.box.Path(Package());
        }
        std::set<std::string> entries;
        if (std::filesystem::is_directory(dir)) {
            for (const auto &e : std::filesystem::recursive_directory_iterator(dir)) {
                entries.insert(e.path().lexically_relative(dir).string());
            }
        }
        std::filesystem::remove_all(copy);
        return entries;
    }
    // The package's companions, as a package with them ships them.
    void Companions()
    {
        archive = a.u.box.Read(kPackage + "/hda1.tgz");
        a.u.box.Write(kPackage + "/packages/hello.spk", "hello package\n");
        a.u.box.Write(kPackage + "/packages/base/base.spk", "base package\n");
        a.u.box.Write(kPackage + "/indexdb.txz", "index of build 8100\n");
        a.u.box.Write(kPackage + "/vornhdpack_img.txz", "hdpack of build 8100\n");
    }
    // The package's extract sizes exceed the room of every volume: the
    // archive is moved as VornUpgrade.tar.gz.
    void NoRoomToExtract()
    {
        std::string version;
        std::istringstream in(a.u.box.Read(kPackage + "/VERSION"));
        for (std::string line; std::getline(in, line);) {
            if (!line.starts_with("packageextractsize=")) {
                version += line + "\n";
            }
        }
        a.u.box.Write(kPackage + "/VERSION", version + "packageextractsize=\"999999999\"\n");
    }
    // Earlier runs before the row's own: runs times the package, unpacked
    // afresh with its companions after each, as the user interface does for
    // a retry.
    void EarlierRuns(int runs)
    {
        const std::string unpacked = a.u.box.Tree() + "/package.unpacked";
        std::filesystem::copy(a.u.box.Path(kPackage), unpacked,
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::copy_symlinks);
        for (int i = 0; i < runs; ++i) {
            const hrxtest::RunResult r = Run();
            ASSERT_EQ(r.status, 0) << "earlier run " << i + 1 << updtest::Dump(r);
            std::filesystem::remove_all(a.u.box.Path(kPackage));
            std::filesystem::copy(unpacked, a.u.box.Path(kPackage),
                                  std::filesystem::copy_options::recursive |
                                      std::filesystem::copy_options::copy_symlinks);
        }
        std::filesystem::remove_all(unpacked);
    }

    // The updater found through PATH in /volume1/bin: the package is then
    // the volume's fallback directory, /volume1/upd@te.
    void ThroughPath()
    {
        made.insert("/volume1/bin");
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
        made.insert({"/tmp/manutil.ran", "/tmp/uboot.ran"});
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

// What a plain update leaves at the top of /volume1 and of /tmp, besides the
// package: the staged archive (in either form), its list and the staged
// companions; on eMMC the boot files' backup. In /tmp the user interface's
// files, the collected lines of the migration backup, the dual-head marker
// of the model (either answer) and, on eMMC, the boot partition's mount
// point.
const std::set<std::string> kPlainOnTheVolume = {"upd@te",
                                                 "VornUpgrade.tar",
                                                 "VornUpgrade.tar.gz",
                                                 "checksum.vorn",
                                                 "VornUpgradePackages",
                                                 "VornUpgradeIndexdb.txz",
                                                 "VornUpgradeVornhdpackImg.txz"};
const std::set<std::string> kPlainOnTheVolumeOfEmmc = {"vornb@ckup"};
const std::set<std::string> kPlainInTmp = {"update.progress", "update.message",
                                           "checksum.vorn.recover", ".dualhead", ".not.dualhead"};
const std::set<std::string> kPlainInTmpOfEmmc = {"bootmnt"};

// After the run, /volume1 and /tmp hold only what a plain update leaves
// there and what the row made; the package holds nothing it did not hold
// before the run (no backup of the run's, nothing moved aside); and no file
// on the volume has a second name (an archive's blocks held by a name
// nobody looks at).
void ExpectNothingAccumulates(const Ordinary &o)
{
    const auto expectOnly = [&](const std::string &dir, std::set<std::string> allowed,
                                const std::set<std::string> &ofEmmc) {
        if (o.model == Model::Emmc) {
            allowed.insert(ofEmmc.begin(), ofEmmc.end());
        }
        for (const auto &e : std::filesystem::directory_iterator(o.a.u.box.Path(dir))) {
            const std::string name = e.path().filename().string();
            EXPECT_TRUE(allowed.count(name) != 0 || o.made.count(dir + "/" + name) != 0)
                << dir << "/" << name << " is left behind";
        }
    };
    expectOnly("/volume1", kPlainOnTheVolume, kPlainOnTheVolumeOfEmmc);
    expectOnly("/tmp", kPlainInTmp, kPlainInTmpOfEmmc);
    for (const std::string &entry : o.PackageEntries()) {
        EXPECT_TRUE(o.packageBefore.count(entry) != 0)
            << o.Package() << "/" << entry << " is left behind in the package";
    }
    const std::string volume = o.a.u.box.Path("/volume1");
    for (const auto &e : std::filesystem::recursive_directory_iterator(volume)) {
        struct stat st;
        if (lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            EXPECT_EQ(st.st_nlink, 1u) << e.path().string().substr(volume.size() - 8);
        }
    }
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
        // The boot files the run found (the old ones, or an earlier run's
        // new ones) are saved.
        for (const char *name : kSavedBootFiles) {
            const std::string saved = std::string(kBootBackup) + "/" + name;
            EXPECT_TRUE(a.u.box.Read(saved) == o.bootBefore[name])
                << saved << " is not the " << name << " the run found ("
                << (a.u.Exists(saved) ? std::to_string(a.u.box.Read(saved).size()) + " bytes"
                                      : std::string("missing"))
                << ")";
        }
    }
    for (const auto &[path, data] : o.keep) {
        EXPECT_TRUE(a.u.Exists(path)) << path << " of root's is lost";
        EXPECT_EQ(a.u.box.Read(path), data) << path;
    }
    ExpectNothingAccumulates(o);
}

// The package's archive staged in one form with the list that describes it,
// and its companions staged (Ordinary::Companions).
void ExpectStaged(Ordinary &o)
{
    const updtest::UpdaterBox &u = o.a.u;
    ASSERT_FALSE(o.archive.empty());
    const bool moved = u.Exists("/volume1/VornUpgrade.tar.gz");
    EXPECT_NE(moved, u.Exists("/volume1/VornUpgrade.tar")) << "the archive staged in one form";
    std::string staged = o.archive;
    if (!moved) {
        hrxtest::RunResult x = hrxtest::RunCommand({"/usr/bin/xz", "-dc", "--", "-"}, o.archive);
        ASSERT_EQ(x.status, 0) << x.err;
        staged = x.out;
    }
    const std::string name = moved ? "VornUpgrade.tar.gz" : "VornUpgrade.tar";
    EXPECT_TRUE(u.box.Read("/volume1/" + name) == staged) << name << " is not the package's";
    EXPECT_TRUE(updtest::ListDescribes(u.box.Read("/volume1/checksum.vorn"), name, staged));
    EXPECT_EQ(u.box.Read("/volume1/VornUpgradePackages/hello.spk"), "hello package\n");
    EXPECT_EQ(u.box.Read("/volume1/VornUpgradePackages/base/base.spk"), "base package\n");
    EXPECT_EQ(u.box.Read("/volume1/VornUpgradeIndexdb.txz"), "index of build 8100\n");
    EXPECT_EQ(u.box.Read("/volume1/VornUpgradeVornhdpackImg.txz"), "hdpack of build 8100\n");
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
         o.made.insert({"/tmp/manutil.ran", "/tmp/uboot.ran"});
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

    // The same package run again after a success, unpacked afresh with its
    // companions as the user interface does for a retry: each run replaces
    // the earlier run's staging, and nothing of it piles up.
    {"RunAgainAfterASuccess", "runs again", false,
     [](Ordinary &o) {
         o.Companions();
         ASSERT_NO_FATAL_FAILURE(o.EarlierRuns(1));
     },
     ExpectStaged},
    {"ThreeRunsInARow", "runs again", false,
     [](Ordinary &o) {
         o.Companions();
         ASSERT_NO_FATAL_FAILURE(o.EarlierRuns(2));
     },
     ExpectStaged},
    // The package unpacked on a volume of its own and /volume1 without room
    // to extract the archive: mv copies the archive and the companions
    // across, and the list describes the copy.
    {"ArchiveMovedAcrossFileSystems", "package on another file system", false,
     [](Ordinary &o) {
         o.Companions();
         o.NoRoomToExtract();
         ASSERT_NO_FATAL_FAILURE(updtest::PackageOnTheOtherVolume(o.a.u, 16));
         o.otherVolume = true;
         o.argv0 = o.Package() + "/updater";
     },
     [](Ordinary &o) {
         ExpectStaged(o);
         EXPECT_TRUE(o.a.u.Exists("/volume1/VornUpgrade.tar.gz")) << "the archive is moved";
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
