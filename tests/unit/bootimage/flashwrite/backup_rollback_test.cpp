// The raw backup of the directory partitions and the rollback from it, in a
// patch directory whose name a shell would take apart.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "unit/bootimage/flashwrite/flashwrite_fixture.h"

namespace {

using flashtest::kSim;
using flashtest::Logged;
using fwtest::Bytes;
using fwtest::ExpectedFlash;
using fwtest::SameFlash;

class BackupRollbackTest : public fwtest::FlashWriteTest {
protected:
    void SetUp() override
    {
        FlashWriteTest::SetUp();
        home_ = patch_;
        patch_ += "/a b;touch pwned;$(touch pwned2)'\"";
        ASSERT_EQ(mkdir(patch_.c_str(), 0755), 0);
        ASSERT_LT(patch_.size(), sizeof gszPatchDir);
        std::snprintf(gszPatchDir, sizeof gszPatchDir, "%s", patch_.c_str());
        ASSERT_EQ(chdir(patch_.c_str()), 0);
    }
    std::string Backup(const std::string &name) const { return patch_ + "/b@ckup/mtd_" + name; }
    int DoBackup() { return UPDTBackupOldPartition(list_.data(), Count(), run_); }
    int Patch() { return UPDTDoPatch(list_.data(), Count(), run_); }
    int RollBack() { return UPDTRollBack(list_.data(), Count(), run_); }
    bool NoShellRan() const
    {
        for (const std::string &dir : {home_, patch_, std::string("/")}) {
            if (hrxtest::Exists(dir + "/pwned") || hrxtest::Exists(dir + "/pwned2"))
                return false;
        }
        return true;
    }

    std::string home_;
};

TEST_F(BackupRollbackTest, BackupSavesEveryPartitionAfresh)
{
    ASSERT_EQ(mkdir((patch_ + "/b@ckup").c_str(), 0755), 0);
    hrxtest::WriteFile(patch_ + "/b@ckup/stale", "old");
    ASSERT_EQ(DoBackup(), 0);
    for (int i = 0; i < 6; ++i) {
        const std::string file = Backup(Part(i).name);
        EXPECT_EQ(hrxtest::ReadFile(file).size(), Part(i).size) << file;
        Bytes dev = simflash::ReadDevice(kSim, i);
        EXPECT_EQ(hrxtest::ReadFile(file), std::string(dev.begin(), dev.end())) << file;
    }
    EXPECT_FALSE(hrxtest::Exists(patch_ + "/b@ckup/stale"));
    EXPECT_TRUE(NoShellRan());
    EXPECT_EQ(fwtest::gProgressSeen, (std::vector<int>{30, 35, 40, 45, 50, 55}));
    EXPECT_TRUE(
        Logged("szCmd=[/bin/rm -rf " + patch_ + "/b@ckup; /bin/mkdir -p " + patch_ + "/b@ckup]"));
    EXPECT_TRUE(
        hrxtest::LoggedFn("UPDTBackupOldPartition", "command=[/bin/dd if=\"/dev/mtd2\" of=\"" +
                                                        patch_ + "/b@ckup/mtd_rd.gz\" bs=16384]"));
    EXPECT_TRUE(SameFlash(original_, Flash()));
}

// A record whose name is not a partition of the device table (here one of
// 16 characters, which fills the record's name without a NUL) stops the
// backup; the records before it are saved, none after it.
TEST_F(BackupRollbackTest, BackupStopsAtAnUnknownPartition)
{
    std::memcpy(list_[2].name, "ABCDEFGHIJKLMNOP", 16);
    EXPECT_EQ(DoBackup(), -1);
    EXPECT_TRUE(
        hrxtest::LoggedFn("SzUPDTGetDeviceByName", "unknown partition name [ABCDEFGHIJKLMNOP]"));
    EXPECT_TRUE(hrxtest::LoggedFn("UPDTBackupOldPartition", "fail to get device path"));
    EXPECT_TRUE(hrxtest::Exists(Backup("zImage")));
    EXPECT_FALSE(hrxtest::Exists(Backup("vendor")));
    EXPECT_EQ(fwtest::gProgressSeen, (std::vector<int>{30, 35}));

    EXPECT_EQ(UPDTBackupOldPartition(nullptr, 6, run_), -1);
    EXPECT_EQ(UPDTBackupOldPartition(list_.data(), 0, run_), -1);
    EXPECT_TRUE(hrxtest::LoggedFn("UPDTBackupOldPartition", "parameter error "));
}

// dd's failure (here a partition that cannot be read) fails the backup.
TEST_F(BackupRollbackTest, BackupFailsWhenAPartitionCannotBeRead)
{
    flashtest::Faults("fail read mtd2 " + flashtest::Next(simflash::kKindRead, 2) + " EIO\n");
    EXPECT_EQ(DoBackup(), -1);
    const std::string cmd = "/bin/dd if=\"/dev/mtd2\" of=\"" + Backup("rd.gz") + "\" bs=16384";
    const std::vector<std::string> errors = flashtest::Errors();
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const std::string &e) {
        return hrxtest::IsRunFailure(e, "updater_util.cpp", "UPDTExecute", cmd, 1);
    }));
    EXPECT_FALSE(hrxtest::Exists(Backup("vendor")));
    EXPECT_EQ(fwtest::gProgressSeen, (std::vector<int>{30, 35}));
}

