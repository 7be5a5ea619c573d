// The flash backup "b@ckup" of the patch directory belongs to the run that
// made it. A run cut off by a power failure leaves a complete backup, the
// only copy of the old images; a later run of the same package, over a flash
// that run left, goes on from it. A run over a flash that another package
// has since written makes a backup of its own, so that its rollback brings
// back the flash as that run found it. Once the write and its check have
// succeeded the backup is no longer what a next run may go on from: its
// marker goes, durably, before the post-action.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "simflash/flash.h"
#include "simpkg/package.h"
#include "updater_box.h"

using updtest::kPatchDir;
using updtest::UpdaterBox;

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kSim = "/run/sim";
const std::string kOther = "/volume1/updB"; // where the second package is unpacked

struct Image {
    const char *file;
    uint32_t length;
};
// New boot loader, kernel, ramdisk and vendor images, each fitting its
// partition of the default flash.
const std::vector<Image> kImages = {
    {"RedBoot.msys", 90000}, {"zImage", 700000}, {"rd.bin", 1100000}, {"vendor", 3000}};
// Another package: the same boot loader, but a kernel that needs one erase
// block more than its partition has (its update grows zImage by a block and
// moves rd.gz up by one), and a ramdisk and vendor image of its own.
const std::vector<Image> kOtherImages = {
    {"zImage", 12 * 0x10000 + 0x1234}, {"rd.bin", 1000000}, {"vendor", 2000}};

class Appliance {
public:
    UpdaterBox u;

    Appliance()
    {
        u.system.info.Set("supportraid", "yes");
        u.BlockDevice("/dev/md0", 64ull << 20);
    }
    void Build()
    {
        ASSERT_NO_FATAL_FAILURE(u.Build());
        std::string err;
        ASSERT_TRUE(simflash::CreateFlash(u.box.Path(kSim), simflash::DefaultFlash(), &err)) << err;
        Images(kPatchDir, kImages, "");
    }
    // A second package in another directory, with images of its own.
    void BuildOther()
    {
        simpkg::Package p = u.package;
        p.updater = HRXTEST_UPDATER;
        std::string err;
        ASSERT_TRUE(simpkg::WritePackage(u.box.Path(kOther), p, &err)) << err;
        Images(kOther, {kImages[0]}, "");
        Images(kOther, kOtherImages, "other ");
    }
    void Images(const std::string &dir, const std::vector<Image> &images, const std::string &seed)
    {
        for (const Image &i : images) {
            const Bytes b = updtest::SeededImage(seed + i.file, i.length);
            u.box.Write(dir + "/" + i.file, std::string(b.begin(), b.end()));
        }
    }
    void Conf(const std::string &rules)
    {
        std::string err;
        ASSERT_TRUE(simflash::WriteConf(u.box.Path(kSim), rules, &err)) << err;
    }
    simflash::State State() const
    {
        simflash::State st{};
        std::string err;
        EXPECT_TRUE(simflash::ReadState(u.box.Path(kSim), &st, &err)) << err;
        return st;
    }
    // Calls that read or change the flash so far, as "cut N" counts them.
    uint32_t FlashCalls() const
    {
        const simflash::State st = State();
        uint32_t n = 0;
        for (simflash::CallKind k : {simflash::kKindRead, simflash::kKindWrite,
                                     simflash::kKindErase, simflash::kKindPart, simflash::kKindFis})
            n += st.calls[k][simflash::kMaxDevices];
        return n;
    }
    // The number the next directory-entry request will have.
    std::string NextFis() const { return std::to_string(State().calls[simflash::kKindFis][5] + 1); }
    Bytes Flash() const { return simflash::ReadImage(u.box.Path(kSim), 0, State().flash_size); }
    // The appliance starts again: /tmp is empty, the partitions are laid out
    // from the directory on the flash.
    void Reboot()
    {
        for (const auto &e : std::filesystem::directory_iterator(u.box.Path("/tmp")))
            std::filesystem::remove_all(e.path());
        std::string err;
        ASSERT_TRUE(simflash::RebootWindows(u.box.Path(kSim), simflash::DefaultFlash(), &err))
            << err;
    }
    // The journal line of the call the power went at.
    std::string CutCall() const
    {
        const std::vector<std::string> j = simflash::ReadJournal(u.box.Path(kSim));
        for (size_t i = 1; i < j.size(); ++i) {
            if (j[i] == "power cut" || j[i] == "power cut half")
                return j[i - 1];
        }
        return "(no cut)";
    }
    // The first run of the package is cut off amid the kernel's writes: its
    // complete backup stays, the kernel's partition is torn.
    void CutAmidTheKernel()
    {
        ASSERT_NO_FATAL_FAILURE(Conf("cut " + std::to_string(FlashCalls() + 520) + "\n"));
        hrxtest::RunResult first = u.Run({});
        ASSERT_EQ(first.status, 128 + 9) << updtest::Dump(first);
        ASSERT_TRUE(CutCall().starts_with("write mtd1 ")) << CutCall();
        ASSERT_TRUE(u.Exists(std::string(kPatchDir) + "/b@ckup/complete"));
        ASSERT_NO_FATAL_FAILURE(Conf(""));
        ASSERT_NO_FATAL_FAILURE(Reboot());
    }
};

