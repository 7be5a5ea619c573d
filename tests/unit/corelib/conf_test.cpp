// The feature flags keep their answers for the life of the process, so every
// case that asks a cached flag must be the first to do so in its process
// (ctest runs each case in a process of its own, in a sandbox of its own).
// Each case writes its own system information file and marker files.
#include <gtest/gtest.h>

#include <dirent.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "holkc/conf.h"
#include "hrxtest/support.h"
#include "child_helpers.h"

namespace {

bool gCachesTouched = false;

bool Exists(const char *path)
{
    return access(path, F_OK) == 0;
}

struct ConfTest : ::testing::Test {
    void SetUp() override
    {
        // The flags read fixed system paths: only a sandbox of its own gives
        // each case a private /etc.defaults and /tmp.
        ASSERT_TRUE(hrxtest::InSandbox()) << "run through ctest";
    }
    static void WriteConf(const std::string &text)
    {
        hrxtest::WriteFile(HOLKC_CONF_SYSINFO_PATH, text);
    }
    static void Touch(const char *path) { hrxtest::WriteFile(path, ""); }
};

// A case that reads the caches; skipped when another one already did in
// this process (a run of the whole binary in one process).
struct CachedConfTest : ConfTest {
    void SetUp() override
    {
        if (gCachesTouched)
            GTEST_SKIP() << "needs a process of its own";
        gCachesTouched = true;
        ConfTest::SetUp();
    }
};

} // namespace

TEST_F(ConfTest, KeyIsYesReadsAfreshEachTime)
{
    const struct {
        const char *line;
        int want;
    } cases[] = {
        {"support_emmc_boot=yes\n", 1},
        {"support_emmc_boot=YES\n", 1},
        {"support_emmc_boot=Yes", 1},
        {"support_emmc_boot = \"yes\" \r\n", 1},
        {" support_emmc_boot=\tyes\n", 1},
        {"support_emmc_boot=no\n", 0},
        {"support_emmc_boot=yess\n", 0},
        {"support_emmc_boot=yesyes\n", 0}, // too long for the read: not a yes
        {"support_emmc_boot=\n", 0},
        {"support_emmc_boot=\"\"\n", 0},
        {"#support_emmc_boot=yes\n", 0},
        {"other=yes\n", 0},
        {"support_emmc_boot=no\nsupport_emmc_boot=yes\n", 0}, // the first line counts
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - &*std::begin(cases)));
        WriteConf(c.line);
        EXPECT_EQ(HOLKCConfKeyIsYes("support_emmc_boot"), c.want) << c.line;
    }
    EXPECT_EQ(HOLKCConfKeyIsYes(nullptr), 0);
    unlink(HOLKC_CONF_SYSINFO_PATH);
    EXPECT_EQ(HOLKCConfKeyIsYes("support_emmc_boot"), 0);
}

TEST_F(CachedConfTest, UpperCaseYesCountsExceptForUart2)
{
    WriteConf("supportraid=YES\nsupportuart2=YES\nflexcradle=YeS\n");
    EXPECT_EQ(HOLKCConfSupportRaid(), 1);
    EXPECT_EQ(HOLKCConfSupportUart2(), 0);
    EXPECT_EQ(HOLKCConfIsFlexcradle(), 1);
}

TEST_F(CachedConfTest, AnswersAreFixedByTheFirstCall)
{
    WriteConf("supportraid=yes\nsupportuart2=yes\nflexcradle=\"yes\"\n");
    EXPECT_EQ(HOLKCConfSupportRaid(), 1);
    EXPECT_EQ(HOLKCConfSupportUart2(), 1);
    EXPECT_EQ(HOLKCConfIsFlexcradle(), 1);

    WriteConf("supportraid=no\nsupportuart2=no\nflexcradle=no\n");
    EXPECT_EQ(HOLKCConfSupportRaid(), 1);
    EXPECT_EQ(HOLKCConfSupportUart2(), 1);
    EXPECT_EQ(HOLKCConfIsFlexcradle(), 1);
    unlink(HOLKC_CONF_SYSINFO_PATH);
    EXPECT_EQ(HOLKCConfSupportRaid(), 1);
    // Reading afresh still works beside the caches.
    EXPECT_EQ(HOLKCConfKeyIsYes("supportraid"), 0);
}