// After a whole write, the rollback puts every partition and the directory
// back byte for byte.
TEST_F(BackupRollbackTest, RollBackRestoresEveryWrittenPartition)
{
    PlanAll({0x6123, 0xA001, 0x8800, 0x2100, 0x800});
    ASSERT_EQ(DoBackup(), 0);
    ASSERT_EQ(Patch(), 0);
    ASSERT_TRUE(SameFlash(AllWritten(), Flash()));
    Mark();
    ASSERT_EQ(RollBack(), 0);
    EXPECT_TRUE(SameFlash(original_, Flash()));
    EXPECT_TRUE(NoShellRan());
    EXPECT_TRUE(hrxtest::LoggedAt(fwtest::kWriteSrc, "UPDTRollBack",
                                  "VORNMTDErasePartition(/dev/mtd1)..."));
    // The directory partition first, then the others in table order, each
    // compared with its backup, then erased, written and read back.
    std::vector<std::string> order;
    for (const std::string &l : Calls()) {
        const std::string device = l.substr(0, l.find(' ', l.find(' ') + 1));
        if ((l.starts_with("erase ") || l.starts_with("read ")) &&
            (order.empty() || order.back() != device))
            order.push_back(device);
    }
    std::vector<std::string> want;
    for (const char *d : {"mtd5", "mtd0", "mtd1", "mtd2", "mtd3", "mtd4"}) {
        for (const char *kind : {"read ", "erase ", "read "})
            want.push_back(kind + std::string(d));
    }
    EXPECT_EQ(order, want);
}

TEST_F(BackupRollbackTest, RollBackSkipsRowsNotWritten)
{
    Plan(1, 0x3000);
    Plan(3, 0x300);
    ASSERT_EQ(DoBackup(), 0);
    ASSERT_EQ(Patch(), 0);
    Mark();
    ASSERT_EQ(RollBack(), 0);
    EXPECT_TRUE(SameFlash(original_, Flash()));
    for (const char *name : {"RedBoot", "rd.gz", "RedBoot Config", "FIS Directory"})
        EXPECT_TRUE(Logged(std::string("UPDTRollBack: skip recoverying [") + name + "]"));
    EXPECT_GT(Calls("erase mtd1 "), 0u);
    EXPECT_GT(Calls("erase mtd3 "), 0u);
    EXPECT_EQ(Calls("erase "), Calls("erase mtd1 ") + Calls("erase mtd3 "));
    EXPECT_EQ(Calls("fis mtd5 "), 2u);
}

