// A share user may rename /volume1/upd@te away while the update runs and
// rename a directory of his choosing in at its name: his own, or an old
// package of root's that lies on the volume. What the run checked when it
// entered the patch directory is what it uses to the end: the package's
// programs, the images it writes into the flash, its files; the directory
// now at the name is never run, written into the flash or removed from.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "simflash/flash.h"
#include "simpkg/package.h"
#include "updater_box.h"

using updtest::Has;
using updtest::HasPrefix;
using updtest::kPatchDir;
using updtest::UpdaterBox;

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kSim = "/run/sim";
// Where the other directory waits until it is renamed in, and where the
// checked one goes.
const std::string kOther = "/volume1/other";
const std::string kAway = "/volume1/upd@te.away";
constexpr uid_t kUser = 1000;
// Generous: a run that takes this long hangs.
constexpr int kRunBound = 240;

// The package's image file of each partition, in device order, and the new
// data lengths (the directory's own is its six records).
const char *const kFiles[] = {"RedBoot.msys", "zImage",         "rd.bin",
                              "vendor",       "RedBoot Config", "FIS Directory"};
const uint32_t kLengths[] = {100000, 700001, 1200003, 5000, 4096, 6 * 256};

std::string Text(const Bytes &b)
{
    return std::string(b.begin(), b.end());
}

using updtest::SameBytes;

// A program that records that it ran in /tmp/<mark>.
std::string Records(const std::string &mark)
{
    return "echo ran >/tmp/" + mark + "\n";
}

// The rename a share user makes: the checked directory away, the other one
// in at its name. Once; /tmp/swapped tells that it happened.
const std::string kSwap = "[ -e /tmp/swapped ] && exit 0\nmv " + std::string(kPatchDir) + " " +
                          kAway + " && mv " + kOther + " " + kPatchDir + " && : >/tmp/swapped\n";

// An installed RAID model with the default flash, a package with a new
// image for each partition, and the other directory, with images and
// programs of its own, ready to be renamed in.
class Swap {
public:
    UpdaterBox u;
    simflash::FlashConfig config = simflash::DefaultFlash();
    std::vector<Bytes> images; // the checked package's, by device
    std::string rootImage;     // the system partition's ext4 image, when it has one

    // withRoot: the system partition /dev/md0 holds a file system, so that
    // the migration copy is made; else it has none.
    explicit Swap(bool withRoot = false)
    {
        u.system.info.Set("supportraid", "yes");
        if (!withRoot) {
            u.BlockDevice("/dev/md0", 64ull << 20);
            return;
        }
        rootImage = u.box.Tree() + "/md0.img";
        std::string err;
        EXPECT_TRUE(simpkg::MakeExt4Image(rootImage, "", 64, &err)) << err;
        u.box.options.insert(u.box.options.end(), {"--loop", rootImage, "/dev/md0"});
    }
    // A file of the system partition, read on the build machine.
    std::string RootFile(const std::string &path) const
    {
        return hrxtest::RunCommand({"/sbin/debugfs", "-R", "cat " + path, rootImage}).out;
    }

    void Build()
    {
        ASSERT_NO_FATAL_FAILURE(u.Build());
        u.box.timeoutSeconds = kRunBound;
        std::string err;
        ASSERT_TRUE(simflash::CreateFlash(u.box.Path(kSim), config, &err)) << err;
        std::vector<simflash::FisRecord> dir = simflash::DirectoryFor(config);
        ASSERT_EQ(dir.size(), std::size(kFiles));
        for (size_t i = 0; i < dir.size(); ++i) {
            dir[i].data_length = kLengths[i];
        }
        // The other directory's images have the same lengths (and the same
        // directory): only their bytes tell whose were written.
        for (const std::string &seed : {std::string(), std::string("other ")}) {
            for (size_t i = 0; i < std::size(kFiles); ++i) {
                Bytes image = updtest::SeededImage(seed + kFiles[i], kLengths[i]);
                if (config.parts[i].name == "FIS Directory") {
                    std::memcpy(image.data(), dir.data(), image.size());
                }
                const std::string at = seed.empty() ? std::string(kPatchDir) : kOther;
                u.box.Write(at + "/" + kFiles[i], Text(image));
                if (seed.empty()) {
                    images.push_back(image);
                }
            }
        }
        u.Script(std::string(kPatchDir) + "/uboot_do_upd.sh", Records("uboot.checked"));
        u.Script(kOther + "/uboot_do_upd.sh", Records("uboot.other"));
        u.Script(kOther + "/updater_manutil", Records("manutil.other"));
        u.box.Write(kOther + "/VERSION", u.box.Read(std::string(kPatchDir) + "/VERSION"));
    }

