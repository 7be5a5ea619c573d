// The fixed-layout flash engine against the simulated fixed-layout driver
// (runner option --flash fixed, a fresh flash for every case): a patch
// directory with new images, the eight-row table, and the flash image as
// the rules leave it.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "hrxtest/progress_spy.h"
#include "holkc/owners.h"
#include "unit/mtd/flash_fixture.h"
#include "bootimage/updater_fixed_layout.h"
#include "bootimage/updater_flash_plan.h"
#include "bootimage/updater_flash_run.h"
#include "updater_state.h"

namespace fltest {

using Bytes = std::vector<uint8_t>;
using flashtest::kSim;
constexpr uint32_t kEb = simflash::kFixedEraseSize;
constexpr uint32_t kFlashBytes = simflash::kFixedUsableBlocks * kEb;

using hrxtest::gProgressSeen;

using Fd = HOLKCFd;

inline std::string Dev(int k)
{
    return "/dev/mtd" + std::to_string(k);
}

// "/bin/dd if=<in> of=<out>" as a program of the appliance; its exit status.
inline int RunDd(const std::string &in, const std::string &out)
{
    pid_t pid = fork();
    if (pid == 0) {
        std::string i = "if=" + in, o = "of=" + out;
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        execl("/bin/dd", "/bin/dd", i.c_str(), o.c_str(), "bs=16384", static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// New image bytes: pseudo-random, seeded by the name, never ending in 0xFF
// (the driver's data length is the extent of the programmed bytes).
inline Bytes NewImage(const std::string &name, uint32_t len)
{
    uint32_t x = 2166136261u;
    for (char c : name)
        x = (x ^ static_cast<uint8_t>(c)) * 16777619u;
    Bytes out(len);
    for (uint8_t &b : out) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    if (!out.empty())
        out.back() = 0x42;
    return out;
}

// Compares two flash images and names the first difference.
inline ::testing::AssertionResult SameFlash(const Bytes &want, const Bytes &have)
{
    if (want.size() != have.size())
        return ::testing::AssertionFailure()
               << "flash of " << have.size() << " bytes, expected " << want.size();
    auto diff = std::mismatch(want.begin(), want.end(), have.begin());
    if (diff.first == want.end())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "flash differs first at offset "
           << flashtest::Hex(static_cast<uint32_t>(diff.first - want.begin())) << " (expected "
           << int{*diff.first} << ", found " << int{*diff.second} << ")";
}

class FixedLayoutTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        config_ = simflash::FixedLayoutFlash();
        ASSERT_EQ(flashtest::ReadState().fixed_blocks, simflash::kFixedUsableBlocks)
            << "run with --flash fixed";
        patch_ = hrxtest::MakeTempDir();
        ASSERT_LT(patch_.size(), sizeof gszPatchDir);
        std::snprintf(gszPatchDir, sizeof gszPatchDir, "%s", patch_.c_str());
        ASSERT_EQ(chdir(patch_.c_str()), 0);
        gIsGroupUpdate = 0;
        gEraseBlockSize = 0;
        UPDTMSysFillPatchTable();
        images_.assign(8, Bytes());
        list_.assign(8, FIS_DIR_ENTRY{});
        original_ = Flash();
        gProgressSeen.clear();
    }

    static Bytes Flash() { return simflash::ReadImage(kSim, 0, kFlashBytes); }
    const simflash::Partition &Part(int k) const { return config_.parts[static_cast<size_t>(k)]; }

    // The old image partition k holds, as its backup keeps it.
    Bytes Old(int k) const { return simflash::OldImage(Part(k).name, Part(k).datalen); }

    // A new image of row k in the patch directory.
    void Image(int k, uint32_t len)
    {
        images_[static_cast<size_t>(k)] = NewImage(gPatchTable[k].name, len);
        const Bytes &b = images_[static_cast<size_t>(k)];
        hrxtest::WriteFile(patch_ + "/" + gPatchTable[k].file, std::string(b.begin(), b.end()));
    }

    // Layout read, planned; backups made.
    void Prepare(bool backup = true)
    {
        ASSERT_EQ(UPDTMSysGetPartitionInfo(list_.data()), 8);
        ASSERT_EQ(UPDTMSysInitPatchInfo(list_.data(), 8), 0);
        if (backup) {
            ASSERT_EQ(UPDTMSysBackupOldPartition(list_.data(), 8), 0);
        }
        gProgressSeen.clear();
        mark_ = flashtest::Journal().size();
    }

    // Journal lines since Prepare.
    std::vector<std::string> Calls() const
    {
        std::vector<std::string> all = flashtest::Journal();
        return std::vector<std::string>(
            all.begin() + static_cast<long>(std::min(mark_, all.size())), all.end());
    }
    size_t Calls(const std::string &prefix) const
    {
        size_t n = 0;
        for (const std::string &l : Calls())
            n += l.starts_with(prefix) ? 1 : 0;
        return n;
    }

    // The flash after a format and re-partition into `blocks`, every
    // partition then holding its new image, or else its old one.
    Bytes Relaid(const std::vector<uint32_t> &blocks) const
    {
        Bytes out(kFlashBytes, 0xFF);
        uint32_t at = 0;
        for (int k = 0; k < 8; ++k) {
            const Bytes &img =
                images_[static_cast<size_t>(k)].empty() ? Old(k) : images_[static_cast<size_t>(k)];
            std::copy(img.begin(), img.end(), out.begin() + at);
            at += blocks[static_cast<size_t>(k)] * kEb;
        }
        return out;
    }

    simflash::FlashConfig config_;
    std::string patch_;
    std::vector<Bytes> images_;
    std::vector<FIS_DIR_ENTRY> list_;
    // The flash run the engine's calls share, as the flash stage's.
    UPDTFlashRun run_;
    Bytes original_;
    size_t mark_ = 0;
};

} // namespace fltest
