// Reading the layout, planning, writing and rolling back on the fixed-layout
// flash. The old layout (blocks, blocks its data needs): RedBoot 16/10,
// RedBoot Config 2/1, zImage 128/101, rd.gz 256/202, vendor 4/3, splash 8/6,
// recovery 32/21, spare 16/1.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unit/bootimage/fixedlayout/fixed_fixture.h"
#include "updater_patch_dir.h"

namespace {

using fltest::Bytes;
using fltest::kEb;
using fltest::SameFlash;

// The tests share the fixture's members: list_, images_, original_, patch_, run_, Part, Image,
// Prepare, Flash and Calls.
class Engine : public fltest::FixedLayoutTest {};

// The records must come back in table order. Each flash_base is the sum of the sizes before it. A
// null list, a failed layout request and a failed open each give -1, and each logs its errno (EIO
// is 5, ENODEV is 19).
TEST_F(Engine, ReadsTheLayoutIntoEightRecords)
{
    ASSERT_EQ(UPDTMSysGetPartitionInfo(list_.data()), 8);
    // Running base: record k starts where record k-1 ended.
    uint32_t start = 0;
    for (int k = 0; k < 8; ++k) {
        EXPECT_STREQ(list_[k].name, gMSysPatchTemplate[k].name);
        EXPECT_EQ(list_[k].flash_base, start);
        EXPECT_EQ(list_[k].size, Part(k).size);
        EXPECT_EQ(list_[k].data_length, Part(k).datalen);
        start += Part(k).size;
    }
    EXPECT_EQ(UPDTMSysGetPartitionInfo(nullptr), -1);
    EXPECT_TRUE(hrxtest::LoggedFn("UPDTMSysGetPartitionInfo", "parameter error"));

    std::vector<FIS_DIR_ENTRY> untouched(8, FIS_DIR_ENTRY{});
    flashtest::Faults("fail layout mtd0 " + flashtest::Next(simflash::kKindLayout, 0) + " EIO\n");
    EXPECT_EQ(UPDTMSysGetPartitionInfo(untouched.data()), -1);
    EXPECT_TRUE(hrxtest::LoggedFn("UPDTMSysGetPartitionInfo",
                                  "fail to get partition information, errno = 5"));
    flashtest::Faults("fail open mtd0 " + flashtest::Next(simflash::kKindOpen, 0) + " ENODEV\n");
    EXPECT_EQ(UPDTMSysGetPartitionInfo(untouched.data()), -1);
    EXPECT_TRUE(
        hrxtest::LoggedFn("UPDTMSysGetPartitionInfo", "fail to open /dev/mtd0, errno = 19"));
    // After the failed calls, the caller's records are still zero, so nothing was written into
    // them.
    EXPECT_EQ(untouched[0].size, 0u);
}

TEST_F(Engine, PlansBlocksAndCountsSkippedRowsTowardTheLimit)
{
    ASSERT_EQ(UPDTMSysGetPartitionInfo(list_.data()), 8);
    // Block needs are rounded up to whole 0x4000-byte blocks: 0x4000 needs 1 block and 0x4001
    // needs 2.
    Image(2, 0x4000); // one block
    Image(3, 0x4001); // two
    Image(5, 0);      // none
    ASSERT_EQ(UPDTMSysInitPatchInfo(list_.data(), 8), 0);
    EXPECT_EQ(gEraseBlockSize, 0x4000u);
    EXPECT_TRUE(flashtest::Logged("Available flash units = 967 blocks, eraseblock = 16384 bytes"));
    // balance is the partition's blocks minus the blocks its data will need. Rows with images use
    // the new length, for example zImage 128 - 1 = 127 and rd.gz 256 - 2 = 254. Rows without
    // images keep their old length and stay unflagged, for example RedBoot 16 - 10 = 6. A
    // zero-length image still flags an update and needs no blocks, so splash keeps all 8.
    struct Want {
        int balance, fneedupdate;
        uint32_t datalen;
    } want[8] = {{6, 0, Part(0).datalen},  {1, 0, Part(1).datalen}, {127, 1, 0x4000},
                 {254, 1, 0x4001},         {1, 0, Part(4).datalen}, {8, 1, 0},
                 {11, 0, Part(6).datalen}, {15, 0, Part(7).datalen}};
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(gPatchTable[k].balance, want[k].balance) << k;
        EXPECT_EQ(gPatchTable[k].fneedupdate, want[k].fneedupdate) << k;
        EXPECT_EQ(gPatchTable[k].datalen, want[k].datalen) << k;
        EXPECT_EQ(gPatchTable[k].start, list_[k].flash_base) << k;
        EXPECT_EQ(gPatchTable[k].size, list_[k].size) << k;
    }
    EXPECT_TRUE(hrxtest::LoggedFn("UPDTMSysInitPatchInfo",
                                  "file [RedBoot.msys] not included in the patch package "));
    // The start of rd.gz is (16 + 2 + 128) blocks * 0x4000 = 0x248000.
    EXPECT_TRUE(flashtest::Logged(
        "PATCHINFO: partition[rd.gz] file[rd.bin] start = [0x00248000] size[0x4194304] "
        "datalen=[0x00004001] nblock[2] balance[254] fneedupdate[1]"));

