// The "P" values the flash stage writes, in order, on a fresh default flash
// with a patch directory that brings a new image for every partition: the
// stage's own steps, the backup's values from 30 and the writer's from 60.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hrxtest/support.h"
#include "simflash/flash.h"
#include "updater_flash_plan.h"
#include "updater_flash_stage.h"
#include "updater_flash_write.h"
#include "updater_state.h"

namespace stagetest {
extern std::vector<int> gProgressSeen;
}

namespace {

constexpr char kSim[] = "/run/sim";

std::string NewImage(const std::string &name, size_t len)
{
    uint32_t x = 2166136261u;
    for (char c : name)
        x = (x ^ static_cast<uint8_t>(c)) * 16777619u;
    std::string out(len, '\0');
    for (char &b : out) {
        x = x * 1103515245u + 12345u;
        b = static_cast<char>(x >> 16);
    }
    return out;
}

class FlashStageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string patch = hrxtest::MakeTempDir();
        ASSERT_LT(patch.size(), sizeof gszPatchDir);
        std::snprintf(gszPatchDir, sizeof gszPatchDir, "%s", patch.c_str());
        ASSERT_EQ(chdir(patch.c_str()), 0);
        gIsGroupUpdate = 0;
        gSupportEmmcBoot = 0;
        UPDTFillPatchTables(0);
        // A new image for each partition, a little shorter than the old one;
        // the directory's image is the directory itself.
        std::vector<simflash::FisRecord> dir = simflash::ReadDirectory(kSim);
        ASSERT_EQ(static_cast<int>(dir.size()), gPatchCount);
        for (int i = 0; i < gPatchCount; ++i) {
            const UPDTPatchEntry &row = gPatchTable[i];
            std::string image;
            if (std::strcmp(row.name, "FIS Directory") == 0)
                image.assign(reinterpret_cast<const char *>(dir.data()), dir.size() * sizeof dir[0]);
            else
                image = NewImage(row.name, dir[static_cast<size_t>(i)].data_length - 16);
            hrxtest::WriteFile(patch + "/" + row.file, image);
        }
        gProgressTotal = gProgressDone = gEraseWorkDone = 0;
        stagetest::gProgressSeen.clear();
    }
    void TearDown() override { std::free(list_); }

    int Stage()
    {
        return UPDTFlashStage(0, 0, &list_, &count_, &next_);
    }

    FIS_DIR_ENTRY *list_ = nullptr;
    int count_ = 0;
    int next_ = -1;
};

// Splits the values seen at the first value of the writer's own (the stage
// writes 60, then the writer starts again from 60).
void ExpectWriterValues(const std::vector<int> &seen, size_t from, bool finished)
{
    ASSERT_LT(from, seen.size());
    std::vector<int> writer(seen.begin() + static_cast<long>(from), seen.end());
    if (finished) {
        ASSERT_EQ(writer.back(), 100);
        writer.pop_back();
    }
    ASSERT_FALSE(writer.empty());
    // The writer's arithmetic may pass 100 (the file shows 100 then).
    for (size_t i = 0; i < writer.size(); ++i)
        EXPECT_GE(writer[i], 60) << i;
}

} // namespace

TEST_F(FlashStageTest, WithoutEmmcTheStageWrites10_20_TheBackup_60_TheWriter_100)
{
    ASSERT_EQ(Stage(), 0);
    EXPECT_EQ(next_, UPDT_FLASH_GO_ON);
    ASSERT_EQ(count_, 6);
    ASSERT_NE(list_, nullptr);
    const std::vector<int> &seen = stagetest::gProgressSeen;
    const std::vector<int> head = {10, 20, 30, 35, 40, 45, 50, 55, 60};
    ASSERT_GT(seen.size(), head.size());
    EXPECT_EQ(std::vector<int>(seen.begin(), seen.begin() + static_cast<long>(head.size())), head);
    ExpectWriterValues(seen, head.size(), true);
    // The writer's values rise steadily when nothing fails (the final 100
    // is the stage's own).
    EXPECT_TRUE(std::is_sorted(seen.begin() + static_cast<long>(head.size()), seen.end() - 1));
}

TEST_F(FlashStageTest, AGroupUpdateHasNoBackupValues)
{
    gIsGroupUpdate = 1;
    ASSERT_EQ(Stage(), 0);
    const std::vector<int> &seen = stagetest::gProgressSeen;
    ASSERT_GT(seen.size(), 3u);
    EXPECT_EQ(std::vector<int>(seen.begin(), seen.begin() + 3), (std::vector<int>{10, 20, 60}));
    ExpectWriterValues(seen, 3, true);
    EXPECT_FALSE(hrxtest::Exists(std::string(gszPatchDir) + "/b@ckup"));
}

TEST_F(FlashStageTest, AFailedWriteEndsWithoutTheFinalValueAndAsksForTheRollBack)
{
    std::string err;
    ASSERT_TRUE(simflash::WriteConf(kSim, "fail write mtd2 1 EIO 3\n", &err)) << err;
    EXPECT_EQ(Stage(), 20);
    EXPECT_EQ(next_, UPDT_FLASH_ROLL_BACK);
    EXPECT_EQ(count_, 6);
    const std::vector<int> &seen = stagetest::gProgressSeen;
    ASSERT_GT(seen.size(), 9u);
    EXPECT_EQ(seen[8], 60);
    ExpectWriterValues(seen, 9, false);
    EXPECT_NE(seen.back(), 100);
}
