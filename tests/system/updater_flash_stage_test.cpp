// The flash stage of the update road on the appliance's default flash: a
// package that brings a new image for every partition, what a complete run
// leaves in the flash and its directory, and what each failure of the stage
// leaves behind (rollback from "b@ckup", or nothing touched at all).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <unistd.h>
#include <sstream>
#include <string>
#include <vector>

#include "simflash/flash.h"
#include "simpkg/package.h"
#include "updater_box.h"

using updtest::Has;
using updtest::HasPrefix;
using updtest::IndexOf;
using updtest::kPatchDir;
using updtest::UpdaterBox;

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kSim = "/run/sim";
const std::string kBackup = std::string(kPatchDir) + "/b@ckup";

// The package's image file of each partition, in device order.
const char *const kFiles[] = {"RedBoot.msys", "zImage",         "rd.bin",
                              "vendor",       "RedBoot Config", "FIS Directory"};
// New data lengths of the images (the directory's own is its six records).
const uint32_t kNewLengths[] = {100000, 700001, 1200003, 5000, 4096, 6 * 256};

std::string Text(const Bytes &b)
{
    return std::string(b.begin(), b.end());
}

std::string Failed(int err)
{
    return "Failed to accomplish the update! (errno = " + std::to_string(err) + ")";
}

// An installed RAID model with the default flash, and a package with a new
// image for each of its partitions (the directory's image describes the new
// data lengths).
class FlashUpdate {
public:
    UpdaterBox u;
    simflash::FlashConfig config = simflash::DefaultFlash();
    std::vector<Bytes> images;               // by device
    std::vector<simflash::FisRecord> newDir; // the directory the package brings
    Bytes before;                            // the whole flash before the run

    FlashUpdate()
    {
        u.system.info.Set("supportraid", "yes");
        u.BlockDevice("/dev/md0", 64ull << 20);
    }

