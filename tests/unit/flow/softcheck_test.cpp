/*
 * Tests UPDTSoftCheck, which decides whether an update may go ahead and writes its verdict to
 * /tmp/customized_reason as a can_continue line and an HTML reason line. The fixture points
 * gszProgramPath into /tmp/pkg and writes that package's per-language strings and its VERSION
 * record. It writes the system's VERSION through SysFiles, so each test changes one input and
 * compares the exact file and the lines logged under the soft check's source. A system too old
 * blocks with can_continue=no. Unsupported packages and a full internal volume only warn with
 * can_continue=yes, yet still return UPDT_ERR_SOFT_CHECK. A missing strings file or VERSION record
 * fails with no result file left.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "updater_error.h"
#include "flow/updater_softcheck.h"
#include "updater_state.h"
#include "unit/updater/updt_fixture.h"

using namespace updt_test;

namespace {

// The log source whose lines LinesOf returns, for exact comparisons of what the soft check logged.
constexpr char kSrc[] = "updater_softcheck.cpp";
constexpr char kResult[] = "/tmp/customized_reason";
constexpr char kPkg[] = "/tmp/pkg";

// The opening tag of each package entry in the reason; Item closes it.
const std::string kItem = "<li style=\"list-style-position: inside;\">";

std::string Item(const std::string &name)
{
    return kItem + name + "</li>";
}

// The exact expected content of the result file, both lines ending in a newline, so any extra line
// fails the comparison.
std::string ResultFile(const std::string &canContinue, const std::string &reason)
{
    return "can_continue=" + canContinue + "\nreason=" + reason + "\n";
}

class SoftCheckTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The strings and the package's VERSION are looked up in the directory part of this path.
        snprintf(gszProgramPath, sizeof gszProgramPath, "%s/updater", kPkg);
        snprintf(gszLang, sizeof gszLang, "enu");
        strings_ = {
            {"not_enough_version", "Please update %s first."},
            {"incompatible_desc", "<b>INCOMPATIBLE</b>"},
            {"never_support_desc", "<b>NEVER</b>"},
            {"full_volume_desc", "FULL"},
            {"confirm_continue", "Continue?"},
        };
        WriteStrings();
        sys_.Write();
        PatchFiles().Write(kPkg);
    }
    // Changes one key of the set and rewrites only the enu file; an empty value removes the key
    // from that file.
    void SetString(const std::string &key, const std::string &value)
    {
        for (auto &kv : strings_)
            if (kv.first == key)
                kv.second = value;
        WriteStrings();
    }
    // Writes key="value" lines and leaves out empty values, so the soft check finds those keys
    // missing.
    void WriteStrings(const std::string &lang = "enu")
    {
        std::string text;
        for (const auto &kv : strings_)
            if (!kv.second.empty())
                text += kv.first + "=\"" + kv.second + "\"\n";
        Put(std::string(kPkg) + "/texts/" + lang + "/strings", text);
    }
    // The default build is 5564, because build 5565 gets no version message.
    void OldSystem(const char *major, const char *minor, const char *build = "5564")
    {
        sys_.major = major;
        sys_.minor = minor;
        sys_.buildnumber = build;
        sys_.Write();
    }
    // A package counts as installed only when its enabled entry exists and is not a directory.
    static void Enable(const std::string &dir) { Put("/var/packages/" + dir + "/enabled", ""); }
    static std::string Result() { return hrxtest::ReadFile(kResult); }

    std::vector<std::pair<std::string, std::string>> strings_;
    SysFiles sys_;
};

} // namespace

TEST_F(SoftCheckTest, NothingToTell)
{
    // With the fixture's system and no package enabled, the verdict is yes with an empty reason.
    EXPECT_EQ(UPDTSoftCheck(), 0) << Dump(LinesOf(kSrc));
    EXPECT_EQ(Result(), ResultFile("yes", ""));
}

TEST_F(SoftCheckTest, WhateverStandsAtTheReasonsNameIsReplacedByRootsOwnFile)
{
    // A file a local user made first would keep its owner through the
    // rewrite, and they could change the HTML shown to the administrator.
    // A directory (someone else's, swapped in at the last moment) is moved
    // aside whole, never emptied.
    const std::string victim = "/tmp/victim";
    struct Plant {
        const char *what;
        std::function<void()> make;
        bool directory;
    } plants[] = {
        {"link", [&] { ASSERT_EQ(symlink(victim.c_str(), kResult), 0); }, false},
        {"hard link", [&] { ASSERT_EQ(link(victim.c_str(), kResult), 0); }, false},
        {"FIFO", [] { ASSERT_EQ(mkfifo(kResult, 0666), 0); }, false},
        {"directory",
         [] {
             ASSERT_EQ(mkdir(kResult, 0777), 0);
             Put(std::string(kResult) + "/x", "x");
         },
         true},
        {"a user's file",
         [] {
             Put(kResult, "can_continue=no\n");
             ASSERT_EQ(chmod(kResult, 0666), 0);
             ASSERT_EQ(chown(kResult, 1000, 1000), 0);
         },
         false},
    };
    // After each plant the result path must hold a regular file owned by root with one link, and
    // the victim must be unchanged.
    for (const Plant &p : plants) {
        SCOPED_TRACE(p.what);
        hrxtest::WriteFile(victim, "victim\n");
        p.make();
        EXPECT_EQ(UPDTSoftCheck(), 0) << Dump(LinesOf(kSrc));
        EXPECT_EQ(Result(), ResultFile("yes", ""));
        struct stat st;
        ASSERT_EQ(lstat(kResult, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // Owner root and a link count of 1 show that a new file replaced the plant; the old inode
        // was not rewritten.
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(hrxtest::ReadFile(victim), "victim\n");
        std::vector<std::string> aside;
        // A moved-aside directory sits in /tmp under a name starting customized_reason.aside.,
        // holding the old directory by its own name with x still inside.
        for (const auto &e : std::filesystem::directory_iterator("/tmp")) {
            if (e.path().filename().string().starts_with("customized_reason.aside.")) {
                aside.push_back(e.path().string() + "/customized_reason/x");
            }
        }
        ASSERT_EQ(aside.size(), p.directory ? 1u : 0u);
        if (p.directory) {
            EXPECT_EQ(hrxtest::ReadFile(aside[0]), "x");
            // Removed so the next plant finds no aside directory.
            std::filesystem::remove_all(
                std::filesystem::path(aside[0]).parent_path().parent_path());
        }
        // The result file is removed so the next plant can be made at the same path.
        ASSERT_EQ(unlink(kResult), 0);
    }
}

TEST_F(SoftCheckTest, SystemTooOldBlocks)
{
    Enable("Asterisk"); // not looked at
    // 4.5 combines to 405, major times 100 plus minor, which blocks the update, and the package
    // check is then skipped.
    OldSystem("4", "5");
    EXPECT_EQ(UPDTSoftCheck(), UPDT_ERR_SOFT_CHECK);
    EXPECT_EQ(Result(), ResultFile("no", "Please update HRX 5.0 first."));
    EXPECT_EQ(LinesOf(kSrc), (std::vector<std::string>{"orgHRXVersion=405", "Version not enough"}));
}

TEST_F(SoftCheckTest, ReleaseLabelByCombinedVersion)
{
    sys_.extraInfo = "os_name=DSX\n";
    struct Case {
        const char *major, *minor, *label;
    };
    // Combined versions map to the release to install first: 200 gives 2.1, 201 and 402 give 4.3,
    // 403 and 499 give 5.0, and 500 with build 5564 gives 5.2-5565. The os_name from extra info
    // replaces HRX.
    const Case cases[] = {
        {"2", "0", "DSX 2.1"}, {"2", "1", "DSX 4.3"},  {"4", "2", "DSX 4.3"},
        {"4", "3", "DSX 5.0"}, {"4", "99", "DSX 5.0"}, {"5", "0", "DSX 5.2-5565"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - &*std::begin(cases)));
        OldSystem(c.major, c.minor);
        EXPECT_EQ(UPDTSoftCheck(), UPDT_ERR_SOFT_CHECK);
        EXPECT_EQ(Result(), ResultFile("no", std::string("Please update ") + c.label + " first."));
    }
}

TEST_F(SoftCheckTest, VersionTextIsFilledNotPrinted)
{
    // The text comes from the package: only its one "%s" is an argument.
    struct Case {
        const char *text, *reason;
    };
    // Only the first plain %s is filled and %% becomes %. Every other sequence, a second %s, a
    // width, %n or a lone % included, is copied as written.
    const Case cases[] = {
        {"%s %s %d %n %x %", "HRX 5.0 %s %d %n %x %"},
        {"100%% sure: %s", "100% sure: HRX 5.0"},
        {"No directive at all", "No directive at all"},
        {"%-999999999s|%s", "%-999999999s|HRX 5.0"},
    };
    OldSystem("4", "5");
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - &*std::begin(cases)));
        SetString("not_enough_version", c.text);
        EXPECT_EQ(UPDTSoftCheck(), UPDT_ERR_SOFT_CHECK) << c.text;
        EXPECT_EQ(Result(), ResultFile("no", c.reason));
    }
}

TEST_F(SoftCheckTest, VersionTextMissing)
{
    // With the key missing, the version block is skipped: the check passes and logs the failed
    // lookup.
    SetString("not_enough_version", "");
    OldSystem("4", "5");
    EXPECT_EQ(UPDTSoftCheck(), 0);
    EXPECT_EQ(Result(), ResultFile("yes", ""));
    const auto lines = LinesOf(kSrc);
    ASSERT_EQ(lines.size(), 2u) << Dump(lines);
    EXPECT_EQ(lines[0], "orgHRXVersion=405");
    EXPECT_TRUE(lines[1].starts_with("Failed to find key [0x")) << lines[1];
}

TEST_F(SoftCheckTest, Build5565HasNoVersionMessage)
{
    // Build 5565 of 4.5 is not asked to update first, and nothing is logged.
    OldSystem("4", "5", "5565");
    EXPECT_EQ(UPDTSoftCheck(), 0);
    EXPECT_EQ(Result(), ResultFile("yes", ""));
    EXPECT_TRUE(LinesOf(kSrc).empty()) << Dump(LinesOf(kSrc));
}

TEST_F(SoftCheckTest, NeverSupportedPackage)
{
    Enable("Asterisk");
    // A directory without "enabled", or with "enabled" as a directory, is
    // not installed.
    updt_test::MakeDirs("/var/packages/LoadBalancer");
    updt_test::MakeDirs("/var/packages/Symform/enabled");
    EXPECT_EQ(UPDTSoftCheck(), UPDT_ERR_SOFT_CHECK);
    // can_continue stays yes for package warnings, yet the return is UPDT_ERR_SOFT_CHECK.
    EXPECT_EQ(Result(), ResultFile("yes", "<b>NEVER</b>" + Item("Asterisk") + "<br><br>Continue?"));
    EXPECT_TRUE(hrxtest::Logged(kSrc, "Inform user or block update flow"));
}

TEST_F(SoftCheckTest, BothPackageLists)
{
    Enable("LoadBalancer");
    Enable("MinumServer");
    Enable("Asterisk");
    Enable("IDrive");
    Enable("MinimServer"); // the gate's spelling is not in this table
    EXPECT_EQ(UPDTSoftCheck(), UPDT_ERR_SOFT_CHECK);
    // Entries follow the table's order and names, not the order they were enabled or the
    // directory's spelling: IDrive shows as iDrive. The incompatible paragraph comes first, and
    // each paragraph ends in <br>.
    EXPECT_EQ(Result(),
              ResultFile("yes", "<b>INCOMPATIBLE</b>" + Item("iDrive") + Item("MinumServer") +
                                    "<br><b>NEVER</b>" + Item("Asterisk") + Item("LoadBalancer") +
                                    "<br><br>Continue?"));
}

TEST_F(SoftCheckTest, PackageParagraphIsCutAt511)
{
    for (const char *d :
         {"Symform", "IDrive", "xCloud", "WonderBox", "elephantdrive", "XunleiYuanCheng", "Zarafa",
          "bittorrentsync", "CloudFleet", "MinumServer"})
        Enable(d);
    EXPECT_EQ(UPDTSoftCheck(), UPDT_ERR_SOFT_CHECK);
    std::string items;
    for (const char *n : {"Symform", "iDrive", "xCloud", "WonderBox", "ElephantDrive", "Xunlei",
                          "Zarafa", "BitTorrentSync", "CloudFleet", "MinumServer"})
        items += Item(n);
    // The whole paragraph, heading, items and closing <br>, is cut to 511 characters before
    // <br>Continue? is appended, so the cut can fall inside an item. Displayed names differ from
    // the directories here too, for example Xunlei for XunleiYuanCheng.
    const std::string paragraph = ("<b>INCOMPATIBLE</b>" + items + "<br>").substr(0, 511);
    EXPECT_EQ(Result(), ResultFile("yes", paragraph + "<br>Continue?"));
}

TEST_F(SoftCheckTest, NoRoomOnAnyInternalVolume)
{
    // A 1 MiB tmpfs replaces volume 1 as the only internal volume, with less room than the
    // package's extraction size.
    DropVolume1();
    MountTmpfs("/volume1", "size=1m");
    EXPECT_EQ(UPDTSoftCheck(), UPDT_ERR_SOFT_CHECK); // packageextractsize 1000 KB
    EXPECT_EQ(Result(), ResultFile("yes", "FULL<br><br>Continue?"));
    // The rule is the analysis's own, under its soft pre-check name.
    EXPECT_EQ(LinesOf("updater_analysis.cpp"),
              (std::vector<std::string>{
                  "[CheckPackageSizeFullVolume] Find [1] internal volume, external volume count= "
                  "[0]",
                  "CheckPackageSizeFullVolume, err=-1",
              }));

    // Whatever the installed build.
    sys_.buildnumber = "9000";
    sys_.Write();
    Enable("Asterisk");
    EXPECT_EQ(UPDTSoftCheck(), UPDT_ERR_SOFT_CHECK);
    EXPECT_EQ(Result(),
              ResultFile("yes", "<b>NEVER</b>" + Item("Asterisk") + "<br>FULL<br><br>Continue?"));
}

TEST_F(SoftCheckTest, OnlyExternalVolumes)
{
    DropVolume1();
    MountTmpfs("/volumeUSB1", "size=1m");
    // An external volume alone is not checked for room, so nothing is reported.
    EXPECT_EQ(UPDTSoftCheck(), 0);
    EXPECT_EQ(Result(), ResultFile("yes", ""));
}

TEST_F(SoftCheckTest, StringsOfTheChosenLanguage)
{
    // Only the strings file of gszLang's language is read, so the German file supplies the confirm
    // text.
    snprintf(gszLang, sizeof gszLang, "ger");
    SetString("confirm_continue", "Weiter?");
    WriteStrings("ger");
    Enable("Asterisk");
    EXPECT_EQ(UPDTSoftCheck(), UPDT_ERR_SOFT_CHECK);
    EXPECT_EQ(Result(), ResultFile("yes", "<b>NEVER</b>" + Item("Asterisk") + "<br><br>Weiter?"));
}

TEST_F(SoftCheckTest, ProgramPathWithoutDirectory)
{
    // dirname of "updater" is ".": texts and VERSION of the working directory.
    snprintf(gszProgramPath, sizeof gszProgramPath, "updater");
    // With no directory in the program path, the working directory is the package.
    ASSERT_EQ(chdir(kPkg), 0);
    EXPECT_EQ(UPDTSoftCheck(), 0);
    EXPECT_EQ(Result(), ResultFile("yes", ""));
}

TEST_F(SoftCheckTest, StringsFileMissing)
{
    // A verdict from before is removed, so no old answer is left after a failed check.
    Put(kResult, "can_continue=no\nreason=old\n");
    snprintf(gszLang, sizeof gszLang, "xyz");
    EXPECT_EQ(UPDTSoftCheck(), UPDT_ERR_SOFT_CHECK);
    EXPECT_FALSE(hrxtest::Exists(kResult));
    const auto lines = LinesOf(kSrc);
    ASSERT_EQ(lines.size(), 1u) << Dump(lines);
    EXPECT_TRUE(lines[0].starts_with("Failed to get strings! /tmp/pkg/texts/xyz/strings[0x"))
        << lines[0];
}

TEST_F(SoftCheckTest, SystemRecordMissing)
{
    // Without the system's VERSION, the check fails before any verdict is written.
    unlink("/etc.defaults/VERSION");
    EXPECT_EQ(UPDTSoftCheck(), UPDT_ERR_SOFT_CHECK);
    EXPECT_FALSE(hrxtest::Exists(kResult));
    EXPECT_EQ(LinesOf(kSrc), (std::vector<std::string>{"Failed to get system info, errorNum = 6",
                                                       "Failed to parse version to update"}));
}

TEST_F(SoftCheckTest, PatchRecordMissing)
{
    // Without the package's VERSION, the check fails after reading the system record.
    unlink("/tmp/pkg/VERSION");
    EXPECT_EQ(UPDTSoftCheck(), UPDT_ERR_SOFT_CHECK);
    EXPECT_FALSE(hrxtest::Exists(kResult));
    EXPECT_EQ(LinesOf(kSrc), (std::vector<std::string>{"Failed to get patch info, errorNum = 7",
                                                       "soft check failed"}));

    // After a too-old system without a version text, the file stays as the
    // version step left it.
    SetString("not_enough_version", "");
    OldSystem("4", "5");
    // The package record removed above is still missing, so the call fails again.
    EXPECT_EQ(UPDTSoftCheck(), UPDT_ERR_SOFT_CHECK);
    EXPECT_EQ(Result(), ResultFile("no", ""));
}