TEST_F(CachedConfTest, AFailedReadIsCachedAsNo)
{
    // supportraid is too long for its 5-byte read; uart2's read is 512 bytes.
    WriteConf("supportraid=yes!!\nsupportuart2=\" yes\"\nflexcradle=yesno\n");
    EXPECT_EQ(HOLKCConfSupportRaid(), 0);
    EXPECT_EQ(HOLKCConfSupportUart2(), 0);
    EXPECT_EQ(HOLKCConfIsFlexcradle(), 0);
    WriteConf("supportraid=yes\nsupportuart2=yes\nflexcradle=yes\n");
    EXPECT_EQ(HOLKCConfSupportRaid(), 0);
    EXPECT_EQ(HOLKCConfSupportUart2(), 0);
    EXPECT_EQ(HOLKCConfIsFlexcradle(), 0);
}

TEST_F(CachedConfTest, MissingFileGivesNoForEveryFlag)
{
    EXPECT_EQ(HOLKCConfSupportRaid(), 0);
    EXPECT_EQ(HOLKCConfSupportUart2(), 0);
    EXPECT_EQ(HOLKCConfIsFlexcradle(), 0);
    // For the dual-head flag the "no" is written down for later runs.
    EXPECT_EQ(HOLKCConfSupportDualHead(), 0);
    EXPECT_TRUE(Exists(HOLKC_CONF_NOT_DUALHEAD_MARKER));
    EXPECT_FALSE(Exists(HOLKC_CONF_DUALHEAD_MARKER));
}