    // An eMMC model: /dev/sda4 holds the old boot files and their list
    // (written afresh by the fixture builder before every run). Before Build.
    void Emmc(bool withPartition = true)
    {
        u.system.info.Set("support_emmc_boot", "yes");
        if (withPartition) {
            u.EmmcBootPartition();
        }
    }
    // The package's list describes the boot-partition files (after Build).
    void PackageList(const std::string &zImage)
    {
        u.box.Write(std::string(kPatchDir) + "/checksum.vorn",
                    simpkg::ChecksumLine("zImage", zImage) +
                        simpkg::ChecksumLine("rd.bin", Text(images[2])) +
                        simpkg::ChecksumLine("vendor", Text(images[3])));
    }
    void PackageList() { PackageList(Text(images[1])); }
    // A file of the eMMC boot partition's image, read on the build machine.
    std::string EmmcFile(const std::string &name) const
    {
        hrxtest::RunResult r = hrxtest::RunCommand(
            {"/sbin/debugfs", "-R", "cat /" + name, u.box.Path("/run/sim/img/emmc.img")});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    void Build()
    {
        ASSERT_NO_FATAL_FAILURE(u.Build());
        std::string err;
        ASSERT_TRUE(simflash::CreateFlash(u.box.Path(kSim), config, &err)) << err;
        newDir = simflash::DirectoryFor(config);
        ASSERT_EQ(newDir.size(), std::size(kFiles));
        for (size_t i = 0; i < newDir.size(); ++i) {
            newDir[i].data_length = kNewLengths[i];
        }
        images.clear();
        for (size_t i = 0; i < std::size(kFiles); ++i) {
            Bytes image = updtest::SeededImage(kFiles[i], kNewLengths[i]);
            if (config.parts[i].name == "FIS Directory") {
                std::memcpy(image.data(), newDir.data(), image.size());
            }
            images.push_back(image);
            u.box.Write(std::string(kPatchDir) + "/" + kFiles[i], Text(image));
        }
        before = Flash();
    }

    void Conf(const std::string &rules) { u.box.Write(kSim + "/devlayer.conf", rules); }

    Bytes Flash() const
    {
        simflash::State st;
        std::string err;
        EXPECT_TRUE(simflash::ReadState(u.box.Path(kSim), &st, &err)) << err;
        return simflash::ReadImage(u.box.Path(kSim), 0, st.flash_size);
    }
    Bytes Device(int i) const { return simflash::ReadDevice(u.box.Path(kSim), i); }
    Bytes Before(int i) const
    {
        const simflash::Partition &p = config.parts[static_cast<size_t>(i)];
        return Bytes(before.begin() + p.offset, before.begin() + p.offset + p.size);
    }
    // Partition i holding its new image, erased flash after it.
    Bytes Written(int i) const
    {
        Bytes b = images[static_cast<size_t>(i)];
        b.resize(config.parts[static_cast<size_t>(i)].size, 0xFF);
        return b;
    }
    std::vector<std::string> Journal() const { return simflash::ReadJournal(u.box.Path(kSim)); }
    // Journal lines that change the flash (erase, write, directory entry, partition).
    std::vector<std::string> Changes() const
    {
        std::vector<std::string> out;
        for (const std::string &l : Journal()) {
            simflash::JournalEntry call;
            if (!simflash::ParseJournalLine(l, &call)) {
                continue;
            }
            for (const char *kind : {"erase", "write", "fis", "part"}) {
                if (call.kind == kind) {
                    out.push_back(l);
                }
            }
        }
        return out;
    }
};

// An old boot file as the eMMC fixture writes it.
std::string OldBootFile(const std::string &name, int lines)
{
    std::string s;
    char line[64];
    for (int i = 0; i < lines; ++i) {
        std::snprintf(line, sizeof line, "%s old %05d\n", name.c_str(), i);
        s += line;
    }
    return s;
}

// Two file contents, compared without printing them.
::testing::AssertionResult SameText(const std::string &want, const std::string &have)
{
    if (want == have) {
        return ::testing::AssertionSuccess();
    }
    auto d = std::mismatch(want.begin(), want.end(), have.begin(), have.end());
    return ::testing::AssertionFailure() << have.size() << " bytes, expected " << want.size()
                                         << ", first difference at " << (d.first - want.begin());
}

// The eMMC boot partition holds the fixture's old files and their list.
void ExpectOldBootFiles(const FlashUpdate &f, const std::string &what)
{
    std::string list;
    for (auto [name, lines] : {std::pair{"zImage", 300}, {"rd.bin", 500}, {"vendor", 40}}) {
        EXPECT_TRUE(SameText(OldBootFile(name, lines), f.EmmcFile(name))) << what << " " << name;
        list += simpkg::ChecksumLine(name, OldBootFile(name, lines));
    }
    EXPECT_EQ(f.EmmcFile("checksum.vorn"), list) << what;
}

using updtest::SameBytes;

// Every write of the progress file of a run, in order ("A:10", ...), as a
// recorder preloaded into the updater saw it (tests/system/probe/recorder.cpp).
void RecordProgress(FlashUpdate &f)
{
    f.u.box.options.insert(f.u.box.options.end(), {"--preload", HRXTEST_RECORDER_PRELOAD});
}
std::vector<std::string> ProgressWrites(const FlashUpdate &f)
{
    std::vector<std::string> out;
    std::istringstream in(f.u.box.Read("/run/sim/record"));
    std::string l;
    while (std::getline(in, l)) {
        if (l.starts_with("progress ")) {
            out.push_back(l.substr(9));
        }
    }
    return out;
}

// A run that ended with err and its own message before any flash partition
// was written.
void ExpectFailedBeforeTheFlashWrite(const FlashUpdate &f, const hrxtest::RunResult &r,
                                     const std::string &what, int err, const std::string &message)
{
    EXPECT_EQ(r.status, err) << what << updtest::Dump(r);
    EXPECT_EQ(f.u.Progress(), "P:-" + std::to_string(err)) << what;
    EXPECT_TRUE(Has(r, message)) << what << updtest::Dump(r);
    EXPECT_TRUE(Has(r, Failed(err))) << what;
    EXPECT_EQ(f.Changes(), std::vector<std::string>{}) << what;
    EXPECT_TRUE(SameBytes(f.before, f.Flash())) << what;
}

// Whether writes follow expected, where an item "L:lo..hi" stands for any
// number of writes of letter L with values from lo to hi, never falling.
bool MatchesProgress(const std::vector<std::string> &writes,
                     const std::vector<std::string> &expected, size_t w = 0, size_t e = 0)
{
    if (e == expected.size()) {
        return w == writes.size();
    }
    const std::string &item = expected[e];
    size_t dots = item.find("..");
    if (dots == std::string::npos) {
        return w < writes.size() && writes[w] == item &&
               MatchesProgress(writes, expected, w + 1, e + 1);
    }
    const std::string letter = item.substr(0, 2); // "P:"
    const int lo = std::stoi(item.substr(2, dots - 2));
    const int hi = std::stoi(item.substr(dots + 2));
    int last = lo;
    for (size_t k = w;; ++k) {
        if (MatchesProgress(writes, expected, k, e + 1)) {
            return true;
        }
        if (k == writes.size() || writes[k].rfind(letter, 0) != 0) {
            return false;
        }
        int v = std::stoi(writes[k].substr(2));
        if (v < last || v > hi) {
            return false;
        }
        last = v;
    }
}

} // namespace