// A row that cannot be restored (its three attempts fail) does not keep the
// later rows from being restored; the result says that one failed. The
// directory is back as it was before the update, the failed row's partition
// still holds the new image.
TEST_F(BackupRollbackTest, RollBackTriesEveryRow)
{
    PlanAll({0x6123, 0xA001, 0x8800, 0x2100, 0x800});
    ASSERT_EQ(DoBackup(), 0);
    ASSERT_EQ(Patch(), 0);
    flashtest::Faults("fail unlock mtd1 " + flashtest::Next(simflash::kKindUnlock, 1) +
                      " EROFS all\n");
    EXPECT_EQ(RollBack(), -1);
    EXPECT_TRUE(Logged("UPDTRollBack: unlock [/dev/mtd1] fail"));
    EXPECT_TRUE(hrxtest::LoggedAt(fwtest::kWriteSrc, "UPDTRollBack",
                                  "Try to Update [/dev/mtd1] 3 counts failed ..."));
    ExpectedFlash e = Expect(original_);
    Written(e, 1, false);
    EXPECT_TRUE(SameFlash(e.bytes, Flash()));
}

// A write that failed on the directory partition itself left it erased: the
// rollback brings the directory back before it rewrites any entry, and all
// of it succeeds.
TEST_F(BackupRollbackTest, RollBackBringsBackAnErasedDirectory)
{
    PlanAll({0x6123, 0xA001, 0x8800, 0x2100, 0x800});
    ASSERT_EQ(DoBackup(), 0);
    flashtest::Faults("fail write mtd5 1 EIO all\n");
    ASSERT_EQ(Patch(), -1);
    EXPECT_TRUE(simflash::ReadDirectory(kSim).empty());
    flashtest::Faults("");
    EXPECT_EQ(RollBack(), 0);
    EXPECT_TRUE(SameFlash(original_, Flash()));
}

// Without its backup a partition is not erased: a row the failed write never
// reached keeps its image.
TEST_F(BackupRollbackTest, RollBackLeavesAPartitionWithoutBackup)
{
    Plan(1, 0x3000);
    Plan(2, 0x3000);
    ASSERT_EQ(DoBackup(), 0);
    ASSERT_EQ(Patch(), 0);
    ASSERT_EQ(unlink(Backup("rd.gz").c_str()), 0);
    Mark();
    EXPECT_EQ(RollBack(), -1);
    EXPECT_TRUE(
        hrxtest::LoggedAt(fwtest::kWriteSrc, "UPDTRollBack",
                          "backup [" + Backup("rd.gz") + "] cannot be restored to [/dev/mtd2]"));
    EXPECT_EQ(Calls("erase mtd2 "), 0u);
    ExpectedFlash e = Expect(original_);
    Written(e, 2);
    EXPECT_TRUE(SameFlash(e.bytes, Flash()));
}

TEST_F(BackupRollbackTest, RollBackArgumentsAndRecords)
{
    EXPECT_EQ(UPDTRollBack(nullptr, 6, run_), -1);
    EXPECT_EQ(UPDTRollBack(list_.data(), 0, run_), -1);
    EXPECT_TRUE(hrxtest::LoggedFn("UPDTRollBack", "parameter error "));
    // zImage is to be restored but only RedBoot's record is given.
    gPatchTable[1].fneedupdate = 1;
    run_.changed[1] = true;
    EXPECT_EQ(UPDTRollBack(list_.data(), 1, run_), -1);
    EXPECT_TRUE(hrxtest::LoggedFn("UPDTRollBack", "get idx of partition 1 [zImage] fail"));
    EXPECT_TRUE(Calls().empty());
}

