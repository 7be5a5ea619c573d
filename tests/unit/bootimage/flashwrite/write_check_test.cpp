// What the write checks before it reports success, and what it never does
// over flash it could not erase: a package's own directory image is what the
// directory must hold afterwards; a range whose erase failed ends the attempt
// before any byte is written; a restore places a partition only when its
// window is not already the right one.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "unit/bootimage/flashwrite/flashwrite_fixture.h"

namespace {

using flashtest::Logged;
using fwtest::Bytes;
using fwtest::ExpectedFlash;
using fwtest::SameFlash;

class WriteCheckTest : public fwtest::FlashWriteTest {
protected:
    int Patch() { return UPDTDoPatch(list_.data(), Count(), run_); }
    int RollBack() { return UPDTRollBack(list_.data(), Count(), run_); }

    // Sets the data length of the record `name` in the planned directory
    // image of row 5 (PlanDirectory) and puts the image back in the package.
    void DirectoryImageSays(const char *name, uint32_t datalen)
    {
        Bytes image = images_[5];
        for (size_t at = 0; at + sizeof(FIS_DIR_ENTRY) <= image.size();
             at += sizeof(FIS_DIR_ENTRY)) {
            FIS_DIR_ENTRY rec;
            std::memcpy(&rec, image.data() + at, sizeof rec);
            if (VORNMTDFisNameIs(rec.name, name)) {
                rec.data_length = datalen;
                std::memcpy(image.data() + at, &rec, sizeof rec);
                Plan(5, image);
                return;
            }
        }
        ADD_FAILURE() << "no record " << name << " in the directory image";
    }