    // The rows without images still hold 244 blocks of data: zImage may
    // take the other 723 of the 967, not one more.
    ::unlink("rd.bin");
    ::unlink("splash.bmp");
    // The rows without images need 10 + 1 + 202 + 3 + 6 + 21 + 1 = 244 blocks. With 723 zImage
    // blocks the total is exactly 967; with 724 it is 968, which the log reports.
    for (uint32_t blocks : {723u, 724u}) {
        ASSERT_EQ(::truncate("zImage", static_cast<off_t>(blocks) * kEb), 0);
        EXPECT_EQ(UPDTMSysInitPatchInfo(list_.data(), 8), blocks == 723 ? 0 : -1) << blocks;
    }
    EXPECT_TRUE(hrxtest::LoggedFn("UPDTMSysInitPatchInfo",
                                  "the binary size exceeds flash size limit(total = 968 blocks)"));

    // A table of more rows than records is refused, not read past the list.
    EXPECT_EQ(UPDTMSysInitPatchInfo(list_.data(), 7), -1);
    EXPECT_TRUE(hrxtest::LoggedFn("UPDTMSysInitPatchInfo", "parameter error "));
}

TEST_F(Engine, WritesThePlannedImagesInPlaceAndRollsBack)
{
    // 51 blocks fit in zImage's 128 and 0x2000 bytes fit in the spare's 16, so the images are
    // written in place with no format or repartition.
    Image(2, 50 * kEb + 7);
    Image(7, 0x2000);
    ASSERT_NO_FATAL_FAILURE(Prepare());
    int repartitioned = 0;
    ASSERT_EQ(UPDTMSysDoPatch(list_.data(), 8, &repartitioned, run_), 0);
    EXPECT_EQ(repartitioned, 0);
    EXPECT_EQ(Calls("format"), 0u);
    EXPECT_EQ(Calls("repart"), 0u);
    EXPECT_EQ(fltest::gProgressSeen, (std::vector<int>{75, 100}));
    EXPECT_TRUE(flashtest::Logged("szCmd=[/bin/dd if=\"" + patch_ +
                                  "/zImage\" of=\"/dev/mtd2\" bs=16384]"));
    EXPECT_TRUE(flashtest::Logged("UPDTMSysDoPatch: Finish updating [zImage]"));
    EXPECT_TRUE(flashtest::Logged("UPDTMSysDoPatch: skip updating [RedBoot]"));
    // dd writes the image over the start of the partition; what lay beyond
    // it stays.
    Bytes want = original_;
    // The expected flash is the original with each image laid over the start of its partition.
    std::copy(images_[2].begin(), images_[2].end(), want.begin() + Part(2).offset);
    std::copy(images_[7].begin(), images_[7].end(), want.begin() + Part(7).offset);
    EXPECT_TRUE(SameFlash(want, Flash()));

    fltest::gProgressSeen.clear();
    // The flag 0 tells the rollback that no repartition happened, so it only rewrites from
    // backups.
    ASSERT_EQ(UPDTMSysRollBack(list_.data(), 8, 0, run_), 0);
    EXPECT_EQ(Calls("format"), 0u);
    EXPECT_TRUE(SameFlash(original_, Flash()));
    // Only the partitions the write changed are put back, each read back.
    EXPECT_EQ(fltest::gProgressSeen, (std::vector<int>{75, 100}));
    EXPECT_TRUE(hrxtest::LoggedFn("UPDTMSysRollBack",
                                  "command=[/bin/dd if=\"" + patch_ +
                                      "/b@ckup/mtd_zImage\" of=\"/dev/mtd2\" bs=16384]"));
    EXPECT_TRUE(flashtest::Logged("UPDTMSysRollBack: skip recoverying [RedBoot Config]"));
    // mtd1 got no image, so the rollback must not write it at all.
    EXPECT_EQ(Calls("write mtd1 "), 0u);
}

