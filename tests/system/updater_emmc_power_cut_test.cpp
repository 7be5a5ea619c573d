// The power goes during an eMMC model's update, the appliance comes back
// (/tmp empty, the flash partitions laid out from the directory on the
// flash, the boot partition and the volume as the cut left them) and the
// same package runs again. The second run must either complete (exit 0, the
// new boot files and the new flash) or fail with the old boot files and the
// old flash back; a second run that fails as well (the ramdisk's flash
// partition refuses its writes) must end with the old ones.
//
// Cut points are properties of a clean run's journal, never call numbers:
// every operation the device layer saw change the boot partition or the
// boot files' backup on the volume ("watch", see sim/README.md: the copies,
// syncs, renames, removals, the directories made, the unmount), and the
// first write of each flash partition the update writes. Under an emulator
// (the armhf build runs everything under qemu-arm) a spread of them is cut,
// natively all.
//
// What a killed program wrote stays in the page cache here, which a real
// power cut would lose: the matrix shows which states a cut leaves between
// two operations, not what an unsynced write loses. That the updater syncs
// what it relies on before it relies on it is checked on the journal's order
// in tests/unit/emmc.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "emmc_appliance.h"

using emmctest::Bytes;
using emmctest::EmmcAppliance;
using emmctest::Files;

namespace {

const std::string kWatch = "watch /tmp/bootmnt\nwatch /volume1/vornb@ckup\n";

// Cut points under an emulator, at most.
constexpr size_t kEmulatedFileCuts = 8;
constexpr size_t kEmulatedFlashCuts = 1;

bool Emulated()
{
    return !hrxtest::TargetEmulator().empty();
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
    return e.kind == "read" || e.kind == "write" || e.kind == "erase" || e.kind == "part" || e.kind == "fis";
}

void RunClean(Clean *out)
{
    EmmcAppliance a;
    ASSERT_NO_FATAL_FAILURE(a.Build());
    ASSERT_NO_FATAL_FAILURE(a.Conf(kWatch));
    out->oldFlash = a.Flash();
    hrxtest::RunResult r = a.u.Run({});
    ASSERT_EQ(r.status, 0) << updtest::Dump(r);
    ASSERT_EQ(a.BootFiles(), a.newBoot);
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
    if (!Emulated() || all.size() <= most) {
        return all;
    }
    std::vector<Cut> some;
    for (size_t k = 0; k < most; ++k) {
        some.push_back(all[most == 1 ? 0 : k * (all.size() - 1) / (most - 1)]);
    }
    return some;
}

// Cuts the power at each point, reboots and runs the update again (failing
// its flash write when secondFails); one row per point, and a failure for
// every second run that ends otherwise than the rules allow.
void Matrix(const std::vector<Cut> &cuts, const Clean &clean, bool secondFails)
{
    ASSERT_FALSE(cuts.empty());
    std::vector<std::string> table;
    size_t recovered = 0;
    for (const Cut &cut : cuts) {
        EmmcAppliance a;
        ASSERT_NO_FATAL_FAILURE(a.Build());
        ASSERT_NO_FATAL_FAILURE(a.Conf(kWatch + (cut.file ? "cut-file " : "cut ") + std::to_string(cut.n) + "\n"));
        hrxtest::RunResult first = a.u.Run({});
        ASSERT_EQ(first.status, 128 + 9) << cut.call << updtest::Dump(first);
        const std::string torn = emmctest::Looks(a.BootFiles(), a);

        ASSERT_NO_FATAL_FAILURE(a.Reboot());
        std::string rules = kWatch;
        if (secondFails) {
            // The ramdisk's partition refuses the three attempts of this run's
            // write; its rollback's writes go through.
            const uint32_t done = a.State().calls[simflash::kKindWrite][2];
            rules += "fail write mtd2 " + std::to_string(done + 1) + " EIO 3\n";
        }
        ASSERT_NO_FATAL_FAILURE(a.Conf(rules));
        hrxtest::RunResult second = a.u.Run({});
        const Files boot = a.BootFiles();
        const Bytes flash = a.Flash();
        const bool isNew = second.status == 0 && boot == a.newBoot && flash == clean.newFlash;
        const bool isOld = second.status != 0 && boot == a.oldBoot && flash == clean.oldFlash;
        recovered += isNew ? 1 : 0;
        const std::string outcome = "exit " + std::to_string(second.status) + ", boot " + emmctest::Looks(boot, a) +
                                    ", flash " +
                                    (flash == clean.oldFlash   ? "old"
                                     : flash == clean.newFlash ? "new"
                                                               : "mixed");
        char line[400];
        std::snprintf(line, sizeof line, "%5u %-4s  %-64s  %-18s  %s", cut.n, cut.file ? "file" : "mtd",
                      cut.call.c_str(), torn.substr(0, 18).c_str(), outcome.c_str());
        table.push_back(line);
        if (secondFails ? !isOld : !(isNew || isOld)) {
            ADD_FAILURE() << "cut at " << cut.call << " (" << cut.n << "): the second run ends with " << outcome
                          << updtest::Dump(second);
        }
    }
    std::printf("%5s %-4s  %-64s  %-18s  %s\n", "cut", "of", "call (never reached the medium)", "boot files cut",
                secondFails ? "second run (its flash write fails)" : "second run");
    for (const std::string &l : table) {
        std::printf("%s\n", l.c_str());
    }
    std::printf("%zu of %zu second runs complete the update\n", recovered, cuts.size());
}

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
    Matrix({*zImage}, clean, true);
}

TEST(UpdaterEmmcPowerCut, RunningTheUpdateAgainAfterACutAtAFileOperation)
{
    Clean clean;
    ASSERT_NO_FATAL_FAILURE(RunClean(&clean));
    Matrix(Spread(clean.fileOps, kEmulatedFileCuts), clean, false);
}

TEST(UpdaterEmmcPowerCut, AFailingRunAfterACutAtAFileOperationPutsTheOldBack)
{
    Clean clean;
    ASSERT_NO_FATAL_FAILURE(RunClean(&clean));
    Matrix(Spread(clean.fileOps, kEmulatedFileCuts), clean, true);
}

// The boot partition is written and verified; the power goes at the flash.
TEST(UpdaterEmmcPowerCut, AFailingRunAfterACutAtTheFlashPutsTheOldBootFilesBack)
{
    Clean clean;
    ASSERT_NO_FATAL_FAILURE(RunClean(&clean));
    Matrix(Spread(clean.flashCuts, kEmulatedFlashCuts), clean, true);
    Matrix(Spread(clean.flashCuts, kEmulatedFlashCuts), clean, false);
}
