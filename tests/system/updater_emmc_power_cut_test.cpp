// The power goes during an eMMC model's update, the appliance comes back
// (/tmp empty, the flash partitions laid out from the directory on the
// flash, the boot partition and the volume as the cut left them) and the
// same package runs again. The second run must either complete (exit 0, the
// new boot files and the new flash) or fail with the old boot files and the
// old flash back; a second run that fails as well (the ramdisk's flash
// partition refuses its writes) must end with the old ones. Where the cut
// came after the update had written and given up its backups, the second
// run finds the new system, and a failure must leave that: new boot files
// with the new flash. Never old with new.
//
// Cut points are properties of a clean run's journal, never call numbers:
// every operation the device layer saw change the boot partition or the
// boot files' backup on the volume ("watch", see sim/README.md: the copies,
// syncs, renames, removals, the directories made, the unmount), and the
// first write of each flash partition the update writes. In the native build
// every one is cut; under an emulator (the armhf build runs everything under
// qemu-arm) and in the sanitizer build a spread of them (hrxtest/matrix.h),
// so that the matrix stays within minutes there. The
// file operations' points are dealt out to shards (one test each, so that
// they run side by side and each stays well within its time limit); every
// run is guarded against a hang.
//
// What a killed program wrote stays in the page cache here, which a real
// power cut would lose: the matrix shows which states a cut leaves between
// two operations, not what an unsynced write loses. That the updater syncs
// what it relies on before it relies on it is checked on the journal's order
// in tests/unit/bootimage/emmc.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "emmc_appliance.h"
#include "hrxtest/matrix.h"

using emmctest::Bytes;
using emmctest::EmmcAppliance;
using emmctest::Files;

namespace {

const std::string kWatch = "watch /tmp/bootmnt\nwatch /volume1/vornb@ckup\n";

// In full the file operations' points are dealt out to kShards tests; as a
// spread (under an emulator, in the sanitizer build: hrxtest/matrix.h)
// kEmulatedFileCuts of them, spread evenly, to kEmulatedShards.
constexpr int kShards = 12;
constexpr int kEmulatedShards = 3;
constexpr size_t kEmulatedFileCuts = 6;
constexpr size_t kEmulatedFlashCuts = 1;
// A guard against a hung run, generous for qemu-arm on a loaded machine.
constexpr int kRunGuardSeconds = 600;

// Whether this build runs the heavy matrices as a spread.
bool AsASpread()
{
    return !hrxtest::MatrixInFull();
}

// One cut point: the Nth file operation or the Nth flash call (from 1, over
// the whole update), with its journal line for the table.
struct Cut {
    bool file;
    uint32_t n;
    std::string call;
};

// What an uninterrupted update does.
struct Clean {
    Bytes oldFlash;
    Bytes newFlash;
    std::vector<Cut> fileOps;   // every file operation
    std::vector<Cut> flashCuts; // the first write of each flash partition
};

bool IsFlashCall(const simflash::JournalEntry &e)
{
    return e.kind == "read" || e.kind == "write" || e.kind == "erase" || e.kind == "part" ||
           e.kind == "fis";
}

void RunClean(Clean *out)
{
    EmmcAppliance a;
    a.u.box.timeoutSeconds = kRunGuardSeconds;
    ASSERT_NO_FATAL_FAILURE(a.Build());
    ASSERT_NO_FATAL_FAILURE(a.Conf(kWatch));
    out->oldFlash = a.Flash();
    hrxtest::RunResult r = a.u.Run({});
    ASSERT_EQ(r.status, 0) << updtest::Dump(r);
    ASSERT_EQ(emmctest::Looks(a.BootFiles(), a), "new");
    out->newFlash = a.Flash();
    uint32_t files = 0;
    uint32_t flash = 0;
    std::set<int> written;
    for (const std::string &line : a.Journal()) {
        simflash::JournalEntry e;
        if (!simflash::ParseJournalLine(line, &e)) {
            continue;
        }
        const std::string call = e.call.substr(0, e.call.find(" -> ")) + " [" + e.program + "]";
        if (e.kind == "file") {
            out->fileOps.push_back({true, ++files, call});
        } else if (IsFlashCall(e)) {
            ++flash;
            if (e.kind == "write" && written.insert(e.mtd).second) {
                out->flashCuts.push_back({false, flash, call});
            }
        }
    }
    ASSERT_FALSE(out->fileOps.empty());
    ASSERT_FALSE(out->flashCuts.empty());
}

// All of them natively; under an emulator at most `most`, spread evenly
// from the first to the last.
std::vector<Cut> Spread(const std::vector<Cut> &all, size_t most)
{
    if (!AsASpread() || all.size() <= most) {
        return all;
    }
    std::vector<Cut> some;
    for (size_t k = 0; k < most; ++k) {
        some.push_back(all[most == 1 ? 0 : k * (all.size() - 1) / (most - 1)]);
    }
    return some;
}

int ShardsUsed()
{
    return AsASpread() ? kEmulatedShards : kShards;
}

// The points of one shard: every ShardsUsed()-th from its index.
std::vector<Cut> ShardOf(const std::vector<Cut> &points, int shard)
{
    std::vector<Cut> mine;
    for (size_t k = static_cast<size_t>(shard); k < points.size();
         k += static_cast<size_t>(ShardsUsed())) {
        mine.push_back(points[k]);
    }
    return mine;
}

// Cuts the power at one point, reboots and runs the update again (failing
// its flash write when secondFails). Returns the table row; a second run
// that ends otherwise than the rules allow is a failure of the test.
std::string CutAndRunAgain(const Cut &cut, const Clean &clean, bool secondFails, bool *recovered)
{
    EmmcAppliance a;
    a.u.box.timeoutSeconds = kRunGuardSeconds;
    a.Build();
    a.Conf(kWatch + (cut.file ? "cut-file " : "cut ") + std::to_string(cut.n) + "\n");
    if (testing::Test::HasFatalFailure()) {
        return "(no appliance)";
    }
    hrxtest::RunResult first = a.u.Run({});
    EXPECT_EQ(first.status, 128 + 9) << cut.call << updtest::Dump(first);
    const Files cutBoot = a.BootFiles();
    const std::string torn = emmctest::Looks(cutBoot, a);
    // The cut came after the update had written everything: what the second
    // run finds is the new system, and failing it must leave that.
    const bool cutLeftNew = cutBoot == a.newBoot && a.Flash() == clean.newFlash;

    a.Reboot();
    std::string rules = kWatch;
    if (secondFails) {
        // The ramdisk's partition refuses the three attempts of this run's
        // write; its rollback's writes go through.
        const uint32_t done = a.State().calls[simflash::kKindWrite][2];
        rules += "fail write mtd2 " + std::to_string(done + 1) + " EIO 3\n";
    }
    a.Conf(rules);
    hrxtest::RunResult second = a.u.Run({});
    const Files boot = a.BootFiles();
    const Bytes flash = a.Flash();
    const bool isNew = second.status == 0 && boot == a.newBoot && flash == clean.newFlash;
    const bool isOld =
        second.status != 0 && ((boot == a.oldBoot && flash == clean.oldFlash) ||
                               (cutLeftNew && boot == a.newBoot && flash == clean.newFlash));
    *recovered = isNew;
    const std::string outcome = "exit " + std::to_string(second.status) + ", boot " +
                                emmctest::Looks(boot, a) + ", flash " +
                                (flash == clean.oldFlash   ? "old"
                                 : flash == clean.newFlash ? "new"
                                                           : "mixed");
    if (secondFails ? !isOld : !(isNew || isOld)) {
        ADD_FAILURE() << "cut at " << cut.call << " (" << cut.n << "), then "
                      << (secondFails ? "a failing run" : "a run") << ": " << outcome
                      << updtest::Dump(second);
    }
    char line[512];
    std::snprintf(line, sizeof line, "%5u %-4s  %-66s  %-30s  %s%s", cut.n,
                  cut.file ? "file" : "mtd", cut.call.c_str(), torn.c_str(),
                  secondFails ? "failing: " : "", outcome.c_str());
    return line;
}

// Each point with and without a failing second run; prints the table.
void Matrix(const std::vector<Cut> &cuts, const Clean &clean,
            const std::vector<bool> &variants = {false, true})
{
    ASSERT_FALSE(cuts.empty());
    std::vector<std::string> table;
    size_t recovered = 0;
    size_t runs = 0;
    for (const Cut &cut : cuts) {
        for (bool secondFails : variants) {
            bool ok = false;
            table.push_back(CutAndRunAgain(cut, clean, secondFails, &ok));
            recovered += ok ? 1 : 0;
            ++runs;
        }
    }
    std::printf("%5s %-4s  %-66s  %-30s  %s\n", "cut", "of", "call (never reached the medium)",
                "boot files after the cut", "second run");
    for (const std::string &l : table) {
        std::printf("%s\n", l.c_str());
    }
    std::printf("%zu of %zu second runs complete the update\n", recovered, runs);
}

class UpdaterEmmcPowerCutShard : public testing::TestWithParam<int> {};

} // namespace