TEST_F(Engine, RepartitionsRewritesEveryPartitionAndRollsBack)
{
    // 140 * kEb - 0x100 rounds up to 140 blocks, 12 more than zImage's 128. rd.gz's balance of 254
    // is the largest, so it shrinks from 256 to 244 blocks.
    Image(2, 140 * kEb - 0x100); // 12 blocks more than zImage has
    Image(4, 0x3000);            // the fixed vendor partition, in place
    Image(7, 0x10);
    ASSERT_NO_FATAL_FAILURE(Prepare());
    int repartitioned = 0;
    ASSERT_EQ(UPDTMSysDoPatch(list_.data(), 8, &repartitioned, run_), 0);
    EXPECT_EQ(repartitioned, 1);
    EXPECT_TRUE(hrxtest::LoggedFn("UPDTMSysDoPatch", "NEED RE-PARTITION!!"));

    // rd.gz has the most spare blocks and gives all twelve.
    const std::vector<uint32_t> blocks = {16, 2, 140, 244, 4, 8, 32, 16};
    // In hex, 0x8c is 140 and 0xf4 is 244. The other six counts are unchanged.
    std::vector<std::string> want = {"format mtd0 0x3c7 -> 0",
                                     "repart mtd0 0x10 0x2 0x8c 0xf4 0x4 0x8 0x20 0x10 -> 0"};
    std::vector<std::string> got;
    for (const std::string &l : Calls())
        if (l.starts_with("format") || l.starts_with("repart"))
            got.push_back(l);
    EXPECT_EQ(got, want);
    EXPECT_TRUE(SameFlash(Relaid(blocks), Flash()));
    // Eight progress steps, one for each partition rewritten after the format.
    EXPECT_EQ(fltest::gProgressSeen, (std::vector<int>{65, 70, 75, 80, 85, 90, 95, 100}));
    // rd.gz's backup is longer than its new partition: only its data goes.
    EXPECT_TRUE(flashtest::Logged("szCmd=[/bin/dd if=\"" + patch_ +
                                  "/b@ckup/mtd_rd.gz\" of=\"/dev/mtd3\" bs=16384 count=244]"));

    // The driver now reports the new layout.
    std::vector<FIS_DIR_ENTRY> now(8, FIS_DIR_ENTRY{});
    ASSERT_EQ(UPDTMSysGetPartitionInfo(now.data()), 8);
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(now[k].size, blocks[static_cast<size_t>(k)] * kEb) << k;
        // A partition with an image reports the image's length. Every other partition reports the
        // data length it held before.
        const uint32_t len = images_[static_cast<size_t>(k)].empty()
                                 ? Part(k).datalen
                                 : static_cast<uint32_t>(images_[k].size());
        EXPECT_EQ(now[k].data_length, len) << k;
    }

    ASSERT_EQ(UPDTMSysRollBack(list_.data(), 8, repartitioned, run_), 0);
    // The rollback repartitions to the old counts, 0x80 = 128 and 0x100 = 256, before writing the
    // backups back.
    EXPECT_TRUE(flashtest::Journaled("repart mtd0 0x10 0x2 0x80 0x100 0x4 0x8 0x20 0x10 -> 0"));
    EXPECT_TRUE(SameFlash(original_, Flash()));
}