// The progress file of whole runs, every write in order. "P:60..100" in the
// expected sequence stands for the flash writer's (or the extraction's) own
// values: any number of lines of that letter, rising within that range.
TEST(UpdaterFlashStage, ProgressOfWholeRuns)
{
    const std::vector<std::string> flashBackup = {"P:30", "P:35", "P:40", "P:45", "P:50", "P:55"};
    const std::vector<std::string> tail = {"P:60..100", "P:100", "C:0", "C:0..70",
                                           "C:70",      "C:100", "R:0", "R:0"};
    auto join = [](std::initializer_list<std::vector<std::string>> parts) {
        std::vector<std::string> out;
        for (const auto &p : parts) {
            out.insert(out.end(), p.begin(), p.end());
        }
        return out;
    };
    struct Case {
        const char *what;
        bool emmc;
        std::vector<std::string> args;
        std::vector<std::string> expected;
    } cases[] = {
        {"a full update",
         false,
         {},
         join({{"A:10", "P:0", "P:10", "P:20"}, flashBackup, {"P:60"}, tail})},
        // No backups; the post-action is skipped ("C" 0 then "C" 100).
        {"a group update",
         false,
         {"-g"},
         {"A:10", "P:0", "P:10", "P:20", "P:60", "P:60..100", "P:100", "C:0", "C:100", "R:0",
          "R:0"}},
        // The boot partition first (10 to 50), then the flash partitions
        // (60, 70 and the backup's values, 80 and the writer's).
        {"an eMMC model",
         true,
         {},
         join({{"A:10", "P:0", "P:10", "P:20", "P:30", "P:40", "P:50", "P:60", "P:70"},
               flashBackup,
               {"P:80"},
               tail})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FlashUpdate f;
        if (c.emmc) {
            f.Emmc();
        }
        RecordProgress(f);
        ASSERT_NO_FATAL_FAILURE(f.Build());
        if (c.emmc) {
            f.PackageList();
        }
        hrxtest::RunResult r = f.u.Run(c.args);
        ASSERT_EQ(r.status, 0) << c.what << updtest::Dump(r);
        std::vector<std::string> writes = ProgressWrites(f);
        EXPECT_TRUE(MatchesProgress(writes, c.expected))
            << c.what << ": " << ::testing::PrintToString(writes);
    }
}

TEST(UpdaterFlashStage, AFullUpdateWritesEveryPartitionAndItsDirectoryEntry)
{
    FlashUpdate f;
    ASSERT_NO_FATAL_FAILURE(f.Build());
    hrxtest::RunResult r = f.u.Run({});
    ASSERT_EQ(r.status, 0) << updtest::Dump(r);
    EXPECT_EQ(f.u.Progress(), "R:0");
    for (int i = 0; i < 6; ++i) {
        EXPECT_TRUE(SameBytes(f.Written(i), f.Device(i))) << "/dev/mtd" << i;
    }
    std::vector<simflash::FisRecord> dir = simflash::ReadDirectory(f.u.box.Path(kSim));
    ASSERT_EQ(dir.size(), f.newDir.size());
    for (size_t i = 0; i < dir.size(); ++i) {
        EXPECT_STREQ(dir[i].name, f.newDir[i].name);
        EXPECT_EQ(dir[i].flash_base, f.newDir[i].flash_base) << dir[i].name;
        EXPECT_EQ(dir[i].size, f.newDir[i].size) << dir[i].name;
        EXPECT_EQ(dir[i].data_length, kNewLengths[i]) << dir[i].name;
    }
    // One directory-entry request per partition, after its image was read back.
    auto changes = f.Changes();
    EXPECT_EQ(std::count_if(changes.begin(), changes.end(),
                            [](const std::string &l) { return l.starts_with("fis mtd5 "); }),
              6);
    EXPECT_TRUE(std::find(changes.begin(), changes.end(),
                          "fis mtd5 \"zImage\" 0x40020000 0xc0000 0xaae61 -> 0 [updater]") !=
                changes.end());

    // The stage's own lines, in order; the directory as read before the write.
    std::vector<int> order = {
        IndexOf(r, "number of partitions = [6]"),
        IndexOf(r, "[zImage]  0x40020000  0x000C0000  0x00098045\n"),
        IndexOf(r, "UPDTDoPatch: Finish updating [FIS Directory]"),
        IndexOf(r, "==== Finish flash update ===="),
        IndexOf(r, "==== Finish updater post-action ===="),
    };
    for (size_t i = 0; i < order.size(); ++i) {
        EXPECT_GE(order[i], 0) << i << updtest::Dump(r);
        if (i > 0) {
            EXPECT_LT(order[i - 1], order[i]) << i;
        }
    }
    EXPECT_FALSE(f.u.Exists(kBackup));
}

// A package built by tar may ship the system archive or a companion as a
// link to a file of its own ("indexdb.txz" -> "indexdb-8100.txz"). The
// staging moves the file the link names, so that the staged name holds the
// file and not a link to nothing on the volume; a link to a directory is
// moved as mv moves it. Neither is a reason to fail the update and roll the
// flash back.
TEST(UpdaterFlashStage, PackageFilesShippedAsLinksDoNotFailTheUpdate)
{
    struct Case {
        const char *what;
        const char *name;   // in the package, shipped as a link
        const char *staged; // on the volume
        bool absolute;      // the link names its file by its whole path
        bool moveArchive;   // the volume lacks room for the extracted archive
    } cases[] = {
        {"the index", "indexdb.txz", "VornUpgradeIndexdb.txz", false, false},
        {"the disk pack image", "vornhdpack_img.txz", "VornUpgradeVornhdpackImg.txz", true, false},
        {"the package directory", "packages", "VornUpgradePackages", false, false},
        {"the archive, extracted", "hda1.tgz", "VornUpgrade.tar", false, false},
        {"the archive, moved", "hda1.tgz", "VornUpgrade.tar.gz", true, true},
    };
    const std::string patch = kPatchDir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FlashUpdate f;
        if (c.moveArchive) {
            f.u.package.version.Set("packageextractsize", "999999999");
        }
        ASSERT_NO_FATAL_FAILURE(f.Build());
        f.u.box.Write(patch + "/packages/hello.spk", "package");
        f.u.box.Write(patch + "/indexdb.txz", "index");
        f.u.box.Write(patch + "/vornhdpack_img.txz", "hdpack");
        const std::string file = std::string(c.name) + "-8100";
        ASSERT_EQ(rename(f.u.box.Path(patch + "/" + c.name).c_str(),
                         f.u.box.Path(patch + "/" + file).c_str()),
                  0);
        const std::string target = c.absolute ? patch + "/" + file : file;
        ASSERT_EQ(symlink(target.c_str(), f.u.box.Path(patch + "/" + c.name).c_str()), 0);

        hrxtest::RunResult r = f.u.Run({});
        EXPECT_EQ(r.status, 0) << updtest::Dump(r);
        if (r.status != 0) {
            continue;
        }
        EXPECT_EQ(f.u.Progress(), "R:0");
        EXPECT_TRUE(Has(r, "Congratulations!! The update has been completed!!"))
            << updtest::Dump(r);
        for (int i = 0; i < 6; ++i) {
            EXPECT_TRUE(SameBytes(f.Written(i), f.Device(i))) << "/dev/mtd" << i;
        }
        const std::string staged = "/volume1/" + std::string(c.staged);
        char link[4096];
        const ssize_t n = readlink(f.u.box.Path(staged).c_str(), link, sizeof link);
        if (std::string(c.staged) == "VornUpgradePackages") {
            // The package's link itself, moved.
            ASSERT_GT(n, 0) << staged;
            EXPECT_EQ(std::string(link, static_cast<size_t>(n)), target);
            EXPECT_FALSE(f.u.Exists(patch + "/" + c.name));
            EXPECT_TRUE(f.u.Exists(patch + "/" + file));
            continue;
        }
        // The file itself: extracted through the link, or the file the link
        // names moved out of the package.
        EXPECT_EQ(n, -1) << staged;
        struct stat st;
        ASSERT_EQ(lstat(f.u.box.Path(staged).c_str(), &st), 0) << staged;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << staged;
        EXPECT_GT(st.st_size, 0) << staged;
        if (std::string(c.name) == "indexdb.txz") {
            EXPECT_EQ(f.u.box.Read(staged), "index");
        }
        if (std::string(c.staged) == "VornUpgrade.tar") {
            EXPECT_TRUE(f.u.Exists("/volume1/checksum.vorn"));
            EXPECT_TRUE(f.u.Exists(patch + "/" + file));
        } else {
            EXPECT_FALSE(f.u.Exists(patch + "/" + file));
        }
    }
}

