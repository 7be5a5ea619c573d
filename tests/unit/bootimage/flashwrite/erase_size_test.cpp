// A whole write and its rollback at the erase block of whatever flash the
// binary runs on: the default one (0x10000) in the unit suite, and flashes
// with erase blocks of 0x40000, 0x80000 and 0x100000 through the runner's
// --flash option (tests/CMakeLists.txt runs these cases again on each).
// Blocks of up to 0x80000 are written in 512 KiB ranges and then single
// blocks; larger ones end the write before anything is erased.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unit/bootimage/flashwrite/flashwrite_fixture.h"

namespace {

using flashtest::Hex;
using flashtest::Logged;
using fwtest::SameFlash;

class EraseSize : public fwtest::FlashWriteTest {};

TEST_F(EraseSize, WholeWriteThenRollBack)
{
    SCOPED_TRACE("erase block " + Hex(eb_));
    // RedBoot 2 blocks, zImage 12, rd.gz 20, the others 1.
    PlanAll({eb_ + 0x123, 3 * eb_ + 5, 0x4000, eb_ / 2, 0x800});
    ASSERT_EQ(UPDTBackupOldPartition(list_.data(), Count(), run_), 0);
    const int rc = UPDTDoPatch(list_.data(), Count(), run_);
    if (eb_ > 0x80000) {
        EXPECT_EQ(rc, -1);
        EXPECT_TRUE(hrxtest::LoggedAt(fwtest::kWriteSrc, "UPDTDoPatch",
                                      "ERROR!! Erase Size Per Cycle Smaller Than Flash Minimal "
                                      "Erase Size!!"));
        EXPECT_TRUE(hrxtest::LoggedAt(fwtest::kWriteSrc, "UPDTDoPatch",
                                      "Try to Update [/dev/mtd0] 0 counts failed ..."));
        EXPECT_EQ(Calls("unlock "), 1u);
        EXPECT_EQ(Calls("erase "), 0u);
        EXPECT_TRUE(SameFlash(original_, Flash()));
    } else {
        ASSERT_EQ(rc, 0);
        EXPECT_TRUE(SameFlash(AllWritten(), Flash()));
        std::vector<std::string> want, have;
        for (int i = 0; i < 6; ++i) {
            const uint32_t size = Part(i).size;
            uint32_t at = 0;
            for (; at + 0x80000 <= size; at += 0x80000)
                want.push_back("erase mtd" + std::to_string(i) + " " + (at ? Hex(at) : "0") +
                               " 0x80000 -> 0");
            for (; at < size; at += eb_)
                want.push_back("erase mtd" + std::to_string(i) + " " + (at ? Hex(at) : "0") + " " +
                               Hex(eb_) + " -> 0");
        }
        for (const std::string &l : Calls()) {
            if (l.starts_with("erase "))
                have.push_back(l);
        }
        EXPECT_EQ(have, want);
        EXPECT_FALSE(
            Logged("UPDTDoPatch: VORNMTDErasePartition() fail, Erase MTD rest of size fail !!"));
    }
    EXPECT_EQ(UPDTRollBack(list_.data(), Count(), run_), 0);
    EXPECT_TRUE(SameFlash(original_, Flash()));
}

} // namespace