    // The other directory and all it holds made the share user's.
    void OwnedByTheUser()
    {
        hrxtest::RunResult r = hrxtest::RunCommand(
            {"/bin/chown", "-R", std::to_string(kUser) + ":" + std::to_string(kUser),
             u.box.Path(kOther)});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // Partition i holding the checked package's image, erased flash after it.
    Bytes Written(int i) const
    {
        Bytes b = images[static_cast<size_t>(i)];
        b.resize(config.parts[static_cast<size_t>(i)].size, 0xFF);
        return b;
    }
    Bytes Device(int i) const { return simflash::ReadDevice(u.box.Path(kSim), i); }
    void ExpectTheCheckedImagesWritten() const
    {
        for (int i = 0; i < static_cast<int>(std::size(kFiles)); ++i) {
            EXPECT_TRUE(SameBytes(Written(i), Device(i))) << kFiles[i];
        }
    }

    // What every run with a swap must show: the swap happened, the run
    // completed as a clean one does, the checked package's boot-loader
    // script ran and none of the other directory's programs did.
    void ExpectTheCheckedPackageUsed(const hrxtest::RunResult &r) const
    {
        ASSERT_TRUE(u.Exists("/tmp/swapped")) << updtest::Dump(r);
        EXPECT_EQ(r.status, 0) << updtest::Dump(r);
        EXPECT_EQ(u.Progress(), "R:0");
        EXPECT_TRUE(Has(r, "Congratulations!! The update has been completed!!"))
            << updtest::Dump(r);
        EXPECT_TRUE(u.Exists("/tmp/uboot.checked")) << updtest::Dump(r);
        EXPECT_FALSE(u.Exists("/tmp/uboot.other")) << updtest::Dump(r);
        EXPECT_FALSE(u.Exists("/tmp/manutil.other")) << updtest::Dump(r);
        EXPECT_FALSE(HasPrefix(r, "refuse to run untrusted program")) << updtest::Dump(r);
    }
};

} // namespace

