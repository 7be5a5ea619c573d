// The power goes at one device call of a whole update of the demo's kind
// (new boot loader, kernel, ramdisk and vendor images; RedBoot Config and the
// directory's own partition stay), and the appliance comes back: /tmp (a
// tmpfs) is empty, the flash, the system partition and the volume are as the
// cut left them. The same package is then run again, as a user would. A cut
// point recovers when that second run ends with exit 0 and the flash holds
// exactly what an uninterrupted update leaves.
//
// The device layer's "cut N" kills every process of the sandbox at the Nth
// call that reads or changes the flash (that call never reaches it). The
// flash is written synchronously by the layer, so what it holds after the
// kill is what a real power cut would leave between two calls. Files on the
// volume are another matter: a killed process leaves its written data in the
// page cache, which survives here but not on the appliance.
//
// Cut points: every erase, partition and directory request of the update,
// and every kStride-th of its other flash calls (reads, writes and
// read-backs; the whole set of some 840 calls takes too long for CI). The
// points that recovered when this test was written are kept in kRecovering:
// one of them failing is a regression.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "simflash/flash.h"
#include "updater_box.h"

using updtest::kPatchDir;
using updtest::UpdaterBox;

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kSim = "/run/sim";

constexpr uint32_t kStride = 41;

// The cut points (flash call numbers) whose second run recovers.
const std::set<uint32_t> kRecovering = {
    1,   42,  83,  124, 165, 206, 247, 288, 329, 370, 411, 452, 465, 466, 467, 485, 486, 487, 488, 489, 490, 491,
    493, 534, 575, 616, 621, 622, 623, 624, 625, 626, 627, 628, 657, 698, 739, 780, 821, 832, 833, 834, 837,
};

struct Image {
    const char *file;
    uint32_t length;
};
const Image kImages[] = {{"RedBoot.msys", 90000}, {"zImage", 700000}, {"rd.bin", 1100000}, {"vendor", 3000}};

bool IsFlashCall(simflash::CallKind k)
{
    return k == simflash::kKindRead || k == simflash::kKindWrite || k == simflash::kKindErase ||
           k == simflash::kKindPart || k == simflash::kKindFis;
}

// The flash calls of a journal, in order ("read mtd5 0 0x100 -> 0x100 [updater]").
std::vector<std::string> FlashCalls(const std::vector<std::string> &journal)
{
    std::vector<std::string> out;
    for (const std::string &l : journal) {
        for (const char *kind : {"read ", "write ", "erase ", "part ", "fis "}) {
            if (l.starts_with(kind))
                out.push_back(l);
        }
    }
    return out;
}

// A RAID model with the default flash and a package with the four images.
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
        for (const Image &i : kImages) {
            const Bytes b = updtest::SeededImage(i.file, i.length);
            u.box.Write(std::string(kPatchDir) + "/" + i.file, std::string(b.begin(), b.end()));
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
    uint32_t FlashCalls() const
    {
        const simflash::State st = State();
        uint32_t n = 0;
        for (int k = 0; k < simflash::kKindCount; ++k) {
            if (IsFlashCall(static_cast<simflash::CallKind>(k)))
                n += st.calls[k][simflash::kMaxDevices];
        }
        return n;
    }
    Bytes Flash() const { return simflash::ReadImage(u.box.Path(kSim), 0, State().flash_size); }
    // The appliance starts again: /tmp is a tmpfs.
    void Reboot()
    {
        for (const auto &e : std::filesystem::directory_iterator(u.box.Path("/tmp")))
            std::filesystem::remove_all(e.path());
    }
    // The journal line of the call the power went at, without its result.
    std::string CutCall() const
    {
        const std::vector<std::string> j = simflash::ReadJournal(u.box.Path(kSim));
        for (size_t i = 1; i < j.size(); ++i) {
            if (j[i] == "power cut") {
                std::string l = j[i - 1];
                const size_t arrow = l.find(" -> ");
                const size_t prog = l.rfind(" [");
                return l.substr(0, arrow) + (prog != std::string::npos ? l.substr(prog) : "");
            }
        }
        return "(no cut)";
    }
};

} // namespace