// A backup that does not hold what the partition holds (one bit flipped on
// its way) fails the backup before anything is written.
TEST_F(BackupRollbackTest, BackupIsComparedWithThePartition)
{
    flashtest::Faults("flip mtd2 1 0x1234 0x10\n");
    EXPECT_EQ(DoBackup(), -1);
    EXPECT_TRUE(hrxtest::LoggedFn("UPDTBackupOldPartition",
                                  "backup [" + Backup("rd.gz") + "] does not match [/dev/mtd2]"));
    EXPECT_FALSE(hrxtest::Exists(Backup("vendor")));
    EXPECT_EQ(fwtest::gProgressSeen, (std::vector<int>{30, 35}));
    EXPECT_TRUE(SameFlash(original_, Flash()));
}

// The write stops at a row whose image cannot be used (a directory), before
// touching its partition: the rollback puts back only the row it wrote, and
// a partition the write never reached is not erased even when writing to it
// would fail.
TEST_F(BackupRollbackTest, RollBackLeavesPartitionsTheWriteNeverReached)
{
    PlanAll({0x6123, 0xA001, 0x8800, 0x2100, 0x800});
    ASSERT_EQ(unlink(gPatchTable[1].file), 0);
    ASSERT_EQ(mkdir(gPatchTable[1].file, 0755), 0);
    ASSERT_EQ(DoBackup(), 0);
    ASSERT_EQ(Patch(), -1);
    flashtest::Faults("fail write mtd2 " + flashtest::Next(simflash::kKindWrite, 2) + " EIO\n");
    Mark();
    EXPECT_EQ(RollBack(), 0);
    EXPECT_TRUE(SameFlash(original_, Flash()));
    EXPECT_GT(Calls("erase mtd0 "), 0u);
    EXPECT_EQ(Calls("erase "), Calls("erase mtd0 "));
    EXPECT_EQ(Calls("write "), Calls("write mtd0 "));
    for (const char *name : {"zImage", "rd.gz", "vendor", "RedBoot Config", "FIS Directory"})
        EXPECT_TRUE(Logged(std::string("UPDTRollBack: skip recoverying [") + name + "]")) << name;
}

// A directory-entry request of the rollback that fails would leave the
// restored image under the new record: the directory partition is then put
// back whole from its backup, last.
TEST_F(BackupRollbackTest, AFailedEntryRequestOfTheRollBackRestoresTheDirectory)
{
    Plan(1, 0x3000);
    Plan(2, 0x5000);
    ASSERT_EQ(DoBackup(), 0);
    ASSERT_EQ(Patch(), 0);
    flashtest::Faults("fail fis mtd5 " + flashtest::Next(simflash::kKindFis, 5) + " EIO\n");
    Mark();
    EXPECT_EQ(RollBack(), 0);
    EXPECT_TRUE(Logged("UPDTRollBack: VORNMTDModifyFISEntry() fail"));
    EXPECT_TRUE(SameFlash(original_, Flash()));
    // zImage, rd.gz, then the directory.
    std::vector<std::string> erased;
    for (const std::string &l : Calls()) {
        const std::string device = l.substr(0, l.find(' ', 6));
        if (l.starts_with("erase ") && (erased.empty() || erased.back() != device))
            erased.push_back(device);
    }
    EXPECT_EQ(erased, (std::vector<std::string>{"erase mtd1", "erase mtd2", "erase mtd5"}));
}

} // namespace