// The package's own preparation program makes the swap (it is the one event
// between the entry and the flash stage of a group update): the flash stage
// that follows enters the patch directory again, looks for "noflashupdate",
// runs the boot-loader script and writes the images, all from the checked
// package, and the run's end removes the checked package's "b@ckup", not
// the other directory's.
TEST(UpdaterPatchSwap, TheFlashStageUsesTheCheckedPackage)
{
    struct Case {
        const char *what;
        bool users;         // the share user's own directory; else an old package of root's
        bool noFlashUpdate; // it holds "noflashupdate"
    } cases[] = {
        {"the share user's directory", true, false},
        {"the share user's directory asking to skip the flash", true, true},
        {"an old package of root's", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Swap s;
        ASSERT_NO_FATAL_FAILURE(s.Build());
        s.u.Script(std::string(kPatchDir) + "/updater_manutil", kSwap + Records("manutil.checked"));
        if (c.noFlashUpdate) {
            s.u.box.Write(kOther + "/noflashupdate", "");
        }
        s.u.box.Write(kOther + "/b@ckup/keep", "keep");
        if (c.users) {
            ASSERT_NO_FATAL_FAILURE(s.OwnedByTheUser());
        }
        hrxtest::RunResult r = s.u.Run({"-g"});
        ASSERT_NO_FATAL_FAILURE(s.ExpectTheCheckedPackageUsed(r));
        EXPECT_TRUE(s.u.Exists("/tmp/manutil.checked"));
        EXPECT_FALSE(Has(r, "==== Skip flash update ====")) << updtest::Dump(r);
        s.ExpectTheCheckedImagesWritten();
        EXPECT_EQ(s.u.box.Read(std::string(kPatchDir) + "/b@ckup/keep"), "keep");
    }
}

// A whole update, the swap made as the analysis syncs its line of the update
// log (a file operation the device layer hands to a hook). The other
// directory is a copy of the package with programs and images of its own.
// The preparation program and the boot-loader script that run, the images
// written and the files of the migration copy are the checked package's.
TEST(UpdaterPatchSwap, AWholeUpdateUsesTheCheckedPackage)
{
    for (bool users : {true, false}) {
        SCOPED_TRACE(users ? "the share user's directory" : "an old package of root's");
        Swap s(true);
        ASSERT_NO_FATAL_FAILURE(s.Build());
        s.u.Script(std::string(kPatchDir) + "/updater_manutil", Records("manutil.checked"));
        // Every file of the package has its line, as the migration copy asks.
        std::vector<std::string> names = {"VERSION", "updater", "hda1.tgz", "updater_manutil",
                                          "uboot_do_upd.sh"};
        names.insert(names.end(), std::begin(kFiles), std::end(kFiles));
        std::string err;
        ASSERT_TRUE(simpkg::WriteChecksumList(s.u.box.Path(kPatchDir), names, &err)) << err;
        hrxtest::RunResult cp = hrxtest::RunCommand(
            {"/bin/cp", "-a", "-n", "-T", s.u.box.Path(kPatchDir), s.u.box.Path(kOther)});
        ASSERT_EQ(cp.status, 0) << cp.err;
        if (users) {
            ASSERT_NO_FATAL_FAILURE(s.OwnedByTheUser());
        }
        const std::string log = "/var/log/vornupdate.log";
        // Each line of the log is synced; the analysis's follows the entry.
        s.u.Script("/run/swap.sh", "[ \"$1 $2\" = \"fsync " + log +
                                       "\" ] || exit 0\ngrep -q 'Upgrade from version' " + log +
                                       " || exit 0\n" + kSwap);
        s.u.box.Write(kSim + "/devlayer.conf", "watch " + log + "\nhook-file /run/swap.sh\n");
        hrxtest::RunResult r = s.u.Run({});
        ASSERT_NO_FATAL_FAILURE(s.ExpectTheCheckedPackageUsed(r));
        EXPECT_TRUE(s.u.Exists("/tmp/manutil.checked"));
        s.ExpectTheCheckedImagesWritten();
        EXPECT_TRUE(Has(r, "successfully backup image for System Migration in path "
                           "(/tmpRoot/.vorn/patch)."))
            << updtest::Dump(r);
        for (const char *file : {"zImage", "updater_manutil"}) {
            EXPECT_TRUE(s.RootFile(std::string("/.vorn/patch/") + file) ==
                        s.u.box.Read(kAway + "/" + file))
                << file << " is not the checked package's";
        }
    }
}

// The write fails (the first directory-entry request is refused), so the run
// puts the flash back from its backup; the swap is made as the backup's
// marker is written, before the write and its rollback. The
// directory now at the name holds a "b@ckup" with copies of its own for
// every partition. The rollback puts back the copies the run made in the
// checked directory: the flash is as the run found it, and the other
// directory's copies are neither written into the flash nor changed.
TEST(UpdaterPatchSwap, TheRollbackPutsBackTheCheckedBackup)
{
    for (bool users : {true, false}) {
        SCOPED_TRACE(users ? "the share user's directory" : "an old package of root's");
        Swap s;
        ASSERT_NO_FATAL_FAILURE(s.Build());
        std::vector<Bytes> before;
        std::vector<std::string> planted; // the copies' names in "b@ckup"
        for (size_t i = 0; i < std::size(kFiles); ++i) {
            before.push_back(s.Device(static_cast<int>(i)));
            const std::string copy = "/b@ckup/mtd_" + s.config.parts[i].name;
            s.u.box.Write(kOther + copy, Text(updtest::SeededImage("planted " + copy, 4096)));
            planted.push_back(copy);
        }
        if (users) {
            ASSERT_NO_FATAL_FAILURE(s.OwnedByTheUser());
        }
        // The first file operation on the marker (or the new one beside it).
        const std::string marker = std::string(kPatchDir) + "/b@ckup/complete";
        s.u.Script("/run/swap.sh",
                   "case \"$2 $3\" in *\"" + marker + "\"*) ;; *) exit 0 ;; esac\n" + kSwap);
        std::string err;
        ASSERT_TRUE(simflash::WriteConf(s.u.box.Path(kSim),
                                        "fail fis mtd5 1 EIO\nwatch " + std::string(kPatchDir) +
                                            "\nhook-file /run/swap.sh\n",
                                        &err))
            << err;
        hrxtest::RunResult r = s.u.Run({});
        ASSERT_TRUE(s.u.Exists("/tmp/swapped")) << updtest::Dump(r);
        EXPECT_EQ(r.status, 20) << updtest::Dump(r);
        for (size_t i = 0; i < std::size(kFiles); ++i) {
            EXPECT_TRUE(SameBytes(before[i], s.Device(static_cast<int>(i)))) << kFiles[i];
            // The other directory is at the patch directory's name now.
            EXPECT_EQ(s.u.box.Read(kPatchDir + planted[i]),
                      Text(updtest::SeededImage("planted " + planted[i], 4096)))
                << planted[i];
        }
    }
}
