// The boot-partition installer on the simulated eMMC: every case gets a fresh
// ext4 image with the old boot files and their checksum list as /dev/sda4
// (sim/fixtures/hrx-emmc-fixture), mounted on "/tmp/bootmnt" by the updater's
// own mount helper, and a patch directory on /volume1 whose checksum list is
// written by the fixture library (not by the code under test).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <filesystem>
#include <map>
#include <sys/mount.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include "hrxtest/support.h"
#include "simflash/flash.h"
#include "simpkg/package.h"
#include "unit/bootimage/backup_marker_cases.h"
#include "unit/updater/updt_fixture.h"
#include "bootimage/updater_boot_install.h"
#include "bootimage/updater_flash_plan.h"
#include "updater_state.h"
#include "updater_util.h"

namespace {

using updt_test::Put;
using Files = std::map<std::string, std::string>;

constexpr char kMnt[] = "/tmp/bootmnt";
constexpr char kPatch[] = "/volume1/upd@te";
constexpr char kSrc[] = "updater_boot_install.cpp";
// The boot files' backup store, which saves the copies.
constexpr char kStoreSrc[] = "updater_boot_backup_store.cpp";
// The list being assembled: a scratch file of its own for each install,
// "/tmp/checksum.vorn.tmp." and six characters of mkstemp. kTmpList stands
// for it in an expected message.
const std::string kTmpList = "@LIST@";

bool IsTmpListName(std::string_view name)
{
    constexpr std::string_view prefix = "/tmp/checksum.vorn.tmp.";
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) {
        return false;
    }
    for (char ch : name.substr(prefix.size())) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) {
            return false;
        }
    }
    return true;
}

// Whether a message of the installer is the expected one, with the name of
// a list being assembled where kTmpList stands (if it does).
bool LoggedLike(const std::string &expected)
{
    const size_t at = expected.find(kTmpList);
    for (const std::string &l : updt_test::LinesOf(kSrc)) {
        if (at == std::string::npos) {
            if (l == expected) {
                return true;
            }
            continue;
        }
        const std::string before = expected.substr(0, at);
        const std::string after = expected.substr(at + kTmpList.size());
        if (l.size() >= before.size() + after.size() && l.starts_with(before) &&
            l.ends_with(after) &&
            IsTmpListName(std::string_view(l).substr(before.size(),
                                                     l.size() - before.size() - after.size()))) {
            return true;
        }
    }
    return false;
}

// Lists being assembled left in /tmp.
int TmpListsLeft()
{
    int n = 0;
    for (const auto &e : std::filesystem::directory_iterator("/tmp")) {
        n += e.path().filename().string().rfind("checksum.vorn.tmp", 0) == 0 ? 1 : 0;
    }
    return n;
}

std::string Lines(const std::string &word, int n)
{
    std::string s;
    for (int i = 0; i < n; ++i) {
        s += word + " new " + std::to_string(i * 7) + "\n";
    }
    return s;
}

// The regular files of a directory (lost+found and subdirectories left out).
Files FilesIn(const std::string &dir)
{
    Files files;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        return files;
    }
    while (dirent *e = readdir(d)) {
        std::string path = dir + "/" + e->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            files[e->d_name] = hrxtest::ReadFile(path);
        }
    }
    closedir(d);
    return files;
}

// The copies in a backup directory: its regular files but the marker of a
// complete backup.
Files SavedCopies(const std::string &dir)
{
    Files files = FilesIn(dir);
    files.erase("complete");
    return files;
}

// Two sets of files compared, a difference shown by name and size only.
::testing::AssertionResult SameFiles(const Files &want, const Files &have)
{
    if (want == have) {
        return ::testing::AssertionSuccess();
    }
    auto r = ::testing::AssertionFailure();
    for (const auto &[name, data] : want) {
        auto it = have.find(name);
        if (it == have.end()) {
            r << "[" << name << "] missing; ";
        } else if (it->second != data) {
            r << "[" << name << "] " << it->second.size() << " bytes, expected another "
              << data.size() << "; ";
        }
    }
    for (const auto &[name, data] : have) {
        if (want.count(name) == 0) {
            r << "[" << name << "] " << data.size() << " bytes, not expected; ";
        }
    }
    return r;
}

bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

constexpr char kBackupDir[] = "/volume1/vornb@ckup";

// What was moved aside from path: the entries "<path>.aside.XXXXXX/<name>"
// beside it.
std::vector<std::string> AsideOf(const std::string &path)
{
    const std::string parent = path.substr(0, path.rfind('/'));
    const std::string name = path.substr(path.rfind('/') + 1);
    std::vector<std::string> found;
    for (const auto &e : std::filesystem::directory_iterator(parent)) {
        const std::string held = e.path().filename().string();
        if (held.rfind(name + ".aside.", 0) == 0 && Exists(e.path().string() + "/" + name)) {
            found.push_back(e.path().string() + "/" + name);
        }
    }
    return found;
}

class BootInstall : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(hrxtest::InSandbox());
        updt_test::SysFiles().Write();
        updt_test::PatchFiles().Write(kPatch);
        patch_ = {{"zImage", Lines("zImage", 400)},
                  {"rd.bin", Lines("rd.bin", 700)},
                  {"vendor", Lines("vendor", 30)},
                  {"hda1.tgz", "not an archive\n"}};
        for (const auto &[name, data] : patch_) {
            Put(std::string(kPatch) + "/" + name, data);
        }
        patch_["VERSION"] = hrxtest::ReadFile(std::string(kPatch) + "/VERSION");
        // The package's list names every file of the package.
        WritePatchList({"VERSION", "zImage", "rd.bin", "vendor", "hda1.tgz"});
        ASSERT_EQ(chdir(kPatch), 0);
        snprintf(gszPatchDir, sizeof gszPatchDir, "%s", kPatch);
        snprintf(gszVolumePath, sizeof gszVolumePath, "%s", "/volume1");
        gSupportEmmcBoot = 1;

        UPDTMountDevice(UPDT_EMMC_BOOT_DEVICE, kMnt);
        ASSERT_TRUE(updt_test::IsMountPoint(kMnt));
        old_ = FilesIn(kMnt);
        ASSERT_EQ(old_.size(), 4u);
        ASSERT_EQ(VORNBootVerifyPatch(kMnt), 0) << "the fixture's list must hold";

        std::copy(gBootPatchTemplate, gBootPatchTemplate + UPDT_BOOT_TEMPLATE_ROWS, table_);
    }

    void WritePatchList(const std::vector<std::string> &names)
    {
        std::string list;
        for (const std::string &n : names) {
            list += simpkg::ChecksumLine(n, patch_[n]);
        }
        Put(std::string(kPatch) + "/checksum.vorn", list);
    }

    std::string NewList(const std::vector<std::string> &names)
    {
        std::string list;
        for (const std::string &n : names) {
            list += simpkg::ChecksumLine(n, patch_[n]);
        }
        return list;
    }

    // Hides a file of the patch or the partition for the rest of the case.
    static void Remove(const std::string &path) { ASSERT_EQ(unlink(path.c_str()), 0) << path; }

    int Init() { return VORNBootInitPatch(table_, count_); }
    int Backup() { return VORNBootBackupPatch(table_, count_); }
    int Install(int small = 0) { return VORNBootInstallPatch(table_, count_, small); }
    int Restore() { return VORNBootRestorePatch(table_, count_); }

    Files patch_;
    Files old_;
    UPDTPatchEntry table_[UPDT_PATCH_TABLE_ROWS] = {};
    int count_ = UPDT_BOOT_TEMPLATE_ROWS;
};

