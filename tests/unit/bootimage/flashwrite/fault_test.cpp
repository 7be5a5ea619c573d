// Every device call of a whole write fails once, in turn: a clean run counts
// the calls of one kind, then each of them is failed on a fresh flash. After
// each run the flash must hold exactly what the rules say, and the rollback
// must then bring back the flash as it was, byte for byte.
//
// Rules for one failed call: a failed unlock, erase range, copy write or
// read-back costs the attempt and the next one writes the partition whole
// (nothing is written over a range whose erase failed); a failed partition
// placement ends the write before the partition is touched; a failed
// directory-entry request ends it with the partition written but its entry
// not rewritten.
//
// Then each device call of the rollback after a whole write fails once, in
// turn: the restore of a partition retries like the write, so every failure
// leaves the whole flash as it was before the update. The write placed every
// partition where it was, so the rollback makes no placement request at all
// (a failed placement of a restore is a case of write_check_test.cpp).
//
// Natively every call is failed; under the target's emulator a spread: the
// first and the last call of the kind on each partition (hrxtest/matrix.h).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "hrxtest/matrix.h"
#include "unit/bootimage/flashwrite/flashwrite_fixture.h"

namespace {

using flashtest::kSim;
using fwtest::Bytes;
using fwtest::ExpectedFlash;
using fwtest::SameFlash;

struct Kind {
    const char *name;
    simflash::CallKind kind;
};

void PrintTo(const Kind &k, std::ostream *os)
{
    *os << k.name;
}

// The class of a call in a matrix: its kind and the partition it touches
// (the record's name for a directory request), and the program that made it.
std::string CallClass(const std::string &line)
{
    simflash::JournalEntry call;
    if (!simflash::ParseJournalLine(line, &call))
        return line;
    const std::string what =
        call.kind == "fis" && !call.args.empty() ? call.args[0] : "mtd" + std::to_string(call.mtd);
    return call.kind + " " + what + " [" + call.program + "]";
}

// The classes of the calls of a kind in a journal, in order.
std::vector<std::string> CallClasses(const std::vector<std::string> &journal,
                                     const std::string &kind)
{
    std::vector<std::string> out;
    for (const std::string &l : journal) {
        simflash::JournalEntry call;
        if (simflash::ParseJournalLine(l, &call) && call.kind == kind)
            out.push_back(CallClass(l));
    }
    return out;
}

class FaultTest : public fwtest::FlashWriteTest, public ::testing::WithParamInterface<Kind> {
protected:
    void SetUp() override
    {
        FlashWriteTest::SetUp();
        PlanAll({0x6123, 0xA001, 0x8800, 0x2100, 0x800});
    }

    // A flash as the appliance had it before the update, and no backup (a
    // run removes it at its end).
    void Fresh()
    {
        hrxtest::RemoveAll(patch_ + "/b@ckup");
        std::string err;
        ASSERT_TRUE(simflash::CreateFlash(kSim, config_, &err)) << err;
        flashtest::Faults("");
        ResetProgress();
        ASSERT_TRUE(SameFlash(original_, Flash()));
    }

    // The call of the kind (counted over all devices) that fails, or none.
    struct Outcome {
        int rc = 0;
        std::vector<std::string> journal; // of the write only
        uint32_t calls = 0;               // calls of the kind in the write
    };
    Outcome Run(uint32_t failing)
    {
        Outcome out;
        EXPECT_EQ(UPDTBackupOldPartition(list_.data(), Count(), run_), 0);
        const uint32_t before =
            flashtest::ReadState().calls[GetParam().kind][simflash::kMaxDevices];
        if (failing != 0)
            flashtest::Faults(std::string("fail ") + GetParam().name + " any " +
                              std::to_string(before + failing) + " EIO\n");
        const size_t mark = flashtest::Journal().size();
        out.rc = UPDTDoPatch(list_.data(), Count(), run_);
        flashtest::Faults("");
        std::vector<std::string> all = flashtest::Journal();
        out.journal.assign(all.begin() + static_cast<long>(mark), all.end());
        out.calls = flashtest::ReadState().calls[GetParam().kind][simflash::kMaxDevices] - before;
        return out;
    }

    int RowOfDevice(int device) const
    {
        for (int i = 0; i < gPatchCount; ++i) {
            if (SzUPDTGetDeviceByName(gPatchTable[i].name) == fwtest::Dev(device))
                return i;
        }
        return -1;
    }
    int RowNamed(const std::string &name) const
    {
        for (int i = 0; i < gPatchCount; ++i) {
            if (name == gPatchTable[i].name)
                return i;
        }
        return -1;
    }