// A failed write is rolled back from the backup; only the partitions the
// write changed are put back (and their directory entries), whatever the
// others would do.
TEST(UpdaterFlashStage, AFailedWriteIsRolledBackFromTheBackup)
{
    struct Case {
        const char *what;
        std::string rules;
        std::vector<std::string> touched; // devices and directory entries that may change
    } cases[] = {
        // Every attempt at the kernel's partition fails at its first write;
        // the boot loader before it was written.
        {"the kernel's partition takes no write",
         "fail write mtd1 1 EIO 3\n",
         {" mtd0 ", " mtd1 ", "fis mtd5 \"RedBoot\"", "fis mtd5 \"zImage\""}},
        // The kernel's partition cannot be placed: the write stops before
        // it is touched; rd.gz, which it never reached, would refuse a write.
        {"the kernel's partition cannot be placed",
         "fail part mtd1 1 EIO\nfail write mtd2 1 EIO\n",
         {" mtd0 ", "fis mtd5 \"RedBoot\"", "part mtd1 "}},
    };
    for (const Case &c : cases) {
        FlashUpdate f;
        ASSERT_NO_FATAL_FAILURE(f.Build());
        f.Conf(c.rules);
        hrxtest::RunResult r = f.u.Run({});
        EXPECT_EQ(r.status, 20) << c.what << updtest::Dump(r);
        EXPECT_EQ(f.u.Progress(), "P:-20") << c.what;
        EXPECT_TRUE(Has(r, "fail to patch new binaries!!")) << c.what << updtest::Dump(r);
        EXPECT_TRUE(Has(r, "UPDTDoPatch: Finish updating [RedBoot]")) << c.what;
        EXPECT_EQ(f.u.UpdateLog().back(), Failed(20)) << c.what;
        EXPECT_FALSE(Has(r, "==== Finish updater post-action ====")) << c.what;
        EXPECT_FALSE(Has(r, "UPDTRollBack() fail")) << c.what;
        // Byte for byte as before: images, erased flash and directory.
        EXPECT_TRUE(SameBytes(f.before, f.Flash())) << c.what;
        for (const std::string &l : f.Changes()) {
            EXPECT_TRUE(
                std::any_of(c.touched.begin(), c.touched.end(),
                            [&](const std::string &t) { return l.find(t) != std::string::npos; }))
                << c.what << ": " << l;
        }
        EXPECT_FALSE(f.u.Exists(kBackup)) << c.what;
    }
}