TEST_F(BootInstall, InitMarksTheImagesThePatchBrings)
{
    struct Case {
        const char *what;
        std::vector<std::string> hide; // removed before the call
        int rc;
        std::vector<int> need; // fneedupdate per row; 7 = untouched
        // The file whose allocated size datalen holds; "" for 0, "sentinel"
        // for a row the call left as it was.
        const char *datalenFrom[3];
    };
    const std::string p = kPatch, m = kMnt;
    const Case cases[] = {
        {"all three in the patch",
         {},
         0,
         {1, 1, 1},
         {"/volume1/upd@te/zImage", "/volume1/upd@te/rd.bin", "/volume1/upd@te/vendor"}},
        {"vendor only in the partition",
         {p + "/vendor"},
         0,
         {1, 1, 0},
         {"/volume1/upd@te/zImage", "/volume1/upd@te/rd.bin", "/tmp/bootmnt/vendor"}},
        {"vendor nowhere",
         {m + "/vendor"},
         0,
         {1, 1, 0},
         {"/volume1/upd@te/zImage", "/volume1/upd@te/rd.bin", ""}},
        {"rd.bin missing from the patch",
         {p + "/rd.bin"},
         -1,
         {1, 0, 7},
         {"/volume1/upd@te/zImage", "sentinel", "sentinel"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string &h : c.hide) {
            Remove(h);
        }
        for (int i = 0; i < count_; ++i) {
            table_[i].fneedupdate = 7;
            table_[i].datalen = 12345;
        }
        EXPECT_EQ(Init(), c.rc);
        for (int i = 0; i < count_; ++i) {
            EXPECT_EQ(table_[i].fneedupdate, c.need[i]) << table_[i].name;
            std::string from = c.datalenFrom[i];
            uint32_t want = 12345;
            if (from.empty()) {
                want = 0;
            } else if (from != "sentinel") {
                struct stat st;
                ASSERT_EQ(stat(from.c_str(), &st), 0) << from;
                want = static_cast<uint32_t>(st.st_blocks * 512);
                EXPECT_GT(want, 0u);
            }
            EXPECT_EQ(table_[i].datalen, want) << table_[i].name;
        }
    }
    EXPECT_TRUE(hrxtest::Logged(kSrc, "Lake of rd.bin for upgrade"));
}

TEST_F(BootInstall, AnImageThatIsNoRegularFileIsRefused)
{
    // A link would put any file of the system into the boot partition, a
    // FIFO would hold the copy for ever.
    const std::string p = kPatch;
    struct Case {
        const char *what;
        std::function<void(const std::string &)> plant;
    } cases[] = {
        {"a link to the model record",
         [](const std::string &at) { ASSERT_EQ(symlink("/etc.defaults/VERSION", at.c_str()), 0); }},
        {"a FIFO", [](const std::string &at) { ASSERT_EQ(mkfifo(at.c_str(), 0644), 0); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string at = p + "/zImage";
        unlink(at.c_str());
        c.plant(at);
        EXPECT_EQ(Init(), -1);
        EXPECT_TRUE(hrxtest::LoggedFn("VORNBootInitPatch", "failed to stat file zImage",
                                      hrxtest::kAnySeverity));
        EXPECT_EQ(FilesIn(kMnt), old_);
    }
}

TEST_F(BootInstall, InstallAndVerifyWriteTheNewImagesAndTheirList)
{
    const std::string backup = "/volume1/vornb@ckup";
    ASSERT_FALSE(Exists(backup));
    ASSERT_EQ(Init(), 0);
    ASSERT_EQ(Backup(), 0);
    // The backup directory is made and holds the replaced files.
    Files saved = SavedCopies(backup);
    EXPECT_EQ(saved, old_);

    ASSERT_EQ(Install(), 0);
    Files now = FilesIn(kMnt);
    for (const char *name : {"zImage", "rd.bin", "vendor"}) {
        EXPECT_EQ(now[name], patch_[name]) << name;
    }
    // Exactly the installed images' lines of the package's list.
    EXPECT_EQ(now["checksum.vorn"], NewList({"zImage", "rd.bin", "vendor"}));
    EXPECT_EQ(now.size(), 4u);
    EXPECT_EQ(VORNBootVerifyPatch(kMnt), 0);
    EXPECT_TRUE(LoggedLike(
        std::string("checksum generated by [/bin/grep -i -e rd.bin -- checksum.vorn >> ") +
        kTmpList + std::string("]")));
    EXPECT_TRUE(hrxtest::Logged(kSrc, "file [zImage] is being copied to [/tmp/bootmnt]"));
    EXPECT_TRUE(hrxtest::Logged(kSrc, "file [/tmp/bootmnt/vendor] process done."));
    EXPECT_TRUE(LoggedLike(std::string("checksum file updated by [/bin/cp -f -- ") + kTmpList +
                           std::string(" /tmp/bootmnt/checksum.vorn]")));
    // The list being assembled is gone, and the partition's list is readable.
    EXPECT_EQ(TmpListsLeft(), 0);
    struct stat st;
    ASSERT_EQ(stat((std::string(kMnt) + "/checksum.vorn").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(BootInstall, AnImageMissingFromThePatchKeepsItsFileAndLosesItsLine)
{
    Remove(std::string(kPatch) + "/vendor");
    ASSERT_EQ(Init(), 0);
    ASSERT_EQ(Backup(), 0);
    EXPECT_FALSE(Exists("/volume1/vornb@ckup/vendor"));
    ASSERT_EQ(Install(), 0);
    Files now = FilesIn(kMnt);
    EXPECT_EQ(now["vendor"], old_["vendor"]);
    EXPECT_EQ(now["checksum.vorn"], NewList({"zImage", "rd.bin"}));
    EXPECT_EQ(VORNBootVerifyPatch(kMnt), 0);
}

TEST_F(BootInstall, AFailedInstallOrVerifyIsUndoneByTheRestore)
{
    const std::string p = kPatch, m = kMnt;
    struct Case {
        const char *what;
        std::function<void()> before; // before the install
        bool installFails;
        std::function<void()> breakIt; // after a good install: makes the verify fail
        std::string logLine;           // a pattern
    };
    const Case cases[] = {
        {"a byte of an installed image flipped", nullptr, false,
         [] {
             std::string data = hrxtest::ReadFile("/tmp/bootmnt/rd.bin");
             data[100] ^= 0x01;
             hrxtest::WriteFile("/tmp/bootmnt/rd.bin", data);
         },
         ""},
        {"an installed image gone", nullptr, false, [] { unlink("/tmp/bootmnt/vendor"); }, ""},
        {"the installed list gone", nullptr, false, [] { unlink("/tmp/bootmnt/checksum.vorn"); },
         ""},
        {"no checksum line for rd.bin",
         [this] {
             WritePatchList({"VERSION", "zImage", "vendor"});
         },
         true, nullptr,
         std::string("Fail to get checksum. [/bin/grep -i -e rd.bin -- checksum.vorn >> ") +
             kTmpList + std::string("]")},
        {"rd.bin does not fit the partition",
         [this, &p] {
             // The fixture's boot partition is an 8 MiB file system.
             constexpr size_t kLargerThanThePartition = 9 << 20;
             patch_["rd.bin"] = std::string(kLargerThanThePartition, 'r');
             Put(p + "/rd.bin", patch_["rd.bin"]);
             WritePatchList({"zImage", "rd.bin", "vendor"});
         },
         true, nullptr, std::string("fail to install patch.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.before) {
            c.before();
        }
        ASSERT_EQ(Init(), 0);
        ASSERT_EQ(Backup(), 0);
        if (c.installFails) {
            EXPECT_EQ(Install(), -1);
            // The image before the failing row is in place until the restore.
            EXPECT_EQ(hrxtest::ReadFile(m + "/zImage"), patch_["zImage"]);
            EXPECT_TRUE(LoggedLike(c.logLine));
        } else {
            ASSERT_EQ(Install(), 0);
            c.breakIt();
            EXPECT_EQ(VORNBootVerifyPatch(kMnt), -1);
            EXPECT_TRUE(hrxtest::LoggedFn("VORNBootVerifyPatch", "fail to copy checksum file.",
                                          hrxtest::kAnySeverity));
        }
        EXPECT_EQ(Restore(), 0);
        EXPECT_TRUE(SameFiles(old_, FilesIn(kMnt))) << "the old files, byte for byte";
        EXPECT_EQ(VORNBootVerifyPatch(kMnt), 0);
    }
    EXPECT_TRUE(
        hrxtest::Logged(kSrc, "Copying file [/volume1/vornb@ckup/rd.bin] as [/tmp/bootmnt/rd.bin], "
                              "result[0]"));
}

TEST_F(BootInstall, SmallUpdateKeepsThePartitionsList)
{
    ASSERT_EQ(Init(), 0);
    ASSERT_EQ(Install(1), 0);
    Files now = FilesIn(kMnt);
    EXPECT_EQ(now["zImage"], patch_["zImage"]);
    EXPECT_EQ(now["vendor"], patch_["vendor"]);
    EXPECT_EQ(now["checksum.vorn"], old_["checksum.vorn"]);
    EXPECT_EQ(TmpListsLeft(), 0);
    for (const std::string &l : updt_test::LinesOf(kSrc)) {
        EXPECT_EQ(l.find("grep"), std::string::npos) << l;
    }
}

TEST_F(BootInstall, BackupFailsWhenAReplacedFileCannotBeSaved)
{
    const std::string m = kMnt;
    // The partition lacks a mandatory image: later rows are not saved.
    Remove(m + "/zImage");
    ASSERT_EQ(Init(), 0);
    EXPECT_EQ(Backup(), -1);
    EXPECT_TRUE(hrxtest::Logged(
        kStoreSrc, "fail to backup images. [/tmp/bootmnt/zImage] to [/volume1/vornb@ckup/zImage]: "
                   "No such file or directory"));
    EXPECT_TRUE(FilesIn("/volume1/vornb@ckup").empty());

    // The backup directory cannot be made.
    hrxtest::WriteFile(m + "/zImage", old_["zImage"]);
    snprintf(gszVolumePath, sizeof gszVolumePath, "%s", "/tmp/vol");
    hrxtest::WriteFile("/tmp/vol", "a file, not a volume\n");
    EXPECT_EQ(Backup(), -1);
    EXPECT_TRUE(hrxtest::Logged(kSrc, "fail to create vornb@ckup."));

    // An optional file that the partition holds but the volume has no room
    // for: it could not be put back, so the backup fails.
    ASSERT_EQ(unlink("/tmp/vol"), 0);
    updt_test::MountTmpfs("/tmp/vol", "size=32k");
    constexpr size_t kLargerThanTheVolume = 200 << 10; // the tmpfs above holds 32 KiB
    hrxtest::WriteFile(m + "/vendor", std::string(kLargerThanTheVolume, 'v'));
    EXPECT_EQ(Backup(), -1);
    EXPECT_TRUE(hrxtest::Logged(
        kStoreSrc, "fail to backup images. [/tmp/bootmnt/vendor] to [/tmp/vol/vornb@ckup/vendor]: "
                   "No space left on device"));
    EXPECT_EQ(hrxtest::ReadFile("/tmp/vol/vornb@ckup/zImage"), old_["zImage"]);
}

TEST_F(BootInstall, ABackupDirectoryPlantedOnTheVolumeIsMovedAside)
{
    // A share user makes the backup directory first: as a link (the backups
    // would land elsewhere), or as a directory of their own with links at
    // the copies' names (a copy would be written through them). It is moved
    // aside whole, never followed and never emptied, and the directory made
    // afresh.
    const std::string dir = "/volume1/vornb@ckup";
    const std::string victim = "/volume1/victim";
    const std::string victimDir = "/volume1/victimdir";
    struct Case {
        const char *what;
        std::function<void()> plant;
    } cases[] = {
        {"a link", [&] { ASSERT_EQ(symlink(victimDir.c_str(), dir.c_str()), 0); }},
        {"a user's directory",
         [&] {
             ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
             ASSERT_EQ(chown(dir.c_str(), 1000, 1000), 0);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string &aside : AsideOf(dir)) {
            hrxtest::RemoveAll(aside.substr(0, aside.rfind('/')));
        }
        hrxtest::RemoveAll(dir);
        for (const std::string &aside : AsideOf(dir)) {
            hrxtest::RemoveAll(aside.substr(0, aside.rfind('/')));
        }
        hrxtest::WriteFile(victim, "victim\n");
        mkdir(victimDir.c_str(), 0755);
        hrxtest::WriteFile(victimDir + "/keep", "keep\n");
        c.plant();
        struct stat planted;
        ASSERT_EQ(lstat(dir.c_str(), &planted), 0);
        if (S_ISDIR(planted.st_mode)) {
            for (const char *name : {"zImage", "checksum.vorn"}) {
                ASSERT_EQ(symlink(victim.c_str(), (dir + "/" + name).c_str()), 0);
            }
        }
        ASSERT_EQ(Init(), 0);
        ASSERT_EQ(Backup(), 0);
        EXPECT_EQ(hrxtest::ReadFile(victim), "victim\n");
        EXPECT_EQ(FilesIn(victimDir), (Files{{"keep", "keep\n"}}));
        struct stat st;
        ASSERT_EQ(lstat(dir.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(SavedCopies(dir), old_) << "regular copies of the partition's files";
        // What was planted is beside it, whole.
        const std::vector<std::string> aside = AsideOf(dir);
        ASSERT_EQ(aside.size(), 1u);
        struct stat moved;
        ASSERT_EQ(lstat(aside[0].c_str(), &moved), 0);
        EXPECT_EQ(moved.st_ino, planted.st_ino);
        if (S_ISDIR(moved.st_mode)) {
            EXPECT_EQ(moved.st_uid, 1000u);
            EXPECT_TRUE(Exists(aside[0] + "/zImage"));
        }
        const std::string holder = aside[0].substr(0, aside[0].rfind('/'));
        EXPECT_TRUE(hrxtest::Logged("trust_policy.cpp", "[" + dir +
                                                            "] is not root's own: moved "
                                                            "aside into [" +
                                                            holder + "]"));
    }
}

// A backup directory of root's holding only root's entries is the
// installer's own whatever its mode (an earlier run under umask 002 leaves it
// group-writable): it is kept with everything it holds, its mode tightened,
// and the backup made in it; links others could have put in it while it was
// open to them are replaced, never written through. One that holds another
// user's entry is not recognisably the installer's: it is moved aside whole,
// its mode and contents unchanged, and the backup made in a new one.
TEST_F(BootInstall, ABackupDirectoryOfRootsIsKeptWithItsContents)
{
    const std::string dir = kBackupDir;
    const std::string victim = "/volume1/victim";
    struct Case {
        const char *what;
        mode_t mode;
        // What others put at the copies' names while they could: links to
        // the victim, or a directory of their own (moved aside whole).
        bool links;
        bool userDir;
    } cases[] = {
        {"left by a run under umask 002", 0775, false, false},
        {"open to all, with links at the copies' names", 0777, true, false},
        {"open to all, with a user's directory at a copy's name", 0777, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string &aside : AsideOf(dir)) {
            hrxtest::RemoveAll(aside.substr(0, aside.rfind('/')));
        }
        hrxtest::RemoveAll(dir);
        hrxtest::WriteFile(victim, "victim\n");
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
        hrxtest::WriteFile(dir + "/earlier", "an earlier run's\n");
        if (c.links) {
            for (const char *name : {"zImage", "checksum.vorn"}) {
                ASSERT_EQ(symlink(victim.c_str(), (dir + "/" + name).c_str()), 0);
            }
        }
        if (c.userDir) {
            ASSERT_EQ(mkdir((dir + "/rd.bin").c_str(), 0755), 0);
            hrxtest::WriteFile(dir + "/rd.bin/mine", "a user's\n");
            ASSERT_EQ(chown((dir + "/rd.bin").c_str(), 1000, 1000), 0);
        }
        struct stat before;
        ASSERT_EQ(lstat(dir.c_str(), &before), 0);
        ASSERT_EQ(Init(), 0);
        ASSERT_EQ(Backup(), 0);
        struct stat st;
        ASSERT_EQ(lstat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_ino != before.st_ino, c.userDir) << "made afresh only when not ours";
        EXPECT_EQ(st.st_mode, S_IFDIR | 0700u);
        EXPECT_EQ(hrxtest::ReadFile(victim), "victim\n");
        Files want = old_;
        if (!c.userDir) {
            want["earlier"] = "an earlier run's\n";
        }
        EXPECT_TRUE(SameFiles(want, SavedCopies(dir)));
        const std::vector<std::string> aside = AsideOf(dir);
        ASSERT_EQ(aside.size(), c.userDir ? 1u : 0u);
        if (c.userDir) {
            struct stat moved;
            ASSERT_EQ(lstat(aside[0].c_str(), &moved), 0);
            EXPECT_EQ(moved.st_ino, before.st_ino);
            EXPECT_EQ(moved.st_mode, S_IFDIR | c.mode) << "its mode was changed";
            EXPECT_EQ(hrxtest::ReadFile(aside[0] + "/earlier"), "an earlier run's\n");
            EXPECT_EQ(hrxtest::ReadFile(aside[0] + "/rd.bin/mine"), "a user's\n");
        }
        ASSERT_EQ(Install(), 0);
        EXPECT_EQ(Restore(), 0);
        EXPECT_TRUE(SameFiles(old_, FilesIn(kMnt)));
    }
}

TEST_F(BootInstall, RestorePutsBackWhatThisRunsBackupFound)
{
    const std::string backup = "/volume1/vornb@ckup";
    // Left by an earlier run: never emptied, and never put back by this one.
    Put(backup + "/vendor", "vendor of an earlier run\n");
    Put(backup + "/keep", "kept\n");
    Remove(std::string(kMnt) + "/vendor");
    Files old = FilesIn(kMnt);

    struct Case {
        const char *what;
        bool installFails; // before vendor is copied; else the verify fails
    };
    for (const Case &c : {Case{"failed verify", false}, Case{"install failed early", true}}) {
        SCOPED_TRACE(c.what);
        WritePatchList(c.installFails ? std::vector<std::string>{"zImage", "vendor"}
                                      : std::vector<std::string>{"zImage", "rd.bin", "vendor"});
        ASSERT_EQ(Init(), 0);
        ASSERT_EQ(table_[2].fneedupdate, 1);
        ASSERT_EQ(Backup(), 0);
        if (c.installFails) {
            ASSERT_EQ(Install(), -1);
            ASSERT_FALSE(Exists(std::string(kMnt) + "/vendor"));
        } else {
            ASSERT_EQ(Install(), 0);
            hrxtest::WriteFile("/tmp/bootmnt/zImage", "damaged\n");
            ASSERT_EQ(VORNBootVerifyPatch(kMnt), -1);
        }
        // The partition had no vendor: the restore takes the installed one
        // out (or finds it gone) and succeeds.
        EXPECT_EQ(Restore(), 0);
        EXPECT_EQ(FilesIn(kMnt), old);
        EXPECT_EQ(hrxtest::ReadFile(backup + "/vendor"), "vendor of an earlier run\n");
        EXPECT_EQ(hrxtest::ReadFile(backup + "/keep"), "kept\n");
    }
    EXPECT_TRUE(hrxtest::Logged(kSrc, "Removing file [/tmp/bootmnt/vendor], result[0]"));
}

TEST_F(BootInstall, RestoreWithoutABackupTouchesNothing)
{
    // A group update makes no backup; a failed install must not cost the
    // partition its remaining images.
    WritePatchList({"zImage", "vendor"});
    ASSERT_EQ(Init(), 0);
    ASSERT_EQ(Install(), -1);
    EXPECT_EQ(Restore(), -1);
    Files now = FilesIn(kMnt);
    EXPECT_EQ(now["zImage"], patch_["zImage"]);
    EXPECT_EQ(now["rd.bin"], old_["rd.bin"]);
    EXPECT_EQ(now["vendor"], old_["vendor"]);
    EXPECT_EQ(now["checksum.vorn"], old_["checksum.vorn"]);
    EXPECT_TRUE(hrxtest::Logged(kSrc, "No backup of [/tmp/bootmnt/rd.bin] was made in this run"));
    EXPECT_TRUE(hrxtest::Logged(kSrc, "Restore [rd.gz] fail, remove it from vornboot"));
}

TEST_F(BootInstall, NamesFromOutsideReachNoShell)
{
    // A volume and an image name that a shell would run, and a name that
    // reads as an option.
    const std::string vol = "/tmp/v$(touch /tmp/pwned)";
    const std::string odd = "-k;touch>pwned";
    ASSERT_LT(vol.size(), sizeof gszVolumePath);
    snprintf(gszVolumePath, sizeof gszVolumePath, "%s", vol.c_str());
    patch_[odd] = "odd image\n";
    Put(std::string(kPatch) + "/" + odd, patch_[odd]);
    WritePatchList({"zImage", "rd.bin", "vendor", odd});
    table_[3] = {"odd", odd.c_str(), 0, 0, 0, 0, 0, 0, 0};
    count_ = 4;

    ASSERT_EQ(Init(), 0);
    ASSERT_EQ(Backup(), 0);
    ASSERT_EQ(Install(), 0);
    EXPECT_EQ(hrxtest::ReadFile(std::string(kMnt) + "/" + odd), patch_[odd]);
    EXPECT_EQ(VORNBootVerifyPatch(kMnt), 0);
    EXPECT_EQ(SavedCopies(vol + "/vornb@ckup"), old_);
    hrxtest::WriteFile("/tmp/bootmnt/zImage", "damaged\n");
    EXPECT_EQ(Restore(), 0);
    EXPECT_EQ(FilesIn(kMnt), old_);
    for (const char *p : {"/tmp/pwned", "/volume1/upd@te/pwned", "/pwned", "/tmp/bootmnt/pwned"}) {
        EXPECT_FALSE(Exists(p)) << p;
    }
}

TEST_F(BootInstall, RemovalRowsTakeTheirFileOut)
{
    Put(std::string(kMnt) + "/VERSION", "old version file\n");
    table_[3] = {"VERSION", "VERSION", 0, 0, 0, 0, 0, 0, 0};
    count_ = 4;
    ASSERT_EQ(Init(), 0);
    ASSERT_EQ(Install(), 0);
    EXPECT_FALSE(Exists(std::string(kMnt) + "/VERSION"));
    // No line is picked for a removed file.
    EXPECT_EQ(hrxtest::ReadFile(std::string(kMnt) + "/checksum.vorn"),
              NewList({"zImage", "rd.bin", "vendor"}));
    EXPECT_TRUE(hrxtest::Logged(kSrc, "file [/tmp/bootmnt/VERSION] is being removed"));
}

TEST_F(BootInstall, AProgramKilledByASignalFailsTheInstall)
{
    // "/bin/sync" that ends by SIGKILL: its shell would have reported 137.
    hrxtest::WriteFile("/tmp/killed-sync", "#!/bin/sh\nkill -KILL $$\n", 0755);
    ASSERT_EQ(mount("/tmp/killed-sync", "/usr/bin/sync", nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    ASSERT_EQ(Init(), 0);
    EXPECT_EQ(Install(), -1);
    EXPECT_TRUE(hrxtest::Logged(kSrc, "Cmd [/bin/sync] fail, ret = -1"));
}

// The list goes into place as the update driver runs a command, and its
// failure is logged the same way; the copies of the images are the
// installer's own and report in its words only.
TEST_F(BootInstall, AListThatCannotBeCopiedIsLoggedAsAFailedCommand)
{
    const std::string real = "/tmp/cp.real";
    hrxtest::WriteFile(real, hrxtest::ReadFile("/usr/bin/cp"), 0755);
    hrxtest::WriteFile("/tmp/cp-no-list",
                       "#!/bin/sh\ncase \"$3\" in /tmp/checksum.vorn.tmp.*) exit 1;; esac\nexec " +
                           real + " \"$@\"\n",
                       0755);
    ASSERT_EQ(mount("/tmp/cp-no-list", "/usr/bin/cp", nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    ASSERT_EQ(Init(), 0);
    EXPECT_EQ(Install(), -1);
    int failures = 0;
    std::string cmd = "(no list)";
    for (const std::string &e : hrxtest::SyslogTexts()) {
        failures += e.find("): failed to execute cmd=[") != std::string::npos;
        // The list being assembled has a name of its own in each run.
        const size_t at = e.find("/tmp/checksum.vorn.tmp.");
        if (at != std::string::npos) {
            cmd = "/bin/cp -f -- " + e.substr(at, 29) + " /tmp/bootmnt/checksum.vorn";
        }
        if (hrxtest::IsRunFailure(e, "updater_util.cpp", "UPDTExecute", cmd, 1))
            failures += 100;
    }
    EXPECT_EQ(failures, 101) << "the list's failure line, and no other";
    EXPECT_FALSE(hrxtest::Logged(kSrc, "checksum file updated by [" + cmd + "]"));
}

TEST_F(BootInstall, InstallNeedsBothVersionRecords)
{
    ASSERT_EQ(Init(), 0);
    Remove(std::string(kPatch) + "/VERSION");
    EXPECT_EQ(Install(), 7);
    EXPECT_TRUE(hrxtest::Logged(kSrc, "Failed to get patch (/volume1/upd@te) info"));
    Remove("/etc.defaults/VERSION");
    EXPECT_EQ(Install(), 6);
    EXPECT_TRUE(hrxtest::Logged(kSrc, "Failed to get sys (/) info"));
    // Nothing was touched.
    EXPECT_EQ(FilesIn(kMnt), old_);
}

TEST_F(BootInstall, VerifyFailsForAnythingButAHoldingList)
{
    EXPECT_EQ(VORNBootVerifyPatch(nullptr), -1);
    EXPECT_EQ(VORNBootVerifyPatch("/tmp"), -1); // no list at all
    EXPECT_EQ(VORNBootVerifyPatch(kMnt), 0);
}

// ---- Power cuts, other runs and other users ------------------------------
//
// The device layer (sim/devlayer) watches the file operations below the
// paths a case names: it journals them, fails a chosen one, or runs a hook
// program before each (another user acting at that moment).

void LayerConf(const std::string &text)
{
    hrxtest::WriteFile("/run/sim/devlayer.conf", text);
}

// The journaled file operations so far, oldest first.
struct FileOp {
    std::string op;
    std::vector<std::string> paths;
    std::string result;
    std::string program;
};
std::vector<FileOp> FileOps()
{
    std::vector<FileOp> ops;
    for (const std::string &line : simflash::ReadJournal("/run/sim")) {
        simflash::JournalEntry e;
        if (!simflash::ParseJournalLine(line, &e) || e.kind != "file" || e.args.empty()) {
            continue;
        }
        FileOp op{e.args[0], {}, e.result, e.program};
        for (size_t i = 1; i < e.args.size(); ++i) {
            if (e.args[i].starts_with('/')) {
                op.paths.push_back(e.args[i]);
            }
        }
        ops.push_back(op);
    }
    return ops;
}

std::string BaseName(const std::string &path)
{
    return path.substr(path.rfind('/') + 1);
}

// The vornb@ckup directory is made with its own mode whatever the caller's
// umask, and a volume that a share's group (or everybody) may write is an
// ordinary volume.
TEST_F(BootInstall, TheBackupDirectoryIsRootsOwnUnderAnyUmaskOnAnyVolume)
{
    struct Case {
        const char *what;
        mode_t umask;
        mode_t volumeMode;
        gid_t volumeGroup;
    } cases[] = {
        {"umask 002", 002, 0755, 0},
        {"umask 022", 022, 0755, 0},
        {"a volume a share's group may write", 022, 0775, 100},
        {"a volume open to all, umask 000", 000, 0777, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        hrxtest::RemoveAll(kBackupDir);
        ASSERT_EQ(chown("/volume1", 0, c.volumeGroup), 0);
        ASSERT_EQ(chmod("/volume1", c.volumeMode), 0);
        const mode_t before = umask(c.umask);
        ASSERT_EQ(Init(), 0);
        EXPECT_EQ(Backup(), 0);
        struct stat st;
        ASSERT_EQ(lstat(kBackupDir, &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        // Nobody but root may search it: no one can give a copy a second
        // name, let alone read it.
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_TRUE(SameFiles(old_, SavedCopies(kBackupDir)));
        ASSERT_EQ(Install(), 0);
        EXPECT_EQ(Restore(), 0);
        EXPECT_TRUE(SameFiles(old_, FilesIn(kMnt)));
        umask(before);
    }
}

// A run that was cut off leaves the only good copies of the old boot files
// in vornb@ckup. A later run of the same package keeps them (the partition
// may hold new or torn files by then) and puts them back when it fails; any
// other backup is made afresh.
TEST_F(BootInstall, ALaterRunKeepsTheCompleteBackupOfTheSamePackage)
{
    const std::string b = kBackupDir;
    struct Case {
        const char *what;
        std::function<void()> between; // after the first run's install
        bool kept;
    } cases[] = {
        {"the same package", nullptr, true},
        {"another kernel",
         [this] {
             patch_["zImage"] = Lines("zImage", 401);
             Put(std::string(kPatch) + "/zImage", patch_["zImage"]);
             WritePatchList({"VERSION", "zImage", "rd.bin", "vendor", "hda1.tgz"});
         },
         false},
        {"another version record",
         [this] {
             patch_["VERSION"] += "extra=\"1\"\n";
             Put(std::string(kPatch) + "/VERSION", patch_["VERSION"]);
         },
         false},
        {"a copy gone from the backup", [b] { ASSERT_EQ(unlink((b + "/rd.bin").c_str()), 0); },
         false},
        {"a copy cut short", [b] { ASSERT_EQ(truncate((b + "/zImage").c_str(), 10), 0); }, false},
        {"a marker that names no package",
         [b] { hrxtest::WriteFile(b + "/complete", "garbage\n", 0600); }, false},
        // Bound once the flash's backup was complete: kept with it, or not at all.
        {"bound, the flash's backup marked complete",
         [] {
             Put(std::string(kPatch) + "/b@ckup/complete", "");
             ASSERT_EQ(VORNBootBackupBind(), 0);
         },
         true},
        {"bound, the flash's backup gone",
         [] {
             Put(std::string(kPatch) + "/b@ckup/complete", "");
             ASSERT_EQ(VORNBootBackupBind(), 0);
             hrxtest::RemoveAll(std::string(kPatch) + "/b@ckup");
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        hrxtest::RemoveAll(b);
        // The first run: cut off after its install.
        ASSERT_EQ(Init(), 0);
        ASSERT_EQ(Backup(), 0);
        ASSERT_EQ(Install(), 0);
        EXPECT_TRUE(Exists(b + "/complete"));
        if (c.between) {
            c.between();
        }
        const Files found = FilesIn(kMnt); // what the second run finds
        // The second run fails after its install.
        const std::string keep =
            "keep the complete backup of an earlier run in [/volume1/vornb@ckup]";
        auto kept = [&] {
            const std::vector<std::string> lines = updt_test::LinesOf(kSrc);
            return std::count(lines.begin(), lines.end(), keep);
        };
        const auto keptBefore = kept();
        ASSERT_EQ(Init(), 0);
        ASSERT_EQ(Backup(), 0);
        EXPECT_EQ(kept() - keptBefore, c.kept ? 1 : 0);
        ASSERT_EQ(Install(), 0);
        EXPECT_EQ(Restore(), 0);
        EXPECT_TRUE(SameFiles(c.kept ? old_ : found, FilesIn(kMnt)));
        // Put back: the backup has done its work.
        EXPECT_FALSE(Exists(b + "/complete"));
        hrxtest::RemoveAll(std::string(kPatch) + "/b@ckup");
        // Back to the fixture's files for the next case.
        for (const auto &[name, data] : old_) {
            hrxtest::WriteFile(std::string(kMnt) + "/" + name, data);
        }
        patch_["VERSION"] = hrxtest::ReadFile(std::string(kPatch) + "/VERSION");
    }
}

// The marker cases both backups are held to (backup_marker_cases.h): a
// later run of the same package keeps the backup only under the marker the
// cut-off run left; under each other one it makes the backup afresh from
// the partition as it finds it, and a failed run puts back exactly that.
TEST_F(BootInstall, OnlyTheWholeMarkerOfThisPackageKeepsTheBackup)
{
    const std::string b = kBackupDir;
    std::vector<markercases::Case> cases = {{"the marker as the run left it", nullptr}};
    for (const markercases::Case &c : markercases::Cases()) {
        cases.push_back(c);
    }
    const std::string keep = "keep the complete backup of an earlier run in [/volume1/vornb@ckup]";
    auto kept = [&] {
        const std::vector<std::string> lines = updt_test::LinesOf(kSrc);
        return std::count(lines.begin(), lines.end(), keep);
    };
    for (const markercases::Case &c : cases) {
        SCOPED_TRACE(c.what);
        hrxtest::RemoveAll(b);
        // The first run: cut off after its install.
        ASSERT_EQ(Init(), 0);
        ASSERT_EQ(Backup(), 0);
        ASSERT_EQ(Install(), 0);
        if (c.change != nullptr) {
            ASSERT_NO_FATAL_FAILURE(c.change(b));
        }
        const Files found = FilesIn(kMnt);
        // The second run fails after its install.
        const auto keptBefore = kept();
        ASSERT_EQ(Init(), 0);
        ASSERT_EQ(Backup(), 0);
        EXPECT_EQ(kept() - keptBefore, c.change == nullptr ? 1 : 0);
        struct stat st;
        ASSERT_EQ(lstat((b + "/complete").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1);
        ASSERT_EQ(Install(), 0);
        EXPECT_EQ(Restore(), 0);
        EXPECT_TRUE(SameFiles(c.change == nullptr ? old_ : found, FilesIn(kMnt)));
        for (const auto &[name, data] : old_) {
            hrxtest::WriteFile(std::string(kMnt) + "/" + name, data);
        }
    }
}

// The marker of a complete backup is made once every copy and the
// directory are on the medium, and before the first change to the boot
// partition: a power cut before it leaves a backup the next run replaces,
// one after it a backup the next run keeps.
TEST_F(BootInstall, TheBackupIsMarkedCompleteWhenSyncedAndBeforeThePartitionChanges)
{
    LayerConf(std::string("watch ") + kBackupDir + "\nwatch " + kMnt + "\n");
    ASSERT_EQ(Init(), 0);
    ASSERT_EQ(Backup(), 0);
    ASSERT_EQ(Install(), 0);
    const std::vector<FileOp> ops = FileOps();
    const std::string b = kBackupDir;
    auto find = [&](const std::string &op, const std::string &path, size_t from = 0) {
        for (size_t i = from; i < ops.size(); ++i) {
            if (ops[i].op == op && !ops[i].paths.empty() && ops[i].paths[0] == path) {
                return i;
            }
        }
        return ops.size();
    };
    // The marker is written beside its name, synced and renamed into place.
    const size_t marker = find("open", b + "/complete.new");
    ASSERT_LT(marker, ops.size()) << "no marker made";
    for (const char *name : {"zImage", "rd.bin", "vendor", "checksum.vorn"}) {
        EXPECT_LT(find("fsync", b + "/" + name), marker) << name << " synced before the marker";
    }
    EXPECT_LT(find("fsync", b), marker) << "the directory synced before the marker";
    const size_t markerSynced = find("fsync", b + "/complete.new", marker);
    size_t renamed = ops.size();
    for (size_t i = markerSynced; i < ops.size() && renamed == ops.size(); ++i) {
        if (ops[i].op == "rename" &&
            ops[i].paths == std::vector<std::string>{b + "/complete.new", b + "/complete"}) {
            renamed = i;
        }
    }
    const size_t dirSynced = find("fsync", b, renamed);
    ASSERT_LT(dirSynced, ops.size())
        << "the marker synced, renamed into place and its directory synced";
    for (size_t i = 0; i < ops.size(); ++i) {
        if (!ops[i].paths.empty() && ops[i].paths[0].starts_with(std::string(kMnt) + "/")) {
            EXPECT_GT(i, dirSynced)
                << "the partition changed before the marker was durable: " << ops[i].op << " "
                << ops[i].paths[0];
            break;
        }
    }
}

// Each boot file is written beside the old one and renamed over it once
// synced: a write that fails (as a power cut would stop it) leaves the old
// file whole, and the partition's directory is synced after the rename.
TEST_F(BootInstall, ABootFileIsReplacedWholeOrNotAtAll)
{
    const std::string m = kMnt;
    LayerConf("watch " + m + "\n");
    ASSERT_EQ(Init(), 0);
    ASSERT_EQ(Backup(), 0);
    // A clean install shows which of its operations writes zImage's data.
    const size_t before = FileOps().size();
    ASSERT_EQ(Install(), 0);
    std::vector<FileOp> ops = FileOps();
    size_t firstWrite = ops.size();
    for (size_t i = before; i < ops.size() && firstWrite == ops.size(); ++i) {
        if ((ops[i].op == "write" || ops[i].op == "copy") && !ops[i].paths.empty() &&
            BaseName(ops[i].paths[0]).find("zImage") != std::string::npos) {
            firstWrite = i;
        }
    }
    ASSERT_LT(firstWrite, ops.size());
    ASSERT_EQ(Restore(), 0);
    ASSERT_TRUE(SameFiles(old_, FilesIn(kMnt)));

    // The same install again, with that write failing.
    const size_t base = FileOps().size();
    LayerConf("watch " + m + "\nfail file any " + std::to_string(base + (firstWrite - before) + 1) +
              " EIO\n");
    ASSERT_EQ(Init(), 0);
    ASSERT_EQ(Backup(), 0);
    EXPECT_EQ(Install(), -1);
    EXPECT_TRUE(hrxtest::ReadFile(m + "/zImage") == old_["zImage"]) << "the old kernel, whole";
    EXPECT_TRUE(SameFiles(old_, FilesIn(kMnt))) << "no new file left beside the old ones";
    EXPECT_EQ(Restore(), 0);
    EXPECT_TRUE(SameFiles(old_, FilesIn(kMnt)));

    // The rename puts zImage in place only after its data were synced, and
    // the directory is synced after the rename.
    size_t renamed = ops.size();
    for (size_t i = firstWrite; i < ops.size() && renamed == ops.size(); ++i) {
        if (ops[i].op == "rename" && ops[i].paths.size() == 2 && ops[i].paths[1] == m + "/zImage") {
            renamed = i;
        }
    }
    ASSERT_LT(renamed, ops.size()) << "zImage renamed into place";
    const std::string tmp = ops[renamed].paths[0];
    EXPECT_EQ(tmp.rfind(m + "/", 0), 0u) << tmp;
    bool synced = false;
    for (size_t i = firstWrite; i < renamed; ++i) {
        synced = synced ||
                 ((ops[i].op == "fsync" || ops[i].op == "fdatasync") && ops[i].paths[0] == tmp);
    }
    EXPECT_TRUE(synced) << "the new file synced before the rename";
    ASSERT_LT(renamed + 1, ops.size());
    EXPECT_EQ(ops[renamed + 1].op, "fsync");
    EXPECT_EQ(ops[renamed + 1].paths, std::vector<std::string>{m});
}

// Where the partition has no room for a second copy of an image, the image
// is written over the old file as before, and the log says why.
TEST_F(BootInstall, WithoutRoomForASecondCopyTheImageIsWrittenInPlace)
{
    const std::string m = kMnt;
    constexpr size_t kBig = 2 << 20;
    // An old kernel as large as the new one, and 1 MiB left free.
    hrxtest::WriteFile(m + "/zImage", std::string(kBig, 'o'));
    patch_["zImage"] = std::string(kBig, 'n');
    Put(std::string(kPatch) + "/zImage", patch_["zImage"]);
    WritePatchList({"zImage", "rd.bin", "vendor"});
    old_ = FilesIn(kMnt);
    ASSERT_EQ(Init(), 0);
    ASSERT_EQ(Backup(), 0);
    struct statvfs vfs;
    ASSERT_EQ(statvfs(kMnt, &vfs), 0);
    // What this process may fill (without the blocks kept for root when it
    // may not use them).
    const unsigned long long freeBytes =
        static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
    ASSERT_GT(freeBytes, 1u << 20);
    hrxtest::WriteFile(m + "/filler", std::string(freeBytes - (1u << 20), 'f'));
    old_["filler"] = hrxtest::ReadFile(m + "/filler");

    ASSERT_EQ(Install(), 0);
    EXPECT_TRUE(hrxtest::ReadFile(m + "/zImage") == patch_["zImage"]);
    EXPECT_EQ(VORNBootVerifyPatch(kMnt), 0);
    bool logged = false;
    for (const std::string &l : updt_test::LinesOf(kSrc)) {
        logged = logged || (l.starts_with("no room for a second copy of [/tmp/bootmnt/zImage]") &&
                            l.ends_with("written in place"));
    }
    EXPECT_TRUE(logged);
    EXPECT_EQ(Restore(), 0);
    Files now = FilesIn(kMnt);
    EXPECT_TRUE(now["zImage"] == old_["zImage"]);
}

// A share user renames vornb@ckup away while the backup is being made and
// puts a link in its place: nothing may be removed or written through the
// link, and the backup still serves the restore.
TEST_F(BootInstall, ABackupDirectorySwappedForALinkMidwayChangesNothing)
{
    const std::string share = "/volume1/share";
    for (const std::string &target : {std::string(kMnt), share}) {
        SCOPED_TRACE(target);
        hrxtest::RemoveAll(kBackupDir);
        hrxtest::RemoveAll("/volume1/moved");
        unlink("/tmp/swapped");
        hrxtest::RemoveAll(share);
        ASSERT_EQ(mkdir(share.c_str(), 0755), 0);
        ASSERT_EQ(chown(share.c_str(), 1000, 100), 0);
        hrxtest::WriteFile(
            "/tmp/swap.sh",
            "#!/bin/sh\n"
            "[ -e /tmp/swapped ] && exit 0\n"
            "case \"$1 $2\" in\n"
            "'write /volume1/vornb@ckup/zImage'|'copy /volume1/vornb@ckup/zImage') ;;\n"
            "*) exit 0 ;;\n"
            "esac\n"
            "mv /volume1/vornb@ckup /volume1/moved && ln -s " +
                target + " /volume1/vornb@ckup && : >/tmp/swapped\n",
            0755);
        LayerConf(std::string("watch ") + kBackupDir + "\nhook-file /tmp/swap.sh\n");
        ASSERT_EQ(Init(), 0);
        EXPECT_EQ(Backup(), 0);
        LayerConf("");
        ASSERT_TRUE(Exists("/tmp/swapped")) << "the directory was swapped for a link";
        EXPECT_TRUE(SameFiles(old_, FilesIn(kMnt)))
            << "nothing removed from or written into the partition";
        EXPECT_TRUE(FilesIn(share).empty()) << "nothing written into the share user's directory";
        ASSERT_EQ(Install(), 0);
        EXPECT_EQ(Restore(), 0);
        EXPECT_TRUE(SameFiles(old_, FilesIn(kMnt)));
        ASSERT_EQ(unlink(kBackupDir), 0);
    }
}

// The mount point is root's own real directory with mode 0755 whatever the
// umask. Root's own is kept (its mode tightened), and kept as it is while
// the partition is mounted there: a killed run leaves it mounted, and a vfat
// partition mounted under umask 002 shows a top directory of 0775. What a
// local user left at the name is moved aside whole (/tmp is sticky: root
// may), never followed and never emptied.
TEST_F(BootInstall, TheMountPointIsMadeRootsOwnWhateverStandsThere)
{
    const std::string m = kMnt;
    // Mounted by SetUp, its top directory group-writable: used as it is, by
    // the stage and by the rollback's mount alike.
    ASSERT_EQ(chmod(kMnt, 0775), 0);
    struct stat mounted;
    ASSERT_EQ(lstat(kMnt, &mounted), 0);
    EXPECT_EQ(UPDTMakeBootMountPoint(), 0);
    EXPECT_EQ(UPDTMountDevice(UPDT_EMMC_BOOT_DEVICE, kMnt), 0);
    struct stat st;
    ASSERT_EQ(lstat(kMnt, &st), 0);
    EXPECT_EQ(st.st_ino, mounted.st_ino);
    EXPECT_EQ(st.st_mode, S_IFDIR | 0775u) << "the partition's own mode is left alone";
    EXPECT_TRUE(updt_test::IsMountPoint(kMnt));
    EXPECT_TRUE(SameFiles(old_, FilesIn(kMnt)));
    EXPECT_TRUE(hrxtest::Logged("updater_util.cpp",
                                "root [/dev/sda4] is already mounted on [/tmp/bootmnt]"));
    ASSERT_EQ(Init(), 0);
    ASSERT_EQ(Backup(), 0);
    ASSERT_EQ(Install(), 0);
    EXPECT_EQ(UPDTMakeBootMountPoint(), 0);
    EXPECT_EQ(UPDTMountDevice(UPDT_EMMC_BOOT_DEVICE, kMnt), 0);
    EXPECT_EQ(Restore(), 0);
    EXPECT_TRUE(SameFiles(old_, FilesIn(kMnt)));
    ASSERT_EQ(umount(kMnt), 0);

    const std::string mine = "/tmp/mine";
    struct Case {
        const char *what;
        std::function<void()> plant;
        bool foreign; // moved aside
    } cases[] = {
        {"nothing, umask 002", [] { umask(002); }, false},
        {"root's directory made under umask 002", [&] { ASSERT_EQ(mkdir(kMnt, 0775), 0); }, false},
        {"a local user's directory holding a file",
         [&] {
             ASSERT_EQ(mkdir(kMnt, 0755), 0);
             hrxtest::WriteFile(m + "/zImage", "a user's\n");
             ASSERT_EQ(chown((m + "/zImage").c_str(), 1000, 1000), 0);
             ASSERT_EQ(chown(kMnt, 1000, 1000), 0);
         },
         true},
        {"a link to a local user's directory", [&] { ASSERT_EQ(symlink(mine.c_str(), kMnt), 0); },
         true},
        {"a file", [&] { hrxtest::WriteFile(m, "a user's\n"); }, true},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(kMnt, 0666), 0); }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        hrxtest::RemoveAll(kMnt);
        for (const std::string &aside : AsideOf(kMnt)) {
            hrxtest::RemoveAll(aside.substr(0, aside.rfind('/')));
        }
        hrxtest::RemoveAll(mine);
        ASSERT_EQ(mkdir(mine.c_str(), 0755), 0);
        hrxtest::WriteFile(mine + "/keep", "kept\n");
        const mode_t before = umask(022);
        c.plant();
        struct stat planted = {};
        const bool had = lstat(kMnt, &planted) == 0;
        EXPECT_EQ(UPDTMakeBootMountPoint(), 0);
        umask(before);
        ASSERT_EQ(lstat(kMnt, &st), 0);
        EXPECT_EQ(st.st_mode, S_IFDIR | 0755u);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(hrxtest::ReadFile(mine + "/keep"), "kept\n");
        const std::vector<std::string> aside = AsideOf(kMnt);
        if (c.foreign) {
            ASSERT_EQ(aside.size(), 1u);
            struct stat moved;
            ASSERT_EQ(lstat(aside[0].c_str(), &moved), 0);
            EXPECT_EQ(moved.st_ino, planted.st_ino) << "what was there, whole";
        } else {
            EXPECT_TRUE(aside.empty());
            if (had) {
                EXPECT_EQ(st.st_ino, planted.st_ino) << "root's own is kept";
            }
        }
        // The partition mounts there.
        EXPECT_EQ(UPDTMountDevice(UPDT_EMMC_BOOT_DEVICE, kMnt), 0);
        EXPECT_TRUE(SameFiles(old_, FilesIn(kMnt)));
        ASSERT_EQ(umount(kMnt), 0);
    }
}

// At the end of the update the marker goes, after the flash's; while the
// flash's complete backup is still there it stays with it.
TEST_F(BootInstall, TheMarkerGoesWhenTheUpdateEnds)
{
    const std::string marker = std::string(kBackupDir) + "/complete";
    const std::string flash = std::string(kPatch) + "/b@ckup/complete";
    ASSERT_EQ(Init(), 0);
    ASSERT_EQ(Backup(), 0);
    ASSERT_EQ(Install(), 0);
    Put(flash, "");
    ASSERT_EQ(VORNBootBackupBind(), 0);
    EXPECT_EQ(VORNBootBackupRelease(), 0);
    EXPECT_TRUE(Exists(marker));
    EXPECT_TRUE(hrxtest::Logged(
        kSrc, "keep [/volume1/vornb@ckup/complete] with the flash's complete backup"));
    ASSERT_EQ(unlink(flash.c_str()), 0);
    EXPECT_EQ(VORNBootBackupRelease(), 0);
    EXPECT_FALSE(Exists(marker));
    EXPECT_TRUE(SameFiles(old_, SavedCopies(kBackupDir))) << "the copies stay";
}

// A restore that fails leaves the saved copies as the only good ones of the
// old boot files, whatever becomes of the flash's backup: the rollback puts
// the flash back and its backup goes, and a later run of the package must
// still keep these copies, not save the files the failed run left.
TEST_F(BootInstall, ABackupWhoseRestoreFailedIsKeptWithoutTheFlashs)
{
    const std::string flash = std::string(kPatch) + "/b@ckup/complete";
    const std::string blocker = std::string(kMnt) + "/.rd.bin.new";
    ASSERT_EQ(Init(), 0);
    ASSERT_EQ(Backup(), 0);
    Put(flash, "");
    ASSERT_EQ(VORNBootBackupBind(), 0);
    ASSERT_EQ(Install(), 0);
    // rd.bin cannot be put back: something stands at its temporary name.
    ASSERT_EQ(mkdir(blocker.c_str(), 0755), 0);
    Put(blocker + "/x", "x");
    EXPECT_EQ(Restore(), -1);
    hrxtest::RemoveAll(blocker);
    hrxtest::RemoveAll(std::string(kPatch) + "/b@ckup");

    // The next run of the same package fails after its install too.
    ASSERT_EQ(Init(), 0);
    ASSERT_EQ(Backup(), 0);
    EXPECT_TRUE(hrxtest::Logged(
        kSrc, "keep the complete backup of an earlier run in [/volume1/vornb@ckup]"));
    ASSERT_EQ(Install(), 0);
    EXPECT_EQ(Restore(), 0);
    EXPECT_TRUE(SameFiles(old_, FilesIn(kMnt))) << "the old files, byte for byte";
}

// A share user may hard-link any file they can reach on the volume (the
// appliance's kernel does not stop it): a second name given to a copy, from
// outside the backup directory, after it was synced and before the restore,
// or after a cut-off run, takes nothing from the copy. The restore still
// puts the old boot files back.
TEST_F(BootInstall, AHardLinkToACopyDoesNotStopTheRestore)
{
    const std::string b = kBackupDir;
    const std::vector<std::string> names = {"zImage", "rd.bin", "vendor", "checksum.vorn"};
    auto linkEach = [&] {
        for (const std::string &n : names) {
            ASSERT_EQ(link((b + "/" + n).c_str(), ("/volume1/share-" + n).c_str()), 0) << n;
        }
    };
    auto unlinkEach = [&] {
        for (const std::string &n : names) {
            unlink(("/volume1/share-" + n).c_str());
        }
    };
    struct Case {
        const char *what;
        bool cutFirst; // a run cut off after its install made the backup
    } cases[] = {
        {"the copies of this run", false},
        {"the copies a cut-off run of the package left", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        hrxtest::RemoveAll(b);
        for (const auto &[name, data] : old_) {
            hrxtest::WriteFile(std::string(kMnt) + "/" + name, data);
        }
        if (c.cutFirst) {
            ASSERT_EQ(Init(), 0);
            ASSERT_EQ(Backup(), 0);
            ASSERT_EQ(Install(), 0);
            linkEach();
        }
        const std::string keep =
            "keep the complete backup of an earlier run in [/volume1/vornb@ckup]";
        auto kept = [&] {
            const std::vector<std::string> lines = updt_test::LinesOf(kSrc);
            return std::count(lines.begin(), lines.end(), keep);
        };
        const auto keptBefore = kept();
        ASSERT_EQ(Init(), 0);
        ASSERT_EQ(Backup(), 0);
        EXPECT_EQ(kept() - keptBefore, c.cutFirst ? 1 : 0);
        if (!c.cutFirst) {
            linkEach();
        }
        ASSERT_EQ(Install(), 0);
        EXPECT_EQ(Restore(), 0);
        EXPECT_TRUE(SameFiles(old_, FilesIn(kMnt))) << "the old files, byte for byte";
        unlinkEach();
    }
}

// A kept backup is the one of an earlier run of this package whose restore
// failed. Another package installed in between without a backup of its own
// (a group update) changed the boot files: the kept copies no longer
// describe what a failed run of this package would have to put back. The
// backup is made afresh, and a failed run puts back the other package's
// files, not those from before the first run.
TEST_F(BootInstall, AKeptBackupIsNotPutBackOverALaterInstall)
{
    const std::string blocker = std::string(kMnt) + "/.rd.bin.new";
    // Package A: its restore fails, so its backup is kept.
    ASSERT_EQ(Init(), 0);
    ASSERT_EQ(Backup(), 0);
    ASSERT_EQ(Install(), 0);
    ASSERT_EQ(mkdir(blocker.c_str(), 0755), 0);
    Put(blocker + "/x", "x");
    EXPECT_EQ(Restore(), -1);
    hrxtest::RemoveAll(blocker);
    ASSERT_TRUE(Exists(std::string(kBackupDir) + "/complete"));

    // Package B, with a kernel and ramdisk of its own, installed without a
    // backup.
    const Files a = patch_;
    patch_["zImage"] = Lines("zImage B", 300);
    patch_["rd.bin"] = Lines("rd.bin B", 500);
    for (const char *name : {"zImage", "rd.bin"}) {
        Put(std::string(kPatch) + "/" + name, patch_[name]);
    }
    WritePatchList({"VERSION", "zImage", "rd.bin", "vendor", "hda1.tgz"});
    ASSERT_EQ(Init(), 0);
    ASSERT_EQ(Install(), 0);
    ASSERT_EQ(VORNBootVerifyPatch(kMnt), 0);
    const Files b = FilesIn(kMnt);

    // Package A again: it fails after its install.
    patch_ = a;
    for (const char *name : {"zImage", "rd.bin"}) {
        Put(std::string(kPatch) + "/" + name, patch_[name]);
    }
    WritePatchList({"VERSION", "zImage", "rd.bin", "vendor", "hda1.tgz"});
    const std::string keep = "keep the complete backup of an earlier run in [/volume1/vornb@ckup]";
    auto kept = [&] {
        const std::vector<std::string> lines = updt_test::LinesOf(kSrc);
        return std::count(lines.begin(), lines.end(), keep);
    };
    const auto keptBefore = kept();
    ASSERT_EQ(Init(), 0);
    ASSERT_EQ(Backup(), 0);
    EXPECT_EQ(kept(), keptBefore);
    EXPECT_TRUE(hrxtest::Logged(kSrc, "the complete backup in [/volume1/vornb@ckup] is of boot "
                                      "files that have changed since: made afresh"));
    ASSERT_EQ(Install(), 0);
    EXPECT_EQ(Restore(), 0);
    EXPECT_TRUE(SameFiles(b, FilesIn(kMnt))) << "package B's files, as this run found them";
}

} // namespace