// Re-partitions that cannot end with every partition holding its data are
// refused before the format.
TEST_F(Engine, RefusesARepartitionThatWouldLoseData)
{
    struct Case {
        const char *what;
        bool group, backup;
        std::vector<std::pair<int, uint32_t>> images;
        const char *message;
    } cases[] = {
        {"group update with an image missing",
         true,
         true,
         {{2, 130 * kEb}},
         "failed to update. [RedBoot.msys] does not exist"},
        {"neither image nor backup",
         false,
         false,
         {{2, 130 * kEb}},
         "failed to update. [RedBoot.msys] does not exist"},
        {"fixed partition outgrown", false, true, {{4, 5 * kEb}}, "fail to resize"},
        {"not enough spare blocks", false, true, {{2, 253 * kEb}}, "fail to resize"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string err;
        // Each case starts from a fresh flash and an empty patch directory, so no case sees the
        // previous one's files or layout.
        ASSERT_TRUE(simflash::CreateFlash(flashtest::kSim, config_, &err)) << err;
        hrxtest::RemoveAll(patch_);
        ASSERT_EQ(mkdir(patch_.c_str(), 0755), 0);
        ASSERT_EQ(chdir(patch_.c_str()), 0);
        UPDTPatchDirRelease(); // the patch directory is a new one
        UPDTMSysFillPatchTable();
        images_.assign(8, Bytes());
        for (auto [k, len] : c.images)
            Image(k, len);
        // The group-update flag is global and is set per case.
        gIsGroupUpdate = c.group ? 1 : 0;
        ASSERT_NO_FATAL_FAILURE(Prepare(c.backup));
        int repartitioned = 0;
        EXPECT_EQ(UPDTMSysDoPatch(list_.data(), 8, &repartitioned, run_), -1);
        EXPECT_EQ(repartitioned, 0);
        EXPECT_TRUE(hrxtest::LoggedFn("UPDTMSysDoPatch", c.message));
        // None of format, repart or write may appear in the journal: refusals happen before the
        // flash is touched.
        EXPECT_EQ(Calls("format") + Calls("repart") + Calls("write"), 0u);
        EXPECT_TRUE(SameFlash(original_, Flash()));
    }
}

// Each kind of call of a re-partitioning write fails in turn; the rollback
// with the flag the write left puts the flash back byte for byte. Until the
// format request went through nothing was changed: the flag stays 0 and the
// rollback formats and writes nothing.
TEST_F(Engine, FailuresAtEachRequestAreRolledBack)
{
    struct Case {
        const char *what;
        simflash::CallKind kind;
        int device;
        const char *fn, *message;
        int repartitioned;
    } cases[] = {
        {"open", simflash::kKindOpen, 0, "UPDTMSysFormat", "failed to open /dev/mtd0, errno = 5",
         0},
        {"format", simflash::kKindFormat, 0, "UPDTMSysFormat", "failed to format, errno = 5", 0},
        {"repart", simflash::kKindRepart, 0, "UPDTMSysFormat", "failed to partition, errno = 5", 1},
        {"write", simflash::kKindWrite, 3, nullptr, nullptr, 1},
    };
    // A failed dd is logged as the update driver logs a failed command, with
    // the command line the engine announced for it.
    auto ddFailed = [](int device) {
        const std::string of = "of=\"/dev/mtd" + std::to_string(device) + "\"";
        const std::vector<std::string> errors = flashtest::Errors();
        for (const std::string &e : errors) {
            if (!e.starts_with("szCmd=[") || e.find(of) == std::string::npos)
                continue;
            // Drops the 7 characters of "szCmd=[" and the closing bracket to leave the bare
            // command line.
            const std::string cmd = e.substr(7, e.size() - 8);
            return std::any_of(errors.begin(), errors.end(), [&](const std::string &f) {
                return hrxtest::IsRunFailure(f, "updater_util.cpp", "UPDTExecute", cmd, 1);
            });
        }
        return false;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string err;
        ASSERT_TRUE(simflash::CreateFlash(flashtest::kSim, config_, &err)) << err;
        // Faults are cleared before Prepare so that preparation's own device calls cannot trip the
        // previous case's fault.
        flashtest::Faults("");
        // At 140 blocks the image outgrows zImage's 128, which forces the repartitioning path.
        Image(2, 140 * kEb);
        ASSERT_NO_FATAL_FAILURE(Prepare());
        flashtest::Faults(std::string("fail ") + c.what + " mtd" + std::to_string(c.device) + " " +
                          flashtest::Next(c.kind, c.device) + " EIO\n");
        int repartitioned = 0;
        EXPECT_EQ(UPDTMSysDoPatch(list_.data(), 8, &repartitioned, run_), -1);
        // Faults are cleared before the rollback so it can run to completion.
        flashtest::Faults("");
        EXPECT_EQ(repartitioned, c.repartitioned);
        if (c.fn != nullptr) {
            EXPECT_TRUE(hrxtest::LoggedFn(c.fn, c.message));
            EXPECT_TRUE(hrxtest::LoggedFn("UPDTMSysDoPatch", "fail to resize"));
        } else {
            EXPECT_TRUE(ddFailed(c.device));
        }
        // Only the repart failure comes after a successful format, so only there must the whole
        // flash read 0xFF.
        if (c.kind == simflash::kKindRepart) {
            // The format went through: the flash is erased.
            const Bytes now = Flash();
            EXPECT_TRUE(std::all_of(now.begin(), now.end(), [](uint8_t b) { return b == 0xFF; }));
        }
        // With the flag 0 the rollback must add nothing to the journal. The mark records where the
        // journal stood beforehand.
        const size_t mark = flashtest::Journal().size();
        ASSERT_EQ(UPDTMSysRollBack(list_.data(), 8, repartitioned, run_), 0);
        EXPECT_TRUE(SameFlash(original_, Flash()));
        if (c.repartitioned == 0) {
            EXPECT_EQ(flashtest::Journal().size(), mark); // not a single device call
        }
    }
}

TEST_F(Engine, RollBackTriesEveryPartition)
{
    Image(2, 50 * kEb);
    Image(6, 0x100);
    ASSERT_NO_FATAL_FAILURE(Prepare());
    int repartitioned = 0;
    ASSERT_EQ(UPDTMSysDoPatch(list_.data(), 8, &repartitioned, run_), 0);
    // Deleting zImage's backup makes that one restore fail. The rollback must still go on to the
    // partitions after it.
    ASSERT_EQ(::unlink((patch_ + "/b@ckup/mtd_zImage").c_str()), 0);
    EXPECT_EQ(UPDTMSysRollBack(list_.data(), 8, 0, run_), -1);
    EXPECT_TRUE(hrxtest::LoggedFn("UPDTMSysRollBack",
                                  "backup [" + patch_ +
                                      "/b@ckup/mtd_zImage] cannot be restored to /dev/mtd2"));
    // recovery, after it in the table, is back; zImage keeps the new image.
    Bytes want = original_;
    std::copy(images_[2].begin(), images_[2].end(), want.begin() + Part(2).offset);
    EXPECT_TRUE(SameFlash(want, Flash()));
}

TEST_F(Engine, FormatChecksItsCountsBeforeOpeningTheFlash)
{
    const uint32_t seven[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    const uint32_t empty[8] = {1, 1, 0, 1, 1, 1, 1, 1};
    const uint32_t over[8] = {1, 1, 1, 1, 1, 1, 1, 961};
    const size_t before = flashtest::Journal().size();
    // A count of 7 rows is refused as a parameter error, as are a null table, a zero count and 7 +
    // 961 = 968 blocks. None of these checks may reach the device.
    EXPECT_EQ(UPDTMSysFormat(seven, 7), -1);
    EXPECT_TRUE(hrxtest::LoggedFn("UPDTMSysFormat", "parameter error"));
    EXPECT_EQ(UPDTMSysFormat(nullptr, 8), -1);
    EXPECT_EQ(UPDTMSysFormat(empty, 8), -1);
    EXPECT_EQ(UPDTMSysFormat(over, 8), -1);
    EXPECT_EQ(flashtest::Journal().size(), before);
    EXPECT_TRUE(SameFlash(original_, Flash()));

    // 7 + 960 = 967 is exactly the whole flash and must be accepted.
    const uint32_t whole[8] = {1, 1, 1, 1, 1, 1, 1, 960};
    ASSERT_EQ(UPDTMSysFormat(whole, 8), 0);
    EXPECT_EQ(flashtest::ReadState().window[7].size, 960 * kEb);
}

} // namespace