    // The flash after a run whose failed call is the journal line `injected`.
    Bytes Expected(const std::string &injected, int rc)
    {
        // "<kind> mtd<N> ..." or "fis mtd5 "<name>" ..."
        simflash::JournalEntry call;
        EXPECT_TRUE(simflash::ParseJournalLine(injected, &call)) << injected;
        const std::string &kind = call.kind;
        int row = RowOfDevice(call.mtd);
        if (kind == "fis" && !call.args.empty())
            row = RowNamed(call.args[0]);
        EXPECT_GE(row, 0) << injected;
        const bool ends = kind == "part" || kind == "fis";
        EXPECT_EQ(rc, ends ? -1 : 0) << injected;

        ExpectedFlash e = Expect(original_);
        for (int i = 0; i < gPatchCount; ++i) {
            if (ends && i > row)
                break;
            if (ends && i == row) {
                if (kind == "fis")
                    Written(e, i, false);
                break;
            }
            Written(e, i, false);
            const UPDTPatchEntry &r = gPatchTable[i];
            e.Entry(r.name, r.start, r.size, r.datalen);
        }
        return e.bytes;
    }
};

TEST_P(FaultTest, EachFailedCallLeavesTheFlashAsTheRulesSay)
{
    ASSERT_NO_FATAL_FAILURE(Fresh());
    Outcome clean = Run(0);
    ASSERT_EQ(clean.rc, 0);
    ASSERT_TRUE(SameFlash(AllWritten(), Flash()));
    ASSERT_EQ(UPDTRollBack(list_.data(), Count(), run_), 0);
    ASSERT_TRUE(SameFlash(original_, Flash()));
    ASSERT_GT(clean.calls, 0u);
    const std::vector<std::string> classes = CallClasses(clean.journal, GetParam().name);
    ASSERT_EQ(classes.size(), clean.calls) << "every counted call is in the journal";

    for (size_t i : hrxtest::MatrixCases(classes)) {
        const uint32_t n = static_cast<uint32_t>(i) + 1;
        SCOPED_TRACE(std::string(GetParam().name) + " call " + std::to_string(n) + " of " +
                     std::to_string(clean.calls));
        ASSERT_NO_FATAL_FAILURE(Fresh());
        Outcome run = Run(n);
        std::vector<std::string> injected;
        for (const std::string &l : run.journal) {
            simflash::JournalEntry call;
            if (simflash::ParseJournalLine(l, &call) && call.injected)
                injected.push_back(l);
        }
        ASSERT_EQ(injected.size(), 1u);
        ASSERT_TRUE(injected[0].starts_with(std::string(GetParam().name) + " ")) << injected[0];
        EXPECT_TRUE(SameFlash(Expected(injected[0], run.rc), Flash())) << injected[0];
        EXPECT_EQ(UPDTRollBack(list_.data(), Count(), run_), 0);
        EXPECT_TRUE(SameFlash(original_, Flash())) << "after the rollback";
        if (HasFailure())
            break; // one broken run says it all
    }
}

TEST_P(FaultTest, EachFailedCallOfTheRollBackSparesTheOtherPartitions)
{
    auto writeAll = [&] {
        EXPECT_EQ(Run(0).rc, 0);
        EXPECT_TRUE(SameFlash(AllWritten(), Flash()));
    };
    const simflash::CallKind kind = GetParam().kind;
    auto count = [&] { return flashtest::ReadState().calls[kind][simflash::kMaxDevices]; };
    ASSERT_NO_FATAL_FAILURE(Fresh());
    writeAll();
    uint32_t before = count();
    const size_t cleanMark = flashtest::Journal().size();
    ASSERT_EQ(UPDTRollBack(list_.data(), Count(), run_), 0);
    const uint32_t calls = count() - before;
    ASSERT_TRUE(SameFlash(original_, Flash()));
    if (kind == simflash::kKindPart) {
        EXPECT_EQ(calls, 0u) << "every window is already the right one";
        return;
    }
    ASSERT_GT(calls, 0u);
    const std::vector<std::string> journal = flashtest::Journal();
    const std::vector<std::string> classes = CallClasses(
        std::vector<std::string>(journal.begin() + static_cast<long>(cleanMark), journal.end()),
        GetParam().name);
    ASSERT_EQ(classes.size(), calls) << "every counted call is in the journal";

    for (size_t i : hrxtest::MatrixCases(classes)) {
        const uint32_t n = static_cast<uint32_t>(i) + 1;
        SCOPED_TRACE(std::string(GetParam().name) + " call " + std::to_string(n) + " of " +
                     std::to_string(calls) + " in the rollback");
        ASSERT_NO_FATAL_FAILURE(Fresh());
        writeAll();
        before = count();
        flashtest::Faults(std::string("fail ") + GetParam().name + " any " +
                          std::to_string(before + n) + " EIO\n");
        const size_t mark = flashtest::Journal().size();
        const int rc = UPDTRollBack(list_.data(), Count(), run_);
        flashtest::Faults("");
        const std::vector<std::string> all = flashtest::Journal();
        std::vector<std::string> injected;
        for (size_t i = mark; i < all.size(); ++i) {
            if (all[i].ends_with(" injected"))
                injected.push_back(all[i]);
        }
        ASSERT_EQ(injected.size(), 1u);
        const int failed = injected[0][injected[0].find(" mtd") + 4] - '0';
        const Bytes now = Flash();
        for (int d = 0; d < Count(); ++d) {
            if (kind == simflash::kKindPart && d == failed)
                continue;
            const uint32_t at = Part(d).offset;
            EXPECT_TRUE(
                SameFlash(Bytes(original_.begin() + at, original_.begin() + at + Part(d).size),
                          Bytes(now.begin() + at, now.begin() + at + Part(d).size)))
                << "/dev/mtd" << d << " after " << injected[0];
        }
        if (kind != simflash::kKindPart) {
            EXPECT_EQ(rc, 0) << injected[0];
            EXPECT_TRUE(SameFlash(original_, now)) << injected[0];
        } else {
            EXPECT_EQ(rc, -1) << injected[0];
        }
        if (HasFailure())
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, FaultTest,
    ::testing::Values(Kind{"unlock", simflash::kKindUnlock}, Kind{"erase", simflash::kKindErase},
                      Kind{"write", simflash::kKindWrite}, Kind{"read", simflash::kKindRead},
                      Kind{"part", simflash::kKindPart}, Kind{"fis", simflash::kKindFis}),
    [](const ::testing::TestParamInfo<Kind> &info) { return std::string(info.param.name); });

} // namespace