TEST(UpdaterFlashStage, ARollBackThatCannotRestoreAPartitionKeepsTheBackup)
{
    FlashUpdate f;
    ASSERT_NO_FATAL_FAILURE(f.Build());
    // The kernel's partition takes no write at all, the rollback's neither.
    f.Conf("fail write mtd1 1 EIO all\n");
    hrxtest::RunResult r = f.u.Run({});
    EXPECT_EQ(r.status, 20) << updtest::Dump(r);
    EXPECT_EQ(f.u.Progress(), "P:-20");
    EXPECT_TRUE(Has(r, "UPDTRollBack() fail")) << updtest::Dump(r);
    // Every other partition is back; the kernel's old image survives only in
    // the backup, which therefore stays.
    for (int i : {0, 2, 3, 4, 5}) {
        EXPECT_TRUE(SameBytes(f.Before(i), f.Device(i))) << "/dev/mtd" << i;
    }
    EXPECT_TRUE(SameBytes(Bytes(f.config.parts[1].size, 0xFF), f.Device(1)));
    EXPECT_TRUE(SameText(Text(f.Before(1)), f.u.box.Read(kBackup + "/mtd_zImage")));
    EXPECT_TRUE(Has(r, "keep " + kBackup + ": the flash was not restored from it"))
        << updtest::Dump(r);
}

TEST(UpdaterFlashStage, AGroupUpdateWritesWithoutBackupsAndRollsNothingBack)
{
    for (bool fail : {false, true}) {
        FlashUpdate f;
        ASSERT_NO_FATAL_FAILURE(f.Build());
        if (fail) {
            f.Conf("fail write mtd1 1 EIO 3\n");
        }
        hrxtest::RunResult r = f.u.Run({"-g"});
        EXPECT_EQ(r.status, fail ? 20 : 0) << updtest::Dump(r);
        EXPECT_EQ(f.u.Progress(), fail ? "P:-20" : "R:0");
        EXPECT_FALSE(HasPrefix(r, "szCmd=[")) << fail;
        EXPECT_FALSE(f.u.Exists(kBackup)) << fail;
        // No backup read a partition: every read is the planning's or the
        // writer's read-back.
        for (const std::string &l : f.Journal()) {
            simflash::JournalEntry call;
            EXPECT_TRUE(simflash::ParseJournalLine(l, &call) && call.program != "dd") << l;
        }
        EXPECT_TRUE(SameBytes(f.Written(0), f.Device(0))) << fail;
        if (fail) {
            // The kernel's partition stays erased: nothing to put back.
            EXPECT_TRUE(SameBytes(Bytes(f.config.parts[1].size, 0xFF), f.Device(1)));
            EXPECT_TRUE(SameBytes(f.Before(2), f.Device(2)));
            EXPECT_FALSE(HasPrefix(r, "UPDTRollBack")) << updtest::Dump(r);
        } else {
            for (int i = 1; i < 6; ++i) {
                EXPECT_TRUE(SameBytes(f.Written(i), f.Device(i))) << "/dev/mtd" << i;
            }
        }
    }
}