TEST(UpdaterPowerCut, RunningTheUpdateAgainAfterAPowerCut)
{
    // The flash an uninterrupted update leaves, and how many flash calls it makes.
    Bytes want;
    Bytes old;
    uint32_t calls = 0;
    std::vector<uint32_t> cuts;
    {
        Appliance a;
        ASSERT_NO_FATAL_FAILURE(a.Build());
        old = a.Flash();
        const uint32_t before = a.FlashCalls();
        hrxtest::RunResult r = a.u.Run({});
        ASSERT_EQ(r.status, 0) << updtest::Dump(r);
        calls = a.FlashCalls() - before;
        want = a.Flash();
        const std::vector<std::string> seen = FlashCalls(simflash::ReadJournal(a.u.box.Path(kSim)));
        ASSERT_EQ(seen.size(), calls);
        for (uint32_t n = 1; n <= calls; ++n) {
            const std::string &l = seen[n - 1];
            if (n % kStride == 1 || l.starts_with("erase ") || l.starts_with("part ") || l.starts_with("fis "))
                cuts.push_back(n);
        }
    }
    ASSERT_GT(calls, 0u);
    ASSERT_NE(want, old);

    std::vector<std::string> table;
    std::set<uint32_t> recovered;
    for (uint32_t n : cuts) {
        Appliance a;
        ASSERT_NO_FATAL_FAILURE(a.Build());
        const uint32_t base = a.FlashCalls();
        ASSERT_NO_FATAL_FAILURE(a.Conf("cut " + std::to_string(base + n) + "\n"));
        hrxtest::RunResult first = a.u.Run({});
        EXPECT_EQ(first.status, 128 + 9) << "cut " << n << updtest::Dump(first);
        const std::string call = a.CutCall();
        const Bytes torn = a.Flash();

        ASSERT_NO_FATAL_FAILURE(a.Conf(""));
        ASSERT_NO_FATAL_FAILURE(a.Reboot());
        hrxtest::RunResult second = a.u.Run({});
        const Bytes now = a.Flash();
        std::string outcome;
        if (second.status == 0 && now == want) {
            outcome = "recovers";
            recovered.insert(n);
        } else {
            outcome = "exit " + std::to_string(second.status) + ", progress " + a.u.Progress() +
                      ", flash " + (now == want ? "new" : now == old ? "old" : now == torn ? "as cut" : "mixed");
        }
        char line[256];
        std::snprintf(line, sizeof line, "%5u  %-44s  %-10s  %s", n, call.c_str(),
                      torn == old ? "old" : torn == want ? "new" : "mixed", outcome.c_str());
        table.push_back(line);
        if (kRecovering.count(n) != 0) {
            EXPECT_EQ(outcome, "recovers") << "cut point " << n << " (" << call
                                           << ") recovered before" << updtest::Dump(second);
        }
    }

    std::printf("%5s  %-44s  %-10s  %s\n", "cut", "call (never reached the flash)", "flash cut", "second run");
    for (const std::string &l : table)
        std::printf("%s\n", l.c_str());
    std::printf("%zu of %zu cut points recover by running the update again (%u flash calls in the update)\n",
                recovered.size(), cuts.size(), calls);
    std::string found;
    for (uint32_t n : recovered)
        found += std::to_string(n) + ", ";
    std::printf("recovering: {%s}\n", found.c_str());
}

// The power goes while the kernel's partition is being written; the run
// after it fails too (the ramdisk's partition refuses every write). Its
// rollback must bring back the flash as it was before the first run, from
// the first run's complete backup, not from a copy of the torn partition.
TEST(UpdaterPowerCut, AFailedRunAfterACutRollsBackToTheFlashBeforeTheCut)
{
    Appliance a;
    ASSERT_NO_FATAL_FAILURE(a.Build());
    const Bytes old = a.Flash();
    const std::string backup = std::string(kPatchDir) + "/b@ckup";
    // A flash call amid the kernel's partition's writes.
    ASSERT_NO_FATAL_FAILURE(a.Conf("cut " + std::to_string(a.FlashCalls() + 520) + "\n"));
    hrxtest::RunResult first = a.u.Run({});
    ASSERT_EQ(first.status, 128 + 9) << updtest::Dump(first);
    ASSERT_TRUE(a.CutCall().starts_with("write mtd1 ")) << a.CutCall();
    ASSERT_NE(a.Flash(), old);
    ASSERT_TRUE(a.u.Exists(backup + "/complete"));

    ASSERT_NO_FATAL_FAILURE(a.Reboot());
    ASSERT_NO_FATAL_FAILURE(a.Conf("fail write mtd2 1 EIO all\n"));
    hrxtest::RunResult second = a.u.Run({});
    EXPECT_EQ(second.status, 20) << updtest::Dump(second);
    EXPECT_GE(updtest::IndexOfContaining(second, "keep the complete backup of an earlier run"), 0)
        << updtest::Dump(second);
    // rd.gz could not be put back (it takes no write), so the backup stays;
    // every other partition and the directory are as before the first run.
    const Bytes now = a.Flash();
    const simflash::FlashConfig config = simflash::DefaultFlash();
    for (size_t d = 0; d < config.parts.size(); ++d) {
        if (d == 2)
            continue;
        const simflash::Partition &p = config.parts[d];
        EXPECT_TRUE(std::equal(old.begin() + p.offset, old.begin() + p.offset + p.size, now.begin() + p.offset))
            << "/dev/mtd" << d;
    }
    EXPECT_TRUE(a.u.Exists(backup + "/complete"));
}