    // The journal lines of the write from the first line starting with
    // `from` up to (not including) the next one starting with `to`.
    std::vector<std::string> Between(const std::string &from, const std::string &to) const
    {
        std::vector<std::string> out;
        bool in = false;
        for (const std::string &l : Calls()) {
            if (in && l.starts_with(to))
                break;
            if (!in && l.starts_with(from))
                in = true;
            if (in)
                out.push_back(l);
        }
        return out;
    }
};

// The package brings the directory's own image, written last: its records
// are what the directory holds when the write is done, also where they give
// a partition another data length than planning did. The write reports
// success, and the rollback still brings the old flash back.
TEST_F(WriteCheckTest, APackageDirectoryImageIsWhatTheDirectoryMustHold)
{
    struct Case {
        const char *what;
        bool bootLoaderSkipped; // planning found the boot loader unchanged
        const char *record;     // the record the image describes otherwise
        uint32_t datalen;
    };
    const Case cases[] = {
        {"a skipped boot loader under another data length", true, "RedBoot", 0x1000},
        {"RedBoot Config with data length 0", false, "RedBoot Config", 0},
        {"a written kernel under another data length", false, "zImage", 0x1234},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string err;
        ASSERT_TRUE(simflash::CreateFlash(flashtest::kSim, config_, &err)) << err;
        ResetProgress();
        for (int i = 0; i < gPatchCount; ++i)
            gPatchTable[i].fneedupdate = 0;
        PlanAll({0x6123, 0xA001, 0x8800, 0x2100, 0x800});
        if (c.bootLoaderSkipped) {
            gPatchTable[0].fneedupdate = 0;
            gPatchTable[0].datalen = Part(0).datalen;
            PlanDirectory(5);
        }
        DirectoryImageSays(c.record, c.datalen);
        ASSERT_EQ(Patch(), 0);
        // The rows in table order, the directory's image last, then its own
        // entry: AllWritten models exactly that.
        EXPECT_TRUE(SameFlash(AllWritten(), Flash()));
        const std::vector<simflash::FisRecord> dir = simflash::ReadDirectory(flashtest::kSim);
        bool found = false;
        for (const simflash::FisRecord &r : dir) {
            if (VORNMTDFisNameIs(r.name, c.record)) {
                EXPECT_EQ(r.data_length, c.datalen);
                found = true;
            }
        }
        EXPECT_TRUE(found);
    }
}

// A range whose erase fails ends the attempt before anything is written
// (NOR programmed over old bytes holds old AND new); the next attempt
// unlocks and erases again and writes the image whole.
TEST_F(WriteCheckTest, AFailedEraseRangeEndsTheAttemptBeforeTheCopy)
{
    Plan(1, 0xA001);
    // The second range of zImage's first erase pass.
    flashtest::Faults("fail erase mtd1 " +
                      std::to_string(flashtest::ReadState().calls[simflash::kKindErase][1] + 2) +
                      " EIO\n");
    ASSERT_EQ(Patch(), 0);
    EXPECT_TRUE(Logged("UPDTDoPatch: VORNMTDErasePartitionRange() 524288 - 589824 fail"));
    const std::vector<std::string> first = Between("unlock mtd1 ", "unlock mtd1 ");
    ASSERT_FALSE(first.empty());
    for (const std::string &l : first)
        EXPECT_FALSE(l.starts_with("write ")) << l;
    EXPECT_TRUE(hrxtest::LoggedAt(fwtest::kWriteSrc, "UPDTDoPatch",
                                  "Try to Erase MTD Partition(/dev/mtd1), [1/3]..."));
    EXPECT_FALSE(hrxtest::LoggedAt(fwtest::kWriteSrc, "UPDTDoPatch",
                                   "Try to Write MTD Partition(/dev/mtd1), [0/3]..."));
    EXPECT_TRUE(SameFlash(AllWritten(), Flash()));
}

// When every attempt's erase fails, nothing is ever written to the
// partition: the write ends after three attempts, and the rollback puts the
// old image back.
TEST_F(WriteCheckTest, ErasesThatAlwaysFailWriteNothing)
{
    Plan(1, 0xA001);
    Plan(2, 0x3000);
    ASSERT_EQ(UPDTBackupOldPartition(list_.data(), Count(), run_), 0);
    flashtest::Faults("fail erase mtd1 " +
                      std::to_string(flashtest::ReadState().calls[simflash::kKindErase][1] + 2) +
                      " EIO all\n");
    EXPECT_EQ(Patch(), -1);
    EXPECT_TRUE(hrxtest::LoggedAt(fwtest::kWriteSrc, "UPDTDoPatch",
                                  "Try to Update [/dev/mtd1] 3 counts failed ..."));
    EXPECT_EQ(Calls("write mtd1 "), 0u);
    EXPECT_EQ(Calls("unlock mtd1 "), 3u);
    EXPECT_EQ(Calls("part mtd2 "), 0u);
    flashtest::Faults("");
    EXPECT_EQ(RollBack(), 0);
    EXPECT_TRUE(SameFlash(original_, Flash()));
}

// A partition that the write placed where it was is restored without a
// placement request; a partition that moved is placed back first.
TEST_F(WriteCheckTest, ARestorePlacesOnlyPartitionsThatMoved)
{
    PlanAll({0x6123, 0xA001, 0x8800, 0x2100, 0x800});
    ASSERT_EQ(UPDTBackupOldPartition(list_.data(), Count(), run_), 0);
    ASSERT_EQ(Patch(), 0);
    Mark();
    ASSERT_EQ(RollBack(), 0);
    EXPECT_TRUE(SameFlash(original_, Flash()));
    EXPECT_EQ(Calls("part "), 0u);
    EXPECT_GT(Calls("erase mtd1 "), 0u);

    // zImage grows by a block, rd.gz moves up by one and shrinks; vendor is
    // written in place, nothing else.
    for (const char *file : {"RedBoot.msys", "RedBoot Config", "FIS Directory"})
        ASSERT_EQ(unlink((patch_ + "/" + file).c_str()), 0) << file;
    hrxtest::WriteFile(patch_ + "/zImage", std::string(12 * eb_ + 1, 'z'));
    hrxtest::WriteFile(patch_ + "/rd.bin", std::string(0x3000, 'r'));
    for (int i = 0; i < gPatchCount; ++i)
        gPatchTable[i].fneedupdate = 0;
    ASSERT_EQ(UPDTInitPatchInfo(list_.data(), Count(), run_), 0);
    ASSERT_EQ(UPDTBackupOldPartition(list_.data(), Count(), run_), 0);
    ASSERT_EQ(Patch(), 0);
    ASSERT_EQ(gPatchTable[2].start, Addr(2) + eb_);
    Mark();
    ASSERT_EQ(RollBack(), 0);
    EXPECT_TRUE(SameFlash(original_, Flash()));
    for (const char *dev : {"mtd0", "mtd3", "mtd4", "mtd5"})
        EXPECT_EQ(Calls(std::string("part ") + dev + " "), 0u) << dev;
    EXPECT_TRUE(Called("part mtd1 " + flashtest::Hex(Addr(1)) + " " + flashtest::Hex(Part(1).size) +
                       " -> 0"));
    EXPECT_TRUE(Called("part mtd2 " + flashtest::Hex(Addr(2)) + " " + flashtest::Hex(Part(2).size) +
                       " -> 0"));
}

// A restore whose placement request fails leaves that partition alone (its
// window is not known to be right) and restores every other one; its
// directory record keeps describing where its image now lies.
TEST_F(WriteCheckTest, AFailedPlacementOfARestoreSparesTheOtherPartitions)
{
    hrxtest::WriteFile(patch_ + "/zImage", std::string(12 * eb_ + 1, 'z'));
    hrxtest::WriteFile(patch_ + "/rd.bin", std::string(0x3000, 'r'));
    hrxtest::WriteFile(patch_ + "/vendor", std::string(0x300, 'v'));
    ASSERT_EQ(UPDTInitPatchInfo(list_.data(), Count(), run_), 0);
    ASSERT_EQ(UPDTBackupOldPartition(list_.data(), Count(), run_), 0);
    ASSERT_EQ(Patch(), 0);
    flashtest::Faults("fail part mtd2 " + flashtest::Next(simflash::kKindPart, 2) + " EIO\n");
    EXPECT_EQ(RollBack(), -1);
    EXPECT_TRUE(Logged("UPDTRollBack: VORNMTDModifyPartitionSize() fail"));
    const Bytes now = Flash();
    for (int d : {0, 1, 3, 4}) {
        const uint32_t at = Part(d).offset;
        EXPECT_TRUE(SameFlash(Bytes(original_.begin() + at, original_.begin() + at + Part(d).size),
                              Bytes(now.begin() + at, now.begin() + at + Part(d).size)))
            << "/dev/mtd" << d;
    }
    const std::vector<simflash::FisRecord> dir = simflash::ReadDirectory(flashtest::kSim);
    ASSERT_EQ(dir.size(), list_.size());
    for (size_t k = 0; k < dir.size(); ++k) {
        const bool rd = k == 2;
        EXPECT_EQ(dir[k].flash_base, rd ? Addr(2) + eb_ : list_[k].flash_base) << k;
        EXPECT_EQ(dir[k].size, rd ? Part(2).size - eb_ : list_[k].size) << k;
        EXPECT_EQ(dir[k].data_length, rd ? 0x3000u : list_[k].data_length) << k;
    }
}

} // namespace
