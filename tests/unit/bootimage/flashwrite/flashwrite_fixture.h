// Writing the planned images into the simulated flash (each case gets a fresh
// flash, the default one unless the binary runs under another --flash):
// a patch directory with new images, the flash table set up as the update
// road and the planning leave it, and the flash image as the rules say it
// must look afterwards.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <strings.h>
#include <vector>

#include "hrxtest/progress_spy.h"
#include "unit/mtd/flash_fixture.h"
#include "bootimage/updater_flash_plan.h"
#include "bootimage/updater_flash_common.h"
#include "bootimage/updater_flash_run.h"
#include "bootimage/updater_flash_store.h"
#include "bootimage/updater_flash_write.h"
#include "updater_state.h"

namespace fwtest {

using hrxtest::gProgressSeen;

using Bytes = std::vector<uint8_t>;
using flashtest::kSim;

// New image bytes for a partition: a pseudo-random sequence seeded by the
// name, so that programming it over the old text without an erase shows.
inline Bytes NewImage(std::string_view name, uint32_t len)
{
    uint32_t x = 2166136261u;
    for (char c : name)
        x = (x ^ static_cast<uint8_t>(c)) * 16777619u;
    Bytes out(len);
    for (uint8_t &b : out) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return out;
}

// The writer's source file, as its "file.cpp:<line>(Func) " messages name it.
inline constexpr const char *kWriteSrc = "updater_flash_write.cpp";

inline std::string Dev(int n)
{
    return "/dev/mtd" + std::to_string(n);
}

// The whole flash as the rules leave it, built from the flash before the
// update: partitions written (their window erased, then the image) and
// directory records rewritten.
struct ExpectedFlash {
    Bytes bytes;
    uint32_t base = 0;
    uint32_t dirOffset = 0;
    uint32_t dirSize = 0;

