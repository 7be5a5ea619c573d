// Which complete backup of an earlier run a run goes on from: only one whose
// marker names this package, whose copies are all there, and over a flash
// that holds, byte for byte, what that run saved, what it planned, or
// erased flash (where it was cut off amid an erase or a write). Any other is
// discarded (its marker removed) and a fresh backup made.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "unit/bootimage/backup_marker_cases.h"
#include "unit/bootimage/flashwrite/flashwrite_fixture.h"

namespace {

using fwtest::Bytes;
using fwtest::SameFlash;

class BackupBindingTest : public fwtest::FlashWriteTest {
protected:
    // A fresh flash and no backup; the package brings a kernel and a vendor
    // image and its version record; the backup of a run of it is made.
    void Start()
    {
        hrxtest::RemoveAll(patch_ + "/b@ckup");
        std::string err;
        ASSERT_TRUE(simflash::CreateFlash(flashtest::kSim, config_, &err)) << err;
        flashtest::Faults("");
        hrxtest::WriteFile(patch_ + "/VERSION", "buildnumber=\"42218\"\n");
        for (int i = 0; i < gPatchCount; ++i)
            gPatchTable[i].fneedupdate = 0;
        Plan(1, 0x9000);
        Plan(3, 0x300);
        ASSERT_EQ(UPDTBackupOldPartition(list_.data(), Count(), run_), 0);
        ASSERT_TRUE(hrxtest::Exists(Marker()));
    }
    std::string Marker() const { return patch_ + "/b@ckup/complete"; }
    std::string Dir() const { return patch_ + "/b@ckup"; }