TEST(UpdaterFlashStage, FailuresBeforeTheWriteLeaveTheFlashUntouched)
{
    struct Case {
        const char *what;
        std::string rules;
        int err;
        std::string message;
        bool backupLeft; // a partial "b@ckup" stays for the next run to replace
    } cases[] = {
        {"directory unreadable", "fail read mtd5 1 EIO\n", 18, "fail to get partition info", false},
        // Six records and the end marker were read by the size query.
        {"directory copy fails after its size was read", "fail read mtd5 8 EIO\n", 18,
         "fail to get partition info", false},
        {"planning cannot read the geometry", "fail getinfo mtd5 1 EIO\n", 19,
         "fail to initialize patch info ", false},
        {"a partition cannot be backed up", "fail read mtd3 1 EIO\n", 15,
         "fail to backup old patch info ", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FlashUpdate f;
        ASSERT_NO_FATAL_FAILURE(f.Build());
        f.Conf(c.rules);
        hrxtest::RunResult r = f.u.Run({});
        ExpectFailedBeforeTheFlashWrite(f, r, c.what, c.err, c.message);
        EXPECT_FALSE(Has(r, "==== Finish updater post-action ====")) << c.what;
        EXPECT_EQ(f.u.Exists(kBackup), c.backupLeft) << c.what;
        // The driver buffer is still released at the end.
        EXPECT_EQ(f.u.Sys405Calls().back(), "sys405 - 0 -> ENOSYS [updater]") << c.what;
    }
}

TEST(UpdaterFlashStage, NoFlashUpdateTouchesNoFlash)
{
    FlashUpdate f;
    ASSERT_NO_FATAL_FAILURE(f.Build());
    f.u.box.Write(std::string(kPatchDir) + "/noflashupdate", "");
    hrxtest::RunResult r = f.u.Run({});
    EXPECT_EQ(r.status, 0) << updtest::Dump(r);
    EXPECT_EQ(f.u.Progress(), "R:0");
    // Not even opened: the release of the driver buffer is all the layer saw.
    EXPECT_EQ(f.Journal(), std::vector<std::string>{"sys405 - 0 -> ENOSYS [updater]"});
    EXPECT_TRUE(SameBytes(f.before, f.Flash()));
}

TEST(UpdaterFlashStage, AnEmmcModelWritesTheBootPartitionThenTheFlash)
{
    FlashUpdate f;
    f.Emmc();
    ASSERT_NO_FATAL_FAILURE(f.Build());
    f.PackageList();
    hrxtest::RunResult r = f.u.Run({});
    ASSERT_EQ(r.status, 0) << updtest::Dump(r);
    EXPECT_EQ(f.u.Progress(), "R:0");
    EXPECT_TRUE(SameText(Text(f.images[1]), f.EmmcFile("zImage")));
    EXPECT_TRUE(SameText(Text(f.images[2]), f.EmmcFile("rd.bin")));
    EXPECT_TRUE(SameText(Text(f.images[3]), f.EmmcFile("vendor")));
    EXPECT_EQ(f.EmmcFile("checksum.vorn"), f.u.box.Read(std::string(kPatchDir) + "/checksum.vorn"));
    for (int i = 0; i < 6; ++i) {
        EXPECT_TRUE(SameBytes(f.Written(i), f.Device(i))) << "/dev/mtd" << i;
    }
    // The replaced boot files are kept on the volume.
    EXPECT_EQ(f.u.box.Read("/volume1/vornb@ckup/zImage"), OldBootFile("zImage", 300));
    EXPECT_LT(IndexOf(r, "failed to verify images"), 0);
    EXPECT_LT(IndexOf(r, "The Emmc exist."), IndexOf(r, "number of partitions = [6]"));
}

TEST(UpdaterFlashStage, EmmcFailuresBeforeTheFlashWriteLeaveBootPartitionAndFlashAsTheyWere)
{
    struct Case {
        const char *what;
        bool partition;    // /dev/sda4 exists
        bool badList;      // the package's list does not describe its kernel
        std::string rules; // device layer faults
        int err;
        std::string message;
        std::vector<std::string> args;
    } cases[] = {
        {"the boot files fail their verification",
         true,
         true,
         "",
         21,
         "failed to verify images",
         {}},
        // The boot partition had been written: it goes back with the failure.
        {"the flash directory cannot be read",
         true,
         false,
         "fail read mtd5 1 EIO\n",
         18,
         "fail to get partition info",
         {}},
        {"a flash partition cannot be backed up",
         true,
         false,
         "fail read mtd3 1 EIO\n",
         15,
         "fail to backup old patch info ",
         {}},
        // Nothing is written into the bare mount point in /tmp; a group
        // update, which makes no backup, would otherwise install and verify
        // the files there and report success.
        {"no boot partition to mount",
         false,
         false,
         "",
         21,
         "[/dev/sda4] is not mounted on [/tmp/bootmnt]",
         {}},
        {"no boot partition to mount, group update",
         false,
         false,
         "",
         21,
         "[/dev/sda4] is not mounted on [/tmp/bootmnt]",
         {"-g"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FlashUpdate f;
        f.Emmc(c.partition);
        ASSERT_NO_FATAL_FAILURE(f.Build());
        std::string kernel = Text(f.images[1]);
        if (c.badList) {
            kernel[0] ^= 1;
        }
        f.PackageList(kernel);
        f.Conf(c.rules);
        f.u.box.Write(kBackup + "/mtd_zImage", "of an earlier run");
        hrxtest::RunResult r = f.u.Run(c.args);
        ExpectFailedBeforeTheFlashWrite(f, r, c.what, c.err, c.message);
        if (c.partition) {
            ExpectOldBootFiles(f, c.what);
        } else {
            EXPECT_FALSE(f.u.Exists("/tmp/bootmnt/zImage")) << c.what;
        }
        EXPECT_TRUE(f.u.Exists(kBackup)) << c.what;
    }
}

// The verification of the boot files reads the partition itself: what the
// install left in memory proves nothing about the medium. Right after the
// install's sync, a byte of the new kernel changes in the image behind
// /dev/sda4, as a medium that did not keep what it was given would show it.
TEST(UpdaterFlashStage, TheBootFilesAreVerifiedFromTheMedium)
{
    FlashUpdate f;
    f.Emmc();
    ASSERT_NO_FATAL_FAILURE(f.Build());
    f.PackageList();
    f.u.Script(
        "/run/sim/sync-wrapper",
        "/run/sim/sync.real \"$@\" || exit $?\n"
        "[ -e /run/sim/changed ] && exit 0\n"
        ": >/run/sim/changed\n"
        "img=/run/sim/img/emmc.img\n"
        "bs=$(/sbin/dumpe2fs -h $img 2>/dev/null | sed -n 's/^Block size: *//p')\n"
        "blk=$(/sbin/debugfs -R 'bmap /zImage 0' $img 2>/dev/null)\n"
        "[ -n \"$bs\" ] && [ -n \"$blk\" ] || exit 0\n"
        "printf 'CHANGED ON DISK!' | dd of=$img bs=1 seek=$((blk * bs)) conv=notrunc 2>/dev/null\n"
        "echo \"$blk $bs\" >/run/sim/changed\n");
    f.u.box.options.insert(f.u.box.options.end(),
                           {"--ro-bind", "/usr/bin/sync", "/run/sim/sync.real", "--ro-bind",
                            f.u.box.Path("/run/sim/sync-wrapper"), "/usr/bin/sync"});
    hrxtest::RunResult r = f.u.Run({});
    // The image was changed where the kernel's first block lies.
    ASSERT_NE(f.u.box.Read("/run/sim/changed"), "") << updtest::Dump(r);
    EXPECT_EQ(r.status, 21) << updtest::Dump(r);
    EXPECT_EQ(f.u.Progress(), "P:-21");
    EXPECT_TRUE(Has(r, "failed to verify images")) << updtest::Dump(r);
    // The old files are back; the flash was never touched.
    ExpectOldBootFiles(f, "changed on the medium");
    EXPECT_EQ(f.Changes(), std::vector<std::string>{});
}

// Failures of the boot partition's initialisation, backup and install stop
// the run before any flash partition is touched; a failed install puts the
// old files back, except in a group update, which made no backup.
TEST(UpdaterFlashStage, EmmcInitBackupAndInstallFailures)
{
    struct Case {
        const char *what;
        std::function<void(FlashUpdate &)> setup; // after Build
        std::vector<std::string> args;
        int err;
        std::string message;
        bool installed; // the new kernel and ramdisk stay in the boot partition
    } cases[] = {
        {"a mandatory image missing from the package",
         [](FlashUpdate &f) {
             ASSERT_EQ(unlink(f.u.box.Path(std::string(kPatchDir) + "/rd.bin").c_str()), 0);
         },
         {},
         19,
         "Fail to initialize patch info",
         false},
        {"no room on the volume to save the old boot files",
         [](FlashUpdate &f) {
             f.u.box.options.insert(f.u.box.options.end(), {"--tmpfs-volume", "/volume2", "4K"});
         },
         {"-v", "/volume2"},
         15,
         "failed to backup images",
         false},
        // The package's list has no line for "vendor": the install stops there.
        {"the package's list lacks an image",
         [](FlashUpdate &f) {
             f.u.box.Write(std::string(kPatchDir) + "/checksum.vorn",
                           simpkg::ChecksumLine("zImage", Text(f.images[1])) +
                               simpkg::ChecksumLine("rd.bin", Text(f.images[2])));
         },
         {},
         16,
         "failed to install images",
         false},
        {"the package's list lacks an image, group update",
         [](FlashUpdate &f) {
             f.u.box.Write(std::string(kPatchDir) + "/checksum.vorn",
                           simpkg::ChecksumLine("zImage", Text(f.images[1])) +
                               simpkg::ChecksumLine("rd.bin", Text(f.images[2])));
         },
         {"-g"},
         16,
         "failed to install images",
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FlashUpdate f;
        f.Emmc();
        ASSERT_NO_FATAL_FAILURE(f.Build());
        f.PackageList();
        ASSERT_NO_FATAL_FAILURE(c.setup(f));
        hrxtest::RunResult r = f.u.Run(c.args);
        ExpectFailedBeforeTheFlashWrite(f, r, c.what, c.err, c.message);
        if (c.installed) {
            EXPECT_TRUE(SameText(Text(f.images[1]), f.EmmcFile("zImage"))) << c.what;
            EXPECT_TRUE(SameText(Text(f.images[2]), f.EmmcFile("rd.bin"))) << c.what;
            EXPECT_TRUE(SameText(OldBootFile("vendor", 40), f.EmmcFile("vendor"))) << c.what;
            EXPECT_FALSE(HasPrefix(r, "Restoring [")) << c.what;
        } else {
            ExpectOldBootFiles(f, c.what);
        }
        EXPECT_FALSE(Has(r, "==== Finish updater post-action ====")) << c.what;
    }
}

// With "noflashupdate" nothing was written, so a failed post-action rolls
// nothing back; "b@ckup" is removed all the same.
TEST(UpdaterFlashStage, NoFlashUpdateWithAFailedPostActionRollsNothingBack)
{
    struct Case {
        const char *what;
        bool dualHead;   // the migration backup (no file system on /dev/md0) fails: 61
        bool badArchive; // the staging fails: 26
        int err;
    } cases[] = {
        {"the staging fails", false, true, 26},
        {"the migration backup fails on a dual-head model", true, false, 61},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FlashUpdate f;
        if (c.dualHead) {
            f.u.system.info.Set("support_dual_head", "yes");
        }
        ASSERT_NO_FATAL_FAILURE(f.Build());
        f.u.box.Write(std::string(kPatchDir) + "/noflashupdate", "");
        if (c.badArchive) {
            f.u.box.Write(std::string(kPatchDir) + "/hda1.tgz", "not xz");
        }
        f.u.box.Write(kBackup + "/mtd_zImage", "of an earlier run");
        hrxtest::RunResult r = f.u.Run({});
        EXPECT_EQ(r.status, c.err) << c.what << updtest::Dump(r);
        EXPECT_EQ(f.u.Progress(), "C:-" + std::to_string(c.err)) << c.what;
        EXPECT_TRUE(Has(r, Failed(c.err))) << c.what;
        EXPECT_EQ(f.Journal(), std::vector<std::string>{"sys405 - 0 -> ENOSYS [updater]"})
            << c.what;
        EXPECT_TRUE(SameBytes(f.before, f.Flash())) << c.what;
        EXPECT_FALSE(HasPrefix(r, "UPDTRollBack")) << c.what;
        EXPECT_FALSE(f.u.Exists(kBackup)) << c.what;
    }
}

// A small update (-r, no group update) backs up and rolls back like a full
// one.
TEST(UpdaterFlashStage, ASmallUpdateRollsAFailedWriteBack)
{
    FlashUpdate f;
    ASSERT_NO_FATAL_FAILURE(f.Build());
    f.Conf("fail write mtd1 1 EIO 3\n");
    // Staged by an earlier run: the rollback removes what is staged.
    f.u.box.Write("/volume1/VornUpgrade.tar.gz", "staged before");
    hrxtest::RunResult r = f.u.Run({"-r", "/volume1"});
    EXPECT_EQ(r.status, 20) << updtest::Dump(r);
    EXPECT_EQ(f.u.Progress(), "P:-20");
    EXPECT_TRUE(Has(r, "fail to patch new binaries!!")) << updtest::Dump(r);
    EXPECT_TRUE(Has(r, "UPDTDoPatch: Finish updating [RedBoot]"));
    EXPECT_TRUE(SameBytes(f.before, f.Flash()));
    EXPECT_FALSE(Has(r, "UPDTRollBack() fail"));
    EXPECT_FALSE(f.u.Exists("/volume1/VornUpgrade.tar.gz"));
    EXPECT_FALSE(f.u.Exists(kBackup));
}

TEST(UpdaterFlashStage, LaterFailuresOfAnEmmcModelRollBackFlashAndBootPartition)
{
    struct Case {
        const char *what;
        std::string rules;
        bool badArchive;
        int err;
        std::string progress;
    } cases[] = {
        {"the flash write fails", "fail write mtd2 1 EIO 3\n", false, 20, "P:-20"},
        {"the staging fails", "", true, 26, "C:-26"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FlashUpdate f;
        f.Emmc();
        ASSERT_NO_FATAL_FAILURE(f.Build());
        f.PackageList();
        f.Conf(c.rules);
        if (c.badArchive) {
            f.u.box.Write(std::string(kPatchDir) + "/hda1.tgz", "not xz");
        }
        // Staged by an earlier run: the rollback removes what is staged.
        f.u.box.Write("/volume1/VornUpgrade.tar.gz", "staged before");
        hrxtest::RunResult r = f.u.Run({});
        EXPECT_EQ(r.status, c.err) << c.what << updtest::Dump(r);
        EXPECT_EQ(f.u.Progress(), c.progress) << c.what;
        EXPECT_TRUE(SameBytes(f.before, f.Flash())) << c.what;
        ExpectOldBootFiles(f, c.what);
        EXPECT_FALSE(f.u.Exists("/volume1/VornUpgrade.tar.gz")) << c.what;
        EXPECT_FALSE(f.u.Exists(kBackup)) << c.what;
        EXPECT_FALSE(Has(r, "UPDTRollBack() fail")) << c.what;
    }
}

// One bit flipped on its way into the backup of rd.gz: the backup is found
// to differ from the partition and the update stops (15) before anything is
// written, instead of restoring rd.gz from a bad copy after a later failure.
TEST(UpdaterFlashStage, ABackupThatDiffersFromItsPartitionStopsTheUpdate)
{
    FlashUpdate f;
    ASSERT_NO_FATAL_FAILURE(f.Build());
    f.Conf("flip mtd2 1 0x2345 0x8\nfail write mtd3 1 EIO 3\n");
    hrxtest::RunResult r = f.u.Run({});
    EXPECT_EQ(r.status, 15) << updtest::Dump(r);
    EXPECT_EQ(f.u.Progress(), "P:-15");
    EXPECT_TRUE(Has(r, "fail to backup old patch info ")) << updtest::Dump(r);
    EXPECT_TRUE(SameBytes(f.before, f.Flash()));
    EXPECT_EQ(f.Changes(), std::vector<std::string>{});
}