TEST_F(CachedConfTest, DualHeadFromTheFileLeavesAMarkerAndIsCached)
{
    WriteConf("support_dual_head=YES\n");
    EXPECT_EQ(HOLKCConfSupportDualHead(), 1);
    EXPECT_TRUE(Exists(HOLKC_CONF_DUALHEAD_MARKER));
    EXPECT_FALSE(Exists(HOLKC_CONF_NOT_DUALHEAD_MARKER));
    EXPECT_FALSE(hrxtest::Logged("conf_support_dual_head.cpp", "Failed to touch '/tmp/.dualhead'"));
    struct stat st;
    ASSERT_EQ(stat(HOLKC_CONF_DUALHEAD_MARKER, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);

    WriteConf("support_dual_head=no\n");
    unlink(HOLKC_CONF_DUALHEAD_MARKER);
    EXPECT_EQ(HOLKCConfSupportDualHead(), 1);
}

TEST_F(CachedConfTest, DualHeadNoFromTheFileLeavesTheOtherMarker)
{
    WriteConf("support_dual_head=nope\n");
    EXPECT_EQ(HOLKCConfSupportDualHead(), 0);
    EXPECT_TRUE(Exists(HOLKC_CONF_NOT_DUALHEAD_MARKER));
    EXPECT_FALSE(Exists(HOLKC_CONF_DUALHEAD_MARKER));
}

// What a later run sees after a first one left "/tmp/.dualhead" behind.
TEST_F(CachedConfTest, DualHeadMarkerOutweighsTheFile)
{
    Touch(HOLKC_CONF_DUALHEAD_MARKER);
    WriteConf("support_dual_head=no\n");
    EXPECT_EQ(HOLKCConfSupportDualHead(), 1);
    EXPECT_FALSE(Exists(HOLKC_CONF_NOT_DUALHEAD_MARKER));
}

TEST_F(CachedConfTest, NotDualHeadMarkerOutweighsTheFile)
{
    Touch(HOLKC_CONF_NOT_DUALHEAD_MARKER);
    WriteConf("support_dual_head=yes\n");
    EXPECT_EQ(HOLKCConfSupportDualHead(), 0);
    EXPECT_FALSE(Exists(HOLKC_CONF_DUALHEAD_MARKER));
}

TEST_F(CachedConfTest, BothMarkersMeanDualHead)
{
    Touch(HOLKC_CONF_DUALHEAD_MARKER);
    Touch(HOLKC_CONF_NOT_DUALHEAD_MARKER);
    EXPECT_EQ(HOLKCConfSupportDualHead(), 1);
}

TEST_F(CachedConfTest, PlantedMarkersDecideNothing)
{
    // Whatever a local user puts at either marker's name: the answer comes
    // from the file, nothing is followed, and root's own marker replaces it.
    const std::string victim = "/tmp/victim";
    struct Plant {
        const char *what;
        std::function<void(const char *)> make;
    } plants[] = {
        {"link", [&](const char *at) { ASSERT_EQ(symlink(victim.c_str(), at), 0); }},
        {"hard link", [&](const char *at) { ASSERT_EQ(link(victim.c_str(), at), 0); }},
        {"FIFO", [](const char *at) { ASSERT_EQ(mkfifo(at, 0666), 0); }},
        {"directory", [](const char *at) { ASSERT_EQ(mkdir(at, 0777), 0); }},
        {"a user's file",
         [](const char *at) {
             Touch(at);
             ASSERT_EQ(chown(at, 1000, 1000), 0);
         }},
    };
    for (const bool dualHead : {false, true}) {
        for (const Plant &p : plants) {
            SCOPED_TRACE(std::string(p.what) + (dualHead ? " on a dual head" : ""));
            hrxtest::WriteFile(victim, "keep\n");
            // The marker that would give the wrong answer.
            const char *planted =
                dualHead ? HOLKC_CONF_NOT_DUALHEAD_MARKER : HOLKC_CONF_DUALHEAD_MARKER;
            const char *real =
                dualHead ? HOLKC_CONF_DUALHEAD_MARKER : HOLKC_CONF_NOT_DUALHEAD_MARKER;
            p.make(planted);
            WriteConf(dualHead ? "support_dual_head=yes\n" : "support_dual_head=no\n");
            // The answer is kept per process: each case asks in a child.
            const int status = testutil::RunInChild([] { return HOLKCConfSupportDualHead(); });
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), dualHead ? 1 : 0);
            EXPECT_EQ(hrxtest::ReadFile(victim), "keep\n");
            struct stat st;
            ASSERT_EQ(lstat(real, &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_uid, 0u);
            hrxtest::RemoveAll(planted);
            hrxtest::RemoveAll(real);
        }
    }
    // A planted marker of the right name is replaced by root's own too.
    ASSERT_EQ(symlink(victim.c_str(), HOLKC_CONF_DUALHEAD_MARKER), 0);
    WriteConf("support_dual_head=yes\n");
    EXPECT_EQ(HOLKCConfSupportDualHead(), 1);
    EXPECT_FALSE(hrxtest::Logged("conf_support_dual_head.cpp", "Failed to touch '/tmp/.dualhead'"));
    struct stat st;
    ASSERT_EQ(lstat(HOLKC_CONF_DUALHEAD_MARKER, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(hrxtest::ReadFile(victim), "keep\n");
}

// A local user's own file at the marker's name, when the key calls for the
// marker, is another user's entry at a fixed name in /tmp: moved aside whole
// and logged, never unlinked, and root's own marker made in its place.
TEST_F(CachedConfTest, AUsersFileAtTheMarkerIsMovedAsideAndLogged)
{
    hrxtest::WriteFile(HOLKC_CONF_DUALHEAD_MARKER, "the user's own\n", 0644);
    ASSERT_EQ(chown(HOLKC_CONF_DUALHEAD_MARKER, 1000, 1000), 0);
    WriteConf("support_dual_head=yes\n");
    EXPECT_EQ(HOLKCConfSupportDualHead(), 1);
    struct stat st;
    ASSERT_EQ(lstat(HOLKC_CONF_DUALHEAD_MARKER, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    std::string aside;
    if (DIR *d = opendir("/tmp")) {
        while (const struct dirent *e = readdir(d)) {
            if (std::string(e->d_name).starts_with(".dualhead.aside.")) {
                aside = std::string("/tmp/") + e->d_name;
            }
        }
        closedir(d);
    }
    ASSERT_FALSE(aside.empty()) << "the user's file was not moved aside";
    const std::string moved = aside + "/.dualhead";
    ASSERT_EQ(lstat(moved.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1000u);
    EXPECT_EQ(hrxtest::ReadFile(moved), "the user's own\n");
    EXPECT_TRUE(hrxtest::Logged("trust_policy.cpp", "[/tmp/.dualhead] is not root's own: moved "
                                                    "aside into [" +
                                                        aside + "]"));
    hrxtest::RemoveAll(aside);
}