    // Writes bytes at offset `at` of /dev/mtdN after erasing the first
    // `erase` bytes, as a cut-off run or another update leaves it.
    static void Program(int n, uint32_t erase, uint32_t at, const Bytes &bytes)
    {
        const std::string dev = fwtest::Dev(n);
        ASSERT_EQ(VORNMTDUnlock(dev.c_str()), 0);
        if (erase != 0) {
            ASSERT_EQ(VORNMTDErasePartitionRange(dev.c_str(), 0, erase), 0);
        }
        if (bytes.empty())
            return;
        int fd = open(dev.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
        close(fd);
    }
};

// However far the interrupted run came, its backup is gone on from.
TEST_F(BackupBindingTest, TheBackupOfAnInterruptedRunOfThisPackageIsGoneOn)
{
    struct Case {
        const char *what;
        std::function<void()> cut;
    };
    const Case cases[] = {
        {"nothing written yet", [] {}},
        {"the kernel's partition half erased", [&] { Program(1, 6 * eb_, 0, {}); }},
        {"the kernel's image written in part",
         [&] {
             const Bytes &image = images_[1];
             Program(1, Part(1).size, 0, Bytes(image.begin(), image.begin() + 0x5001));
         }},
        {"the kernel written with its entry, vendor erased",
         [&] {
             FIS_ENTRY_UPDATE entry{"zImage", Addr(1), Part(1).size, 0x9000};
             Program(1, Part(1).size, 0, images_[1]);
             ASSERT_EQ(VORNMTDModifyFISEntry("/dev/mtd5", &entry), 0);
             Program(3, Part(3).size, 0, {});
         }},
        {"everything written", [&] { ASSERT_EQ(UPDTDoPatch(list_.data(), Count(), run_), 0); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_NO_FATAL_FAILURE(c.cut());
        ResetProgress();
        EXPECT_EQ(UPDTTakeUpEarlierBackup(run_), 0);
        EXPECT_TRUE(run_.completing);
        EXPECT_TRUE(hrxtest::Exists(Marker()));
        EXPECT_TRUE(hrxtest::LoggedFn("UPDTTakeUpEarlierBackup",
                                      "the complete backup in [" + Dir() +
                                          "] is of an interrupted run of this package"));
        // The backup stays as it is, and the rollback of a run that fails
        // now brings back the flash as the interrupted run found it.
        EXPECT_EQ(UPDTBackupOldPartition(list_.data(), Count(), run_), 0);
        ASSERT_EQ(UPDTDoPatch(list_.data(), Count(), run_), 0);
        EXPECT_EQ(UPDTRollBack(list_.data(), Count(), run_), 0);
        EXPECT_TRUE(SameFlash(original_, Flash()));
    }
}

// Any other backup is discarded: its marker goes, and the next backup saves
// the flash as it is.
TEST_F(BackupBindingTest, AnyOtherBackupIsDiscarded)
{
    struct Case {
        const char *what;
        std::function<void()> change;
        const char *why;
    };
    const Case cases[] = {
        {"another kernel image",
         [&] { hrxtest::WriteFile(patch_ + "/zImage", std::string(0x9000, 'k')); },
         "was made for another package"},
        {"another version record",
         [&] { hrxtest::WriteFile(patch_ + "/VERSION", "buildnumber=\"42219\"\n"); },
         "was made for another package"},
        {"a marker cut short",
         [&] { ASSERT_EQ(truncate(Marker().c_str(), hrxtest::ReadFile(Marker()).size() / 2), 0); },
         "names no run"},
        // Root's own is root's whatever its mode; another user's is not.
        {"a marker of another user's", [&] { ASSERT_EQ(chown(Marker().c_str(), 1000, 1000), 0); },
         "names no run"},
        {"a marker with a second name",
         [&] { ASSERT_EQ(link(Marker().c_str(), (Dir() + "/other").c_str()), 0); }, "names no run"},
        {"a copy missing", [&] { ASSERT_EQ(unlink((Dir() + "/mtd_rd.gz").c_str()), 0); },
         "does not hold the copies its marker names"},
        {"vendor written by another update",
         [&] { Program(3, Part(3).size, 0, fwtest::NewImage("another vendor", 0x400)); },
         "describes a flash that has changed since"},
        {"a directory entry another update wrote",
         [&] {
             FIS_ENTRY_UPDATE entry{"rd.gz", Addr(2), Part(2).size, 0x1234};
             ASSERT_EQ(VORNMTDModifyFISEntry("/dev/mtd5", &entry), 0);
         },
         "describes a flash that has changed since"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_NO_FATAL_FAILURE(c.change());
        const Bytes now = Flash();
        EXPECT_EQ(UPDTTakeUpEarlierBackup(run_), 0);
        EXPECT_FALSE(run_.completing);
        EXPECT_FALSE(hrxtest::Exists(Marker()));
        EXPECT_TRUE(hrxtest::LoggedFn("UPDTTakeUpEarlierBackup", "the complete backup in [" +
                                                                     Dir() + "] " + c.why +
                                                                     ": a fresh one is made"));
        // Nothing on the flash was changed by looking.
        EXPECT_TRUE(SameFlash(now, Flash()));
        ASSERT_EQ(UPDTBackupOldPartition(list_.data(), Count(), run_), 0);
        for (int d = 0; d < Count(); ++d) {
            const Bytes dev = simflash::ReadDevice(flashtest::kSim, d);
            EXPECT_EQ(hrxtest::ReadFile(Dir() + "/mtd_" + Part(d).name),
                      std::string(dev.begin(), dev.end()))
                << Part(d).name;
        }
    }
}

// The marker cases both backups are held to (backup_marker_cases.h): the
// marker as the run left it is taken up; each other one names no run of
// this package, so the backup is not gone on from, its marker goes, and the
// next backup saves the flash afresh and is marked for this run again.
TEST_F(BackupBindingTest, OnlyTheWholeMarkerOfThisPackageIsTakenUp)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(UPDTTakeUpEarlierBackup(run_), 0);
    EXPECT_TRUE(run_.completing);
    for (const markercases::Case &c : markercases::Cases()) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_NO_FATAL_FAILURE(c.change(Dir()));
        EXPECT_EQ(UPDTTakeUpEarlierBackup(run_), 0);
        EXPECT_FALSE(run_.completing);
        struct stat st;
        EXPECT_NE(lstat(Marker().c_str(), &st), 0) << "the marker stays";
        ASSERT_EQ(UPDTBackupOldPartition(list_.data(), Count(), run_), 0);
        ASSERT_EQ(lstat(Marker().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1);
        EXPECT_EQ(UPDTTakeUpEarlierBackup(run_), 0);
        EXPECT_TRUE(run_.completing) << "the fresh backup is this run's";
    }
}

} // namespace