    void Write(uint32_t start, uint32_t size, const Bytes &image)
    {
        const uint32_t at = start - base;
        ASSERT_LE(uint64_t{at} + size, bytes.size());
        ASSERT_LE(image.size(), size);
        std::fill(bytes.begin() + at, bytes.begin() + at + size, 0xFF);
        std::copy(image.begin(), image.end(), bytes.begin() + at);
    }
    // What the flash driver does with a directory-entry request.
    void Entry(std::string_view name, uint32_t start, uint32_t size, uint32_t datalen)
    {
        for (uint32_t at = dirOffset; at + sizeof(FIS_DIR_ENTRY) <= dirOffset + dirSize;
             at += sizeof(FIS_DIR_ENTRY)) {
            FIS_DIR_ENTRY rec;
            std::memcpy(&rec, bytes.data() + at, sizeof rec);
            if (static_cast<uint8_t>(rec.name[0]) == 0xFF)
                break;
            if (VORNMTDFisNameIs(rec.name, std::string(name).c_str())) {
                rec.flash_base = start;
                rec.size = size;
                rec.data_length = datalen;
                std::memcpy(bytes.data() + at, &rec, sizeof rec);
                return;
            }
        }
        ADD_FAILURE() << "no directory record " << name;
    }
};

// Compares two flash images and names the first difference.
inline ::testing::AssertionResult SameFlash(const Bytes &want, const Bytes &have)
{
    if (want.size() != have.size())
        return ::testing::AssertionFailure()
               << "flash of " << have.size() << " bytes, expected " << want.size();
    auto diff = std::mismatch(want.begin(), want.end(), have.begin());
    if (diff.first == want.end())
        return ::testing::AssertionSuccess();
    size_t at = static_cast<size_t>(diff.first - want.begin());
    size_t differing = 0;
    for (size_t i = at; i < want.size(); ++i)
        differing += want[i] != have[i] ? 1 : 0;
    return ::testing::AssertionFailure()
           << "flash differs first at image offset " << flashtest::Hex(static_cast<uint32_t>(at))
           << " (expected " << int{*diff.first} << ", found " << int{*diff.second} << "), "
           << differing << " bytes differ";
}

class FlashWriteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        state_ = flashtest::ReadState();
        ASSERT_NE(state_.erase_size, 0u);
        eb_ = state_.erase_size;
        config_ = simflash::DefaultFlash(eb_, state_.base);
        patch_ = hrxtest::MakeTempDir();
        ASSERT_LT(patch_.size(), sizeof gszPatchDir);
        std::snprintf(gszPatchDir, sizeof gszPatchDir, "%s", patch_.c_str());
        ASSERT_EQ(chdir(patch_.c_str()), 0);
        gSupportEmmcBoot = 0;
        UPDTFillPatchTables(0);
        ASSERT_NO_FATAL_FAILURE(ReadList());
        // Every row as planning leaves a partition it skips.
        for (int i = 0; i < gPatchCount; ++i) {
            UPDTPatchEntry &r = gPatchTable[i];
            r.start = Addr(i);
            r.size = Part(i).size;
            r.datalen = Part(i).datalen;
            r.fneedupdate = 0;
        }
        images_.assign(static_cast<size_t>(gPatchCount), Bytes());
        original_ = Flash();
        ResetProgress();
        Mark();
    }

    // The layer's journal from the mark on (set at the end of SetUp).
    void Mark() { mark_ = flashtest::Journal().size(); }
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
    bool Called(const std::string &line) const
    {
        std::vector<std::string> all = Calls();
        return std::find(all.begin(), all.end(), line) != all.end();
    }

    static void ResetProgress()
    {
        gProgressTotal = gProgressDone = gEraseWorkDone = 0;
        gProgressSeen.clear();
    }

    const simflash::Partition &Part(int i) const { return config_.parts[static_cast<size_t>(i)]; }
    uint32_t Addr(int i) const { return config_.base + Part(i).offset; }
    int Count() const { return static_cast<int>(list_.size()); }

    void ReadList()
    {
        int bytes = 0;
        int n = VORNMTDGetPartitionInfo("/dev/mtd5", nullptr, 0, &bytes);
        ASSERT_EQ(n, static_cast<int>(config_.parts.size()));
        list_.assign(static_cast<size_t>(n), FIS_DIR_ENTRY{});
        ASSERT_EQ(VORNMTDGetPartitionInfo("/dev/mtd5", list_.data(), bytes, &bytes), n);
    }

    Bytes Flash() const { return simflash::ReadImage(kSim, 0, state_.flash_size); }

    // Puts an image for row i into the patch directory and marks the row to
    // be written in its own partition.
    void Plan(int i, const Bytes &image)
    {
        UPDTPatchEntry &r = gPatchTable[i];
        hrxtest::WriteFile(patch_ + "/" + r.file, std::string(image.begin(), image.end()));
        images_[static_cast<size_t>(i)] = image;
        r.start = Addr(i);
        r.size = Part(i).size;
        r.datalen = static_cast<uint32_t>(image.size());
        r.balance =
            static_cast<int>(r.size / eb_) - static_cast<int>((image.size() + eb_ - 1) / eb_);
        r.delta = 0;
        r.fneedupdate = 1;
    }
    void Plan(int i, uint32_t len) { Plan(i, NewImage(gPatchTable[i].name, len)); }

    // The new directory for the directory row: the records as read, with the
    // data lengths of the rows planned so far, its own record's length left
    // at 0 so that the rewrite after writing it shows; an end marker after.
    void PlanDirectory(int i)
    {
        Bytes image;
        for (const FIS_DIR_ENTRY &rec : list_) {
            FIS_DIR_ENTRY r = rec;
            for (int j = 0; j < gPatchCount; ++j) {
                if (gPatchTable[j].fneedupdate && VORNMTDFisNameIs(r.name, gPatchTable[j].name))
                    r.data_length = gPatchTable[j].datalen;
            }
            if (VORNMTDFisNameIs(r.name, gPatchTable[i].name))
                r.data_length = 0;
            const uint8_t *p = reinterpret_cast<const uint8_t *>(&r);
            image.insert(image.end(), p, p + sizeof r);
        }
        image.insert(image.end(), sizeof(FIS_DIR_ENTRY), 0xFF);
        Plan(i, image);
    }

    // The six rows of the flash template written, with images of these sizes
    // (the directory row gets a directory).
    void PlanAll(const std::vector<uint32_t> &sizes)
    {
        for (int i = 0; i < 5; ++i)
            Plan(i, sizes[static_cast<size_t>(i)]);
        PlanDirectory(5);
    }

    ExpectedFlash Expect(const Bytes &from) const
    {
        ExpectedFlash e;
        e.bytes = from;
        e.base = state_.base;
        e.dirOffset = Part(5).offset;
        e.dirSize = Part(5).size;
        return e;
    }
    // Row i written as planned, with (or without) its directory entry.
    void Written(ExpectedFlash &e, int i, bool entry = true) const
    {
        const UPDTPatchEntry &r = gPatchTable[i];
        e.Write(r.start, r.size, images_[static_cast<size_t>(i)]);
        if (entry)
            e.Entry(r.name, r.start, r.size, r.datalen);
    }
    // Every planned row written.
    Bytes AllWritten() const
    {
        ExpectedFlash e = Expect(original_);
        for (int i = 0; i < gPatchCount; ++i) {
            if (gPatchTable[i].fneedupdate)
                Written(e, i);
        }
        return e.bytes;
    }

    simflash::State state_{};
    simflash::FlashConfig config_;
    uint32_t eb_ = 0;
    std::string patch_;
    std::vector<FIS_DIR_ENTRY> list_;
    // The flash run the engine's calls share, as the flash stage's.
    UPDTFlashRun run_;
    std::vector<Bytes> images_;
    Bytes original_;
    size_t mark_ = 0;
};

} // namespace fwtest
