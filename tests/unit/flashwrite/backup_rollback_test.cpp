// The raw backup of the directory partitions and the rollback from it, in a
// patch directory whose name a shell would take apart.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "unit/flashwrite/flashwrite_fixture.h"

namespace {

using flashtest::Logged;
using flashtest::LoggedFn;
using fwtest::Bytes;
using fwtest::ExpectedFlash;
using fwtest::SameFlash;
using flashtest::kSim;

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
    int DoBackup() { return UPDTBackupOldPartition(list_.data(), Count()); }
    int Patch() { return UPDTDoPatch(list_.data(), Count()); }
    int RollBack() { return UPDTRollBack(list_.data(), Count()); }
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
    EXPECT_TRUE(Logged("szCmd=[/bin/rm -rf " + patch_ + "/b@ckup; /bin/mkdir -p " + patch_ +
                       "/b@ckup]"));
    EXPECT_TRUE(LoggedFn("UPDTBackupOldPartition", "command=[/bin/dd if=\"/dev/mtd2\" of=\"" + patch_ +
                                                       "/b@ckup/mtd_rd.gz\" bs=16384]"));
    EXPECT_TRUE(SameFlash(original_, Flash()));
}

// A record whose name is not a partition of the device table (here one of
// 16 characters, which fills the record's name without a NUL) stops the
// backup; the records before it are saved, none after it.
TEST_F(BackupRollbackTest, BackupStopsAtAnUnknownPartition)
{
    std::memcpy(list_[2].name, "ABCDEFGHIJKLMNOP", 16);
    EXPECT_EQ(DoBackup(), -1);
    EXPECT_TRUE(LoggedFn("SzUPDTGetDeviceByName", "unknown partition name [ABCDEFGHIJKLMNOP]"));
    EXPECT_TRUE(LoggedFn("UPDTBackupOldPartition", "fail to get device path"));
    EXPECT_TRUE(hrxtest::Exists(Backup("zImage")));
    EXPECT_FALSE(hrxtest::Exists(Backup("vendor")));
    EXPECT_EQ(fwtest::gProgressSeen, (std::vector<int>{30, 35}));

    EXPECT_EQ(UPDTBackupOldPartition(nullptr, 6), -1);
    EXPECT_EQ(UPDTBackupOldPartition(list_.data(), 0), -1);
    EXPECT_TRUE(LoggedFn("UPDTBackupOldPartition", "parameter error "));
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
    EXPECT_TRUE(LoggedFn("UPDTRollBack", "command=[/bin/dd if=\"" + patch_ +
                                             "/b@ckup/mtd_zImage\" of=\"/dev/mtd1\" bs=131072]"));
    EXPECT_TRUE(fwtest::LoggedIn( "UPDTRollBack) VORNMTDErasePartition(/dev/mtd1)..."));
    // The directory partition first, then the others in table order.
    std::vector<std::string> erases;
    for (const std::string &l : Calls()) {
        if (l.starts_with("erase "))
            erases.push_back(l.substr(0, 10));
    }
    EXPECT_EQ(erases, (std::vector<std::string>{"erase mtd5", "erase mtd0", "erase mtd1", "erase mtd2",
                                                "erase mtd3", "erase mtd4"}));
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
    EXPECT_EQ(Calls("erase mtd1 "), 1u);
    EXPECT_EQ(Calls("erase mtd3 "), 1u);
    EXPECT_EQ(Calls("erase "), 2u);
    EXPECT_EQ(Calls("fis mtd5 "), 2u);
}

// A row that cannot be restored does not keep the later rows from being
// restored; the result says that one failed. The directory is back as it was
// before the update, the failed row's partition still holds the new image.
TEST_F(BackupRollbackTest, RollBackTriesEveryRow)
{
    PlanAll({0x6123, 0xA001, 0x8800, 0x2100, 0x800});
    ASSERT_EQ(DoBackup(), 0);
    ASSERT_EQ(Patch(), 0);
    flashtest::Faults("fail unlock mtd1 " + flashtest::Next(simflash::kKindUnlock, 1) + " EROFS\n");
    EXPECT_EQ(RollBack(), -1);
    EXPECT_TRUE(Logged("UPDTRollBack: unlock [/dev/mtd1] fail"));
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
    EXPECT_TRUE(fwtest::LoggedIn(
                         "UPDTRollBack) backup [" + Backup("rd.gz") + "] cannot be restored to [/dev/mtd2]"));
    EXPECT_EQ(Calls("erase mtd2 "), 0u);
    ExpectedFlash e = Expect(original_);
    Written(e, 2);
    EXPECT_TRUE(SameFlash(e.bytes, Flash()));
}

TEST_F(BackupRollbackTest, RollBackArgumentsAndRecords)
{
    EXPECT_EQ(UPDTRollBack(nullptr, 6), -1);
    EXPECT_EQ(UPDTRollBack(list_.data(), 0), -1);
    EXPECT_TRUE(LoggedFn("UPDTRollBack", "parameter error "));
    // zImage is to be restored but only RedBoot's record is given.
    gPatchTable[1].fneedupdate = 1;
    EXPECT_EQ(UPDTRollBack(list_.data(), 1), -1);
    EXPECT_TRUE(LoggedFn("UPDTRollBack", "get idx of partition 1 [zImage] fail"));
    EXPECT_TRUE(Calls().empty());
}

} // namespace
