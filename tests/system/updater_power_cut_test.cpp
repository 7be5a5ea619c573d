// The power goes at one device call of a whole update, and the appliance
// comes back: /tmp (a tmpfs) is empty, the kernel lays out the flash
// partitions from the directory on the flash, and the flash, the system
// partition and the volume are as the cut left them. The same package is then
// run again, as a user would. A cut point recovers when that second run ends
// with exit 0 and the flash holds exactly what an uninterrupted update
// leaves. Whatever else it does, a second run must never report success
// (exit 0) with a flash that differs from that: a failure is allowed, a
// false success is not.
//
// Two packages: the demo's kind (new boot loader, kernel, ramdisk and vendor
// images, each fitting its partition; RedBoot Config and the directory's own
// partition stay), and one whose kernel is one erase block larger than its
// partition, so that the update grows zImage by a block, moves rd.gz up by
// one and shrinks it by one.
//
// The device layer's "cut N" kills every process of the sandbox at the Nth
// call that reads or changes the flash (that call never reaches it); "cut N
// half" lets the first half of a write's bytes, of an erase's blocks or of a
// rewritten directory block reach the flash first. The flash is written
// synchronously by the layer, so what it holds after the kill is what a real
// power cut would leave. Files on the volume are another matter: a killed
// process leaves its written data in the page cache, which survives here but
// not on the appliance.
//
// Cut points, found from the journal of a clean run of the same update:
// every erase, partition and directory request, and every kStride-th of its
// other flash calls (reads, writes and read-backs; the whole set of some 860
// calls takes too long for CI). Half-way: every directory request, every
// erase of more than one block (half of a one-block erase clears nothing: the
// whole cut covers it) and every kHalfStride-th write. Which of them must
// recover is a rule on the kind of call the power went at (today: every
// kind, so every cut point), never a list of call numbers, which moves
// whenever the update makes one flash call more or less.
//
// Under the target's emulator each matrix runs a spread: one cut point of
// each class (the kind of call, the partition or directory record it
// touches, and the program that made it) of its set (hrxtest/matrix.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "hrxtest/matrix.h"
#include "simflash/flash.h"
#include "updater_box.h"

using updtest::kPatchDir;
using updtest::UpdaterBox;

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kSim = "/run/sim";

constexpr uint32_t kStride = 41;
constexpr uint32_t kHalfStride = 5;

struct Image {
    const char *file;
    uint32_t length;
};
using Package = std::vector<Image>;
const Package kDemo = {
    {"RedBoot.msys", 90000}, {"zImage", 700000}, {"rd.bin", 1100000}, {"vendor", 3000}};
// zImage needs 13 erase blocks of 64 KiB; its partition has 12, rd.gz 3 to spare.
const Package kRebalancing = {{"RedBoot.msys", 90000},
                              {"zImage", 12 * 0x10000 + 0x1234},
                              {"rd.bin", 1100000},
                              {"vendor", 3000}};

bool IsFlashCall(simflash::CallKind k)
{
    return k == simflash::kKindRead || k == simflash::kKindWrite || k == simflash::kKindErase ||
           k == simflash::kKindPart || k == simflash::kKindFis;
}

// The flash calls of a journal, in order ("read mtd5 0 0x100 -> 0x100 [updater]").
std::vector<simflash::JournalEntry> FlashCalls(const std::vector<std::string> &journal)
{
    std::vector<simflash::JournalEntry> out;
    for (const std::string &l : journal) {
        simflash::JournalEntry e;
        if (!simflash::ParseJournalLine(l, &e))
            continue;
        for (const char *kind : {"read", "write", "erase", "part", "fis"}) {
            if (e.kind == kind)
                out.push_back(e);
        }
    }
    return out;
}

// A RAID model with the default flash and a package of four images.
class Appliance {
public:
    UpdaterBox u;