namespace {

// A complete backup that an earlier run of this package left (it was cut
// off, or its rollback failed) is the only copy of the old images: the next
// run goes on from it rather than copy partitions that may be torn over it.
// One whose marker someone else could have made is no such backup.
TEST_F(BackupRollbackTest, ACompleteBackupOfAnEarlierRunIsKept)
{
    const Bytes oldRd = simflash::ReadDevice(kSim, 2);
    Plan(2, 0x3000);
    ASSERT_EQ(DoBackup(), 0);
    ASSERT_TRUE(hrxtest::Exists(patch_ + "/b@ckup/complete"));
    ASSERT_EQ(Patch(), 0);
    ResetProgress();
    ASSERT_EQ(UPDTTakeUpEarlierBackup(run_), 0);
    EXPECT_TRUE(run_.completing);
    ASSERT_EQ(DoBackup(), 0);
    EXPECT_TRUE(
        hrxtest::LoggedFn("UPDTBackupOldPartition",
                          "keep the complete backup of an earlier run in [" + patch_ + "/b@ckup]"));
    EXPECT_EQ(hrxtest::ReadFile(Backup("rd.gz")), std::string(oldRd.begin(), oldRd.end()));
    EXPECT_EQ(fwtest::gProgressSeen, (std::vector<int>{30, 35, 40, 45, 50, 55}));
    // Its rollback compares every partition with that backup.
    ASSERT_EQ(Patch(), 0);
    EXPECT_EQ(RollBack(), 0);
    EXPECT_TRUE(SameFlash(original_, Flash()));

    ASSERT_EQ(Patch(), 0);
    ASSERT_EQ(chown((patch_ + "/b@ckup/complete").c_str(), 1000, 1000), 0);
    ASSERT_EQ(UPDTTakeUpEarlierBackup(run_), 0);
    EXPECT_FALSE(run_.completing);
    EXPECT_FALSE(hrxtest::Exists(patch_ + "/b@ckup/complete"));
    ASSERT_EQ(DoBackup(), 0);
    const Bytes newRd = simflash::ReadDevice(kSim, 2);
    EXPECT_EQ(hrxtest::ReadFile(Backup("rd.gz")), std::string(newRd.begin(), newRd.end()));
    EXPECT_NE(newRd, oldRd);
}

// A run that goes on from the complete backup of an earlier run whose write
// was cut off in a partition puts that partition back when its own write
// fails, also when it fails there before its first erase.
TEST_F(BackupRollbackTest, ARollBackFromAnEarlierBackupRestoresAPartitionItLeftTorn)
{
    Plan(1, 0x3000);
    ASSERT_EQ(DoBackup(), 0);
    // The earlier run: zImage erased, and its image never got onto it.
    flashtest::Faults("fail write mtd1 " + flashtest::Next(simflash::kKindWrite, 1) + " EIO all\n");
    ASSERT_EQ(Patch(), -1);
    ASSERT_NE(simflash::ReadDevice(kSim, 1),
              Bytes(original_.begin() + Part(1).offset,
                    original_.begin() + Part(1).offset + Part(1).size));
    flashtest::Faults("");

    ASSERT_EQ(UPDTTakeUpEarlierBackup(run_), 0);
    ASSERT_TRUE(run_.completing);
    ASSERT_EQ(DoBackup(), 0);
    flashtest::Faults("fail unlock mtd1 " + flashtest::Next(simflash::kKindUnlock, 1) +
                      " EROFS all\n");
    ASSERT_EQ(Patch(), -1);
    flashtest::Faults("");
    EXPECT_EQ(RollBack(), 0);
    EXPECT_TRUE(SameFlash(original_, Flash()));
}

} // namespace