::testing::AssertionResult SameFlash(const Bytes &want, const Bytes &have)
{
    if (want.size() != have.size())
        return ::testing::AssertionFailure() << have.size() << " bytes, expected " << want.size();
    auto d = std::mismatch(want.begin(), want.end(), have.begin());
    if (d.first == want.end())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "first difference at offset " << (d.first - want.begin());
}

} // namespace

// The run after the cut fails too (the boot loader's directory entry is
// refused once): its rollback brings back the flash as it was before the
// cut-off run, from that run's complete backup.
// Under the caller's umask as well: the backup the updater made is its own
// whatever mode bits the umask left on it.
TEST(UpdaterFlashBackup, ARunAfterACutRollsBackToTheFlashBeforeTheCutOffRun)
{
    for (mode_t mask : {022, 002}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        const hrxtest::ScopedUmask scope(mask);
        Appliance a;
        ASSERT_NO_FATAL_FAILURE(a.Build());
        const Bytes old = a.Flash();
        ASSERT_NO_FATAL_FAILURE(a.CutAmidTheKernel());
        ASSERT_FALSE(SameFlash(old, a.Flash()));

        ASSERT_NO_FATAL_FAILURE(a.Conf("fail fis mtd5 " + a.NextFis() + " EIO\n"));
        hrxtest::RunResult again = a.u.Run({});
        EXPECT_EQ(again.status, 20) << updtest::Dump(again);
        EXPECT_GE(updtest::IndexOfContaining(again, "keep the complete backup of an earlier run"),
                  0)
            << updtest::Dump(again);
        EXPECT_TRUE(SameFlash(old, a.Flash()));
    }
}

// After the cut a share user gave each copy of the complete backup a second
// name elsewhere on the volume (the directory of an older updater let them
// search it). A second name changes no copy: the next run goes on from the
// backup, and its rollback brings back the flash as it was before the
// cut-off run, not the torn one.
TEST(UpdaterFlashBackup, ACopyLinkedFromOutsideAfterACutIsStillTakenUp)
{
    Appliance a;
    ASSERT_NO_FATAL_FAILURE(a.Build());
    const Bytes old = a.Flash();
    ASSERT_NO_FATAL_FAILURE(a.CutAmidTheKernel());
    const std::string backup = a.u.box.Path(std::string(kPatchDir) + "/b@ckup");
    int linked = 0;
    for (const auto &e : std::filesystem::directory_iterator(backup)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("mtd_", 0) != 0)
            continue;
        ASSERT_EQ(link(e.path().c_str(), a.u.box.Path("/volume1/share-" + name).c_str()), 0)
            << e.path();
        ++linked;
    }
    ASSERT_GT(linked, 0);
    ASSERT_NO_FATAL_FAILURE(a.Conf("fail fis mtd5 " + a.NextFis() + " EIO\n"));
    hrxtest::RunResult again = a.u.Run({});
    EXPECT_EQ(again.status, 20) << updtest::Dump(again);
    EXPECT_GE(updtest::IndexOfContaining(again, "keep the complete backup of an earlier run"), 0)
        << updtest::Dump(again);
    EXPECT_TRUE(SameFlash(old, a.Flash()));
}