// The power goes while the kernel is written into the boot partition, and
// the run after it fails at the flash: its rollback must put back the boot
// files as they were before the first run, not the torn ones it found.
TEST(UpdaterEmmcPowerCut, AFailedRunAfterACutDuringTheInstallPutsTheOldBootFilesBack)
{
    Clean clean;
    ASSERT_NO_FATAL_FAILURE(RunClean(&clean));
    const auto zImage = std::find_if(clean.fileOps.begin(), clean.fileOps.end(), [](const Cut &c) {
        return (c.call.starts_with("file - write \"/tmp/bootmnt/") ||
                c.call.starts_with("file - copy \"/tmp/bootmnt/")) &&
               c.call.find("zImage") != std::string::npos;
    });
    ASSERT_NE(zImage, clean.fileOps.end()) << "no write of the kernel into the boot partition";
    Matrix({*zImage}, clean, {true});
}

// The power goes at a file operation of the boot partition's backup or
// install (or at the unmount, or when the backup's marker goes).
TEST_P(UpdaterEmmcPowerCutShard, RunningTheUpdateAgainAfterACutAtAFileOperation)
{
    if (GetParam() >= ShardsUsed()) {
        GTEST_SKIP() << "no cut points for this shard under an emulator";
    }
    Clean clean;
    ASSERT_NO_FATAL_FAILURE(RunClean(&clean));
    Matrix(ShardOf(Spread(clean.fileOps, kEmulatedFileCuts), GetParam()), clean);
}

INSTANTIATE_TEST_SUITE_P(Shards, UpdaterEmmcPowerCutShard, testing::Range(0, kShards));

// The boot partition is written and verified; the power goes at the flash.
TEST(UpdaterEmmcPowerCut, RunningTheUpdateAgainAfterACutAtTheFlash)
{
    Clean clean;
    ASSERT_NO_FATAL_FAILURE(RunClean(&clean));
    Matrix(Spread(clean.flashCuts, kEmulatedFlashCuts), clean);
}