namespace {

// The boot loader already holds its new image under a record of the old
// one (a power cut came between its write and its entry request): only the
// record is rewritten, the boot loader is not erased again. The rollback
// puts the record back.
TEST_F(BackupRollbackTest, OnlyTheRecordOfAMatchingBootLoaderIsRewritten)
{
    const uint32_t len = Part(0).datalen - 0x10;
    gPatchTable[0].datalen = len;
    run_.entryOnly[0] = true;
    ASSERT_EQ(DoBackup(), 0);
    Mark();
    ASSERT_EQ(Patch(), 0);
    EXPECT_TRUE(Logged("UPDTDoPatch: rewrite the directory entry of [RedBoot]"));
    EXPECT_EQ(Calls("erase mtd0 "), 0u);
    EXPECT_EQ(Calls("write mtd0 "), 0u);
    EXPECT_TRUE(Called("fis mtd5 \"RedBoot\" " + flashtest::Hex(Addr(0)) + " " +
                       flashtest::Hex(Part(0).size) + " " + flashtest::Hex(len) + " -> 0"));
    ExpectedFlash e = Expect(original_);
    e.Entry("RedBoot", Addr(0), Part(0).size, len);
    EXPECT_TRUE(SameFlash(e.bytes, Flash()));
    EXPECT_EQ(RollBack(), 0);
    EXPECT_TRUE(SameFlash(original_, Flash()));
    run_.entryOnly[0] = false;
}

// A write whose directory ends with overlapping partitions (zImage grown
// over rd.gz, which did not move) is the write's failure, not a success;
// the rollback brings the flash back.
TEST_F(BackupRollbackTest, AWriteThatLeavesPartitionsOverlappingFails)
{
    Plan(1, 0x1234);
    gPatchTable[1].size += eb_;
    ASSERT_EQ(DoBackup(), 0);
    EXPECT_EQ(Patch(), -1);
    EXPECT_TRUE(hrxtest::LoggedAt(fwtest::kWriteSrc, "UPDTDoPatch",
                                  "partitions [zImage] and [rd.gz] overlap"));
    EXPECT_EQ(RollBack(), 0);
    EXPECT_TRUE(SameFlash(original_, Flash()));
}

// A complete backup of an earlier, cut-off run holds the directory as it
// was before that run. A run that finds it puts the directory partition
// back from it first (when the flash holds another), so that it plans from
// the same directory as the interrupted run did.
TEST_F(BackupRollbackTest, TheDirectoryOfAnEarlierCompleteBackupIsPutBack)
{
    // The interrupted run grew zImage by a block; its entry request went
    // through, its write did not.
    Plan(1, 0x1234);
    gPatchTable[1].size += eb_;
    FIS_ENTRY_UPDATE grown{"zImage", Addr(1), Part(1).size + eb_, 0x1234};

    // No backup, or an incomplete one (no marker): nothing happens.
    EXPECT_EQ(UPDTTakeUpEarlierBackup(run_), 0);
    ASSERT_EQ(DoBackup(), 0);
    ASSERT_EQ(unlink((patch_ + "/b@ckup/complete").c_str()), 0);
    ASSERT_EQ(VORNMTDModifyFISEntry("/dev/mtd5", &grown), 0);
    Mark();
    EXPECT_EQ(UPDTTakeUpEarlierBackup(run_), 0);
    EXPECT_FALSE(run_.completing);
    EXPECT_TRUE(Calls().empty());

    // A complete one: the directory comes back, nothing else changes.
    hrxtest::RemoveAll(patch_ + "/b@ckup");
    std::string err;
    ASSERT_TRUE(simflash::CreateFlash(kSim, config_, &err)) << err;
    ASSERT_EQ(DoBackup(), 0);
    ASSERT_EQ(VORNMTDModifyFISEntry("/dev/mtd5", &grown), 0);
    EXPECT_EQ(UPDTTakeUpEarlierBackup(run_), 0);
    EXPECT_TRUE(run_.completing);
    EXPECT_TRUE(hrxtest::LoggedFn(
        "UPDTTakeUpEarlierBackup",
        "the directory on [/dev/mtd5] is not the one saved in the complete backup [" + patch_ +
            "/b@ckup]: put back"));
    EXPECT_TRUE(SameFlash(original_, Flash()));
    // Holding it already, the directory is only compared.
    Mark();
    EXPECT_EQ(UPDTTakeUpEarlierBackup(run_), 0);
    EXPECT_TRUE(run_.completing);
    EXPECT_EQ(Calls("erase "), 0u);
    EXPECT_EQ(Calls("part "), 0u);
    EXPECT_TRUE(SameFlash(original_, Flash()));
}

} // namespace