// The cut-off run left its complete backup open to its group, as an
// updater under the caller's umask 002 once did (the directory 0775, its
// files 0664), with a file of its own beside the copies. It is root's all
// the same: the next run goes on from it, closes it (0700, its copies 0644)
// before anything is written, and its rollback brings back the flash as it
// was before the cut-off run.
TEST(UpdaterFlashBackup, AnEarlierBackupOpenToItsGroupIsTakenUp)
{
    Appliance a;
    ASSERT_NO_FATAL_FAILURE(a.Build());
    const Bytes old = a.Flash();
    ASSERT_NO_FATAL_FAILURE(a.CutAmidTheKernel());
    const std::string backup = std::string(kPatchDir) + "/b@ckup";
    a.u.box.Write(backup + "/notes", "kept\n");
    for (const auto &e : std::filesystem::directory_iterator(a.u.box.Path(backup)))
        ASSERT_EQ(chmod(e.path().c_str(), 0664), 0) << e.path();
    ASSERT_EQ(chmod(a.u.box.Path(backup).c_str(), 0775), 0);

    // The modes as the backup stage finds them, once the earlier backup was
    // looked at: at the first progress write after "P:30" (the hook runs
    // before each write, and sees the line the last one left).
    const std::string seen = "/run/sim/modes";
    a.u.Script("/run/sim/modes-hook",
               "[ -e " + seen +
                   " ] && exit 0\n"
                   "case \"$(cat /tmp/update.progress 2>/dev/null)\" in P:30*)\n"
                   "  stat -c '%a %n' " +
                   backup + " " + backup + "/mtd_zImage " + backup + "/notes >" + seen +
                   ";;\n"
                   "esac\n");
    ASSERT_NO_FATAL_FAILURE(a.Conf("fail fis mtd5 " + a.NextFis() +
                                   " EIO\nwatch /tmp/update.progress\n"
                                   "hook-file /run/sim/modes-hook\n"));
    hrxtest::RunResult again = a.u.Run({});
    EXPECT_EQ(again.status, 20) << updtest::Dump(again);
    EXPECT_GE(updtest::IndexOfContaining(again, "keep the complete backup of an earlier run"), 0)
        << updtest::Dump(again);
    EXPECT_LT(updtest::IndexOfContaining(again, "a fresh one is made"), 0) << updtest::Dump(again);
    EXPECT_TRUE(SameFlash(old, a.Flash()));
    EXPECT_EQ(a.u.box.Read(seen),
              "700 " + backup + "\n644 " + backup + "/mtd_zImage\n664 " + backup + "/notes\n");
}

// Between the cut-off run and its next run, another package was installed.
// The backup of the cut-off run describes a flash that is gone: the next run
// saves the flash as it finds it, and its failure brings back exactly that.
TEST(UpdaterFlashBackup, AnEarlierBackupIsNotPutBackOverAnotherPackagesUpdate)
{
    Appliance a;
    ASSERT_NO_FATAL_FAILURE(a.Build());
    ASSERT_NO_FATAL_FAILURE(a.CutAmidTheKernel());

    ASSERT_NO_FATAL_FAILURE(a.BuildOther());
    hrxtest::RunResult other = a.u.Run({}, kOther + "/updater");
    ASSERT_EQ(other.status, 0) << updtest::Dump(other);
    ASSERT_NO_FATAL_FAILURE(a.Reboot());
    const Bytes installed = a.Flash();

    ASSERT_NO_FATAL_FAILURE(a.Conf("fail fis mtd5 " + a.NextFis() + " EIO\n"));
    hrxtest::RunResult again = a.u.Run({});
    EXPECT_EQ(again.status, 20) << updtest::Dump(again);
    EXPECT_LT(updtest::IndexOfContaining(again, "keep the complete backup of an earlier run"), 0)
        << updtest::Dump(again);
    EXPECT_TRUE(SameFlash(installed, a.Flash()));
}

// The marker of the complete backup goes, and the removal is synced, after
// the write and its check and before the post-action: a power cut after a
// successful update cannot bring it back for a later run to trust.
TEST(UpdaterFlashBackup, TheMarkerGoesDurablyBeforeThePostAction)
{
    Appliance a;
    a.u.box.options.insert(a.u.box.options.end(), {"--preload", HRXTEST_RECORDER_PRELOAD});
    ASSERT_NO_FATAL_FAILURE(a.Build());
    hrxtest::RunResult r = a.u.Run({});
    ASSERT_EQ(r.status, 0) << updtest::Dump(r);
    // The recorder's lines: "progress P:60", "fsync <path>", ...
    std::vector<std::string> rec;
    std::istringstream in(a.u.box.Read("/run/sim/record"));
    for (std::string l; std::getline(in, l);)
        rec.push_back(l);
    auto first = [&](const std::string &prefix) {
        auto it = std::find_if(rec.begin(), rec.end(),
                               [&](const std::string &l) { return l.starts_with(prefix); });
        return it - rec.begin();
    };
    const long writing = first("progress P:60");
    const long postAction = first("progress C:");
    ASSERT_LT(writing, postAction) << ::testing::PrintToString(rec);
    const std::string sync = "fsync " + std::string(kPatchDir) + "/b@ckup";
    EXPECT_TRUE(std::find(rec.begin() + writing, rec.begin() + postAction, sync) !=
                rec.begin() + postAction)
        << ::testing::PrintToString(rec);
    EXPECT_FALSE(a.u.Exists(std::string(kPatchDir) + "/b@ckup"));
}