    explicit Appliance(const Package &package) : package_(package)
    {
        u.system.info.Set("supportraid", "yes");
        u.BlockDevice("/dev/md0", 64ull << 20);
    }
    void Build()
    {
        ASSERT_NO_FATAL_FAILURE(u.Build());
        std::string err;
        ASSERT_TRUE(simflash::CreateFlash(u.box.Path(kSim), simflash::DefaultFlash(), &err)) << err;
        for (const Image &i : package_) {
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
    // The appliance starts again: /tmp is a tmpfs, and the kernel lays out
    // the partitions from the directory on the flash.
    void Reboot()
    {
        for (const auto &e : std::filesystem::directory_iterator(u.box.Path("/tmp")))
            std::filesystem::remove_all(e.path());
        std::string err;
        ASSERT_TRUE(simflash::RebootWindows(u.box.Path(kSim), simflash::DefaultFlash(), &err))
            << err;
    }
    // The journal line of the call the power went at, without its result,
    // and " (half)" when the power went half-way through it.
    std::string CutCall() const
    {
        const std::vector<std::string> j = simflash::ReadJournal(u.box.Path(kSim));
        for (size_t i = 1; i < j.size(); ++i) {
            if (j[i] == "power cut" || j[i] == "power cut half") {
                simflash::JournalEntry e;
                if (!simflash::ParseJournalLine(j[i - 1], &e))
                    return j[i - 1];
                std::string call = e.call.substr(0, e.call.find(" -> "));
                return call + " [" + e.program + "]" + (j[i] == "power cut half" ? " (half)" : "");
            }
        }
        return "(no cut)";
    }

private:
    Package package_;
};

// What an uninterrupted update of a package does.
struct CleanUpdate {
    Bytes old;  // the flash before
    Bytes want; // the flash after
    std::vector<simflash::JournalEntry> calls;
};

void RunClean(const Package &package, const std::vector<std::string> &args, CleanUpdate *out)
{
    Appliance a(package);
    ASSERT_NO_FATAL_FAILURE(a.Build());
    out->old = a.Flash();
    const uint32_t before = a.FlashCalls();
    hrxtest::RunResult r = a.u.Run(args);
    ASSERT_EQ(r.status, 0) << updtest::Dump(r);
    out->want = a.Flash();
    out->calls = FlashCalls(simflash::ReadJournal(a.u.box.Path(kSim)));
    ASSERT_EQ(out->calls.size(), a.FlashCalls() - before);
    ASSERT_FALSE(out->calls.empty());
    ASSERT_NE(out->want, out->old);
}

// Cut points (flash call numbers from 1) of an update: whole cuts at every
// erase, partition and directory request and every kStride-th other call.
std::vector<uint32_t> WholeCuts(const CleanUpdate &clean)
{
    std::vector<uint32_t> cuts;
    for (uint32_t n = 1; n <= clean.calls.size(); ++n) {
        const std::string &kind = clean.calls[n - 1].kind;
        if (n % kStride == 1 || kind == "erase" || kind == "part" || kind == "fis")
            cuts.push_back(n);
    }
    return cuts;
}

// Half-way cuts: every directory request, every erase of more than one
// block, every kHalfStride-th write.
std::vector<uint32_t> HalfCuts(const CleanUpdate &clean)
{
    std::vector<uint32_t> cuts;
    uint32_t writes = 0;
    for (uint32_t n = 1; n <= clean.calls.size(); ++n) {
        const simflash::JournalEntry &e = clean.calls[n - 1];
        const bool big_erase = e.kind == "erase" && e.args.size() == 2 &&
                               std::stoul(e.args[1], nullptr, 0) > simflash::kDefaultEraseSize;
        if (e.kind == "fis" || big_erase || (e.kind == "write" && writes++ % kHalfStride == 0))
            cuts.push_back(n);
    }
    return cuts;
}

// The class of a flash call in a spread: its kind, the partition it touches
// (the record's name for a directory request) and the program that made it.
std::string CallClass(const simflash::JournalEntry &e)
{
    const std::string what = e.kind == "fis" && !e.args.empty() ? e.args[0] : e.device;
    return e.kind + " " + what + " [" + e.program + "]";
}

// The kinds of call at which a cut must recover.
using Kinds = std::set<std::string>;
const Kinds kEveryKind = {"read", "write", "erase", "part", "fis"};

// Cuts the power at each point in turn, reboots and runs the update again;
// prints a row per point and the summary. No second run may report success
// with another flash than a clean update's; a cut at a call of one of the
// kinds in `mustRecover` must recover.
void Matrix(const Package &package, bool half, const Kinds &mustRecover,
            const std::vector<std::string> &args = {})
{
    CleanUpdate clean;
    ASSERT_NO_FATAL_FAILURE(RunClean(package, args, &clean));
    const std::vector<uint32_t> all = half ? HalfCuts(clean) : WholeCuts(clean);
    ASSERT_FALSE(all.empty());
    std::vector<std::string> classes;
    for (uint32_t n : all)
        classes.push_back(CallClass(clean.calls[n - 1]));
    std::vector<uint32_t> cuts;
    for (size_t i : hrxtest::MatrixCases(classes, 1))
        cuts.push_back(all[i]);
    auto looks = [&](const Bytes &b) {
        return b == clean.old ? "old" : b == clean.want ? "new" : "mixed";
    };

    std::vector<std::string> table;
    std::set<uint32_t> recovered;
    std::vector<std::string> false_successes;
    for (uint32_t n : cuts) {
        const simflash::JournalEntry &planned = clean.calls[n - 1];
        Appliance a(package);
        ASSERT_NO_FATAL_FAILURE(a.Build());
        const uint32_t base = a.FlashCalls();
        ASSERT_NO_FATAL_FAILURE(
            a.Conf("cut " + std::to_string(base + n) + (half ? " half" : "") + "\n"));
        hrxtest::RunResult first = a.u.Run(args);
        EXPECT_EQ(first.status, 128 + 9) << "cut " << n << updtest::Dump(first);
        const std::string call = a.CutCall();
        // The run up to the cut is the clean run: the power goes at the
        // call the clean run's journal shows there.
        EXPECT_TRUE(call.starts_with(planned.kind + " " + planned.device + " "))
            << "cut " << n << " at " << call << ", the clean run's call " << planned.call;
        const Bytes torn = a.Flash();

        ASSERT_NO_FATAL_FAILURE(a.Conf(""));
        ASSERT_NO_FATAL_FAILURE(a.Reboot());
        hrxtest::RunResult second = a.u.Run(args);
        const Bytes now = a.Flash();
        std::string outcome;
        if (second.status == 0 && now == clean.want) {
            outcome = "recovers";
            recovered.insert(n);
        } else {
            outcome = "exit " + std::to_string(second.status) + ", progress " + a.u.Progress() +
                      ", flash " + (now == torn && now != clean.old ? "as cut" : looks(now));
        }
        char line[320];
        std::snprintf(line, sizeof line, "%5u  %-52s  %-9s  %s", n, call.c_str(), looks(torn),
                      outcome.c_str());
        table.push_back(line);
        if (second.status == 0 && now != clean.want) {
            false_successes.push_back(std::to_string(n) + " " + call);
            ADD_FAILURE()
                << "cut point " << n << " (" << call
                << "): the second run reports success, but the flash differs from a clean update's"
                << updtest::Dump(second);
        }
        if (mustRecover.count(planned.kind) != 0) {
            EXPECT_EQ(outcome, "recovers")
                << "cut point " << n << " (" << call << "): a cut at a " << planned.kind
                << " call must recover" << updtest::Dump(second);
        }
    }

    std::printf("%5s  %-52s  %-9s  %s\n", "cut",
                half ? "call (its first half reached the flash)" : "call (never reached the flash)",
                "flash cut", "second run");
    for (const std::string &l : table)
        std::printf("%s\n", l.c_str());
    std::printf("%zu of %zu cut points recover by running the update again (%zu flash calls in the "
                "update)\n",
                recovered.size(), cuts.size(), clean.calls.size());
    std::printf("%zu of %zu cut points give a false success:\n", false_successes.size(),
                cuts.size());
    for (const std::string &f : false_successes)
        std::printf("  %s\n", f.c_str());
}

} // namespace

TEST(UpdaterPowerCut, RunningTheUpdateAgainAfterAPowerCut)
{
    Matrix(kDemo, false, kEveryKind);
}

TEST(UpdaterPowerCut, RunningTheUpdateAgainAfterAPowerCutHalfWayThroughACall)
{
    Matrix(kDemo, true, kEveryKind);
}

TEST(UpdaterPowerCut, RunningARebalancingUpdateAgainAfterAPowerCut)
{
    Matrix(kRebalancing, false, kEveryKind);
}

TEST(UpdaterPowerCut, RunningARebalancingUpdateAgainAfterAPowerCutHalfWayThroughACall)
{
    Matrix(kRebalancing, true, kEveryKind);
}

// A group update makes no backup: a run after a cut in the middle of the
// move finds the directory with zImage grown over rd.gz and no earlier
// directory to plan from. It completes the move itself.
TEST(UpdaterPowerCut, RunningARebalancingGroupUpdateAgainAfterAPowerCut)
{
    Matrix(kRebalancing, false, kEveryKind, {"-g"});
}

// The power goes while the kernel's partition is being written; the run
// after it fails too (the ramdisk's partition refuses every write). Its
// rollback must bring back the flash as it was before the first run, from
// the first run's complete backup, not from a copy of the torn partition.
TEST(UpdaterPowerCut, AFailedRunAfterACutRollsBackToTheFlashBeforeTheCut)
{
    // A flash call amid the kernel's partition's writes, from a clean run.
    CleanUpdate clean;
    ASSERT_NO_FATAL_FAILURE(RunClean(kDemo, {}, &clean));
    std::vector<uint32_t> kernelWrites;
    for (uint32_t n = 1; n <= clean.calls.size(); ++n) {
        if (clean.calls[n - 1].kind == "write" && clean.calls[n - 1].device == "mtd1")
            kernelWrites.push_back(n);
    }
    ASSERT_GE(kernelWrites.size(), 3u);
    const uint32_t cut = kernelWrites[kernelWrites.size() / 2];

    Appliance a(kDemo);
    ASSERT_NO_FATAL_FAILURE(a.Build());
    const Bytes old = a.Flash();
    const std::string backup = std::string(kPatchDir) + "/b@ckup";
    ASSERT_NO_FATAL_FAILURE(a.Conf("cut " + std::to_string(a.FlashCalls() + cut) + "\n"));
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
        EXPECT_TRUE(std::equal(old.begin() + p.offset, old.begin() + p.offset + p.size,
                               now.begin() + p.offset))
            << "/dev/mtd" << d;
    }
    EXPECT_TRUE(a.u.Exists(backup + "/complete"));
}
