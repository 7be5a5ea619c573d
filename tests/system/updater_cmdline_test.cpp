// The updater's command line: the usage text, the option errors and the
// choice between the side modes and the update.
#include <gtest/gtest.h>

#include "updater_box.h"

using updtest::Has;
using updtest::kPatchDir;
using updtest::UpdaterBox;

namespace {

// The usage lines the updater must print after its first line, compared word for word, so any
// change to the help text must be made here too.
const std::vector<std::string> kUsage = {
    "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]",
    " -g: for group update",
    " -v: specify an avaible volume for upgrade task.",
    " -x: decompress hda1.tgz to VornUpgrade.tar, default to mv hda1.tgz to VornUpgrade.tar.gz",
    " -d: specify an update directory and check the version of the system on the disk.",
    " -a: check the recover patch is available or not.",
    " -k: execute pre/post hook",
};

// Splits on '\n' with no empty element for a final newline: "a\nb\n" gives {"a", "b"} (start 0
// takes "a" and moves to 2, then takes "b" and moves to 4, the size, and stops), "a\n\nb" keeps
// the empty middle line, and empty text gives no lines.
std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            nl = text.size();
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

// The strings file of the soft pre-check for a language.
void WriteStrings(UpdaterBox &u, const std::string &lang)
{
    // The %s of not_enough_version is filled with the release the system needs first, as the later
    // "Update HRX 5.2-5565 first." check shows.
    u.box.Write(std::string(kPatchDir) + "/texts/" + lang + "/strings",
                "not_enough_version=\"Update %s first.\"\n"
                "incompatible_desc=\"Incompatible:\"\n"
                "never_support_desc=\"Never supported:\"\n"
                "full_volume_desc=\"The volume is full.\"\n"
                "confirm_continue=\"Continue?\"\n");
}

} // namespace

TEST(UpdaterCommandLine, HelpPrintsTheUsageAndEndsBeforeLaterOptions)
{
    // The second set puts -h between -x and -q; -q alone is an invalid option, so exit 0 here
    // shows that options after -h are never parsed.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-h"}, std::vector<std::string>{"-x", "-h", "-q"}}) {
        UpdaterBox u;
        ASSERT_NO_FATAL_FAILURE(u.Build());
        hrxtest::RunResult r = u.Run(args);
        EXPECT_EQ(r.status, 0) << updtest::Dump(r);
        std::vector<std::string> lines = Lines(r.out);
        // One leading line of any non-empty text, then exactly the usage lines.
        ASSERT_EQ(lines.size(), 1 + kUsage.size()) << r.out;
        EXPECT_FALSE(lines[0].empty());
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), kUsage);
        // The start is logged all the same; nothing else happens.
        EXPECT_TRUE(Has(r, "Start of the updater...")) << updtest::Dump(r);
        EXPECT_EQ(u.UpdateLog(), std::vector<std::string>{"Start of the update..."});
        EXPECT_EQ(u.Progress(), "");
        EXPECT_TRUE(u.Sys405Calls().empty());
    }
}

TEST(UpdaterCommandLine, InvalidOptionsEndTheRunWithProgressA21)
{
    // 31 characters is accepted, as the hook test's "-v" case shows; vol32 is one byte longer and
    // probes the limit.
    const std::string vol31(31, 'v');
    const std::string vol32 = "/volume1/" + std::string(23, 'x');
    ASSERT_EQ(vol32.size(), 32u);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-v"}, "updater: invalid option [?]"}, // argument missing
        {{"-q"}, "updater: invalid option [?]"},
        {{"-f", "x"}, "updater: invalid option [f]"},
        {{"-b", "x"}, "updater: invalid option [b]"},
        {{"-k", "middle"}, "updater: invalid option for -k [pre/post]"},
        {{"-k", "pre", "-k", "Post"}, "updater: invalid option for -k [pre/post]"},
        // Values that do not fit their buffers would be cut to name another
        // volume or directory.
        {{"-v", vol32}, "updater: invalid option [v]"},
        {{"-r", vol32}, "updater: invalid option [r]"},
        {{"-d", vol32}, "updater: invalid option [d]"},
        {{"-a", vol32}, "updater: invalid option [a]"},
        {{"-l", "language"}, "updater: invalid option [l]"},
        // The language becomes a component of the strings file's path.
        {{"-l", "../x"}, "updater: invalid option [l]"},
        {{"-l", ".."}, "updater: invalid option [l]"},
        // An error after valid options still ends the run.
        {{"-g", "-v", "/volume1", "-f", "x"}, "updater: invalid option [f]"},
    };
    for (const auto &c : cases) {
        // The index comes from the pointer difference, so the third entry is traced as "case 2".
        SCOPED_TRACE(testing::Message() << "case " << (&c - &*std::begin(cases)));
        UpdaterBox u;
        ASSERT_NO_FATAL_FAILURE(u.Build());
        // Labels each failure with the first two arguments; a lone "-v" gives "-v " with a
        // trailing space.
        std::string what = c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
        hrxtest::RunResult r = u.Run(c.args);
        // Every invalid option ends with 255 and progress "A:-21", whether it comes first or after
        // valid options.
        EXPECT_EQ(r.status, 255) << what << updtest::Dump(r);
        EXPECT_EQ(u.Progress(), "A:-21") << what;
        EXPECT_TRUE(Has(r, c.message)) << what << updtest::Dump(r);
        // Nothing of the update ran.
        EXPECT_FALSE(Has(r, "==== Start flash update ====")) << what;
        EXPECT_TRUE(u.Sys405Calls().empty()) << what;
    }
}

TEST(UpdaterCommandLine, DiskCheckOnAnInstalledSystemIsRefused)
{
    UpdaterBox u;
    ASSERT_NO_FATAL_FAILURE(u.Build());
    // Without NetInstall the system counts as installed, so -d is refused with 255 before any disk
    // is looked at, and no progress line is written.
    hrxtest::RunResult r = u.Run({"-d", kPatchDir});
    EXPECT_EQ(r.status, 255) << updtest::Dump(r);
    EXPECT_TRUE(Has(r, "Bad parameters: is network install: 0")) << updtest::Dump(r);
    EXPECT_EQ(u.Progress(), "");
    EXPECT_TRUE(u.Sys405Calls().empty());
}

TEST(UpdaterCommandLine, RecoverCheckComesBeforeTheSoftCheckAndNeverUpdates)
{
    UpdaterBox u;
    ASSERT_NO_FATAL_FAILURE(u.Build());
    WriteStrings(u, "enu");
    // With -p and -a given together, the recover check runs and fails first, so the soft check
    // never writes /tmp/customized_reason; "/" with "/.vorn/patch" appended gives the doubled
    // slash in the expected message.
    hrxtest::RunResult r = u.Run({"-p", "-a", "/"});
    EXPECT_EQ(r.status, 255) << updtest::Dump(r);
    EXPECT_TRUE(Has(r, "fail to verify recover patch at //.vorn/patch")) << updtest::Dump(r);
    EXPECT_FALSE(u.Exists("/tmp/customized_reason"));
    EXPECT_EQ(u.Progress(), "");
    EXPECT_TRUE(u.Sys405Calls().empty());
}

TEST(UpdaterCommandLine, SoftCheckWritesItsResultAndWinsOverTheHooks)
{
    UpdaterBox u;
    ASSERT_NO_FATAL_FAILURE(u.Build());
    WriteStrings(u, "enu");
    // An empty -l keeps "enu".
    hrxtest::RunResult r = u.Run({"-l", "", "-p", "-k", "pre"});
    EXPECT_EQ(r.status, 0) << updtest::Dump(r);
    std::string result = u.box.Read("/tmp/customized_reason");
    EXPECT_NE(result.find("can_continue=yes"), std::string::npos) << result;
    EXPECT_EQ(u.Progress(), "");

    // A system too old to update: the check says no and ends with 62.
    u.system.version.Set("buildnumber", "5000");
    ASSERT_NO_FATAL_FAILURE(u.Build());
    r = u.Run({"-p"});
    EXPECT_EQ(r.status, 62) << updtest::Dump(r);
    result = u.box.Read("/tmp/customized_reason");
    EXPECT_NE(result.find("can_continue=no"), std::string::npos) << result;
    EXPECT_NE(result.find("Update HRX 5.2-5565 first."), std::string::npos) << result;

    // The language picks the strings file: none for "ger".
    r = u.Run({"-l", "ger", "-p"});
    EXPECT_EQ(r.status, 62) << updtest::Dump(r);
    EXPECT_FALSE(u.Exists("/tmp/customized_reason"));
    EXPECT_EQ(u.Progress(), "");
}

TEST(UpdaterCommandLine, HooksRunOnAnInstalledSystem)
{
    UpdaterBox u;
    ASSERT_NO_FATAL_FAILURE(u.Build());
    // One box serves all four runs; the last shows that a 31-character volume is accepted
    // alongside -k post.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-k", "pre"}, std::vector<std::string>{"-k", "post"},
          std::vector<std::string>{"-k", "pre", "-k", "post"},
          std::vector<std::string>{"-v", std::string(31, 'v'), "-k", "post"}}) {
        hrxtest::RunResult r = u.Run(args);
        // args[1] names the case in a failure message.
        EXPECT_EQ(r.status, 0) << args[1] << updtest::Dump(r);
        EXPECT_EQ(u.Progress(), "");
        EXPECT_TRUE(u.Sys405Calls().empty());
    }
}

TEST(UpdaterCommandLine, NetworkInstallIgnoresSoftCheckAndHooks)
{
    // -g: a group update, which has no analysis (no disk to compare with).
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-g", "-p"}, std::vector<std::string>{"-g", "-k", "pre"}}) {
        UpdaterBox u;
        u.NetInstall();
        ASSERT_NO_FATAL_FAILURE(u.Build());
        // The noflashupdate marker makes the run skip the flash step, which the "Skip flash
        // update" line confirms.
        u.box.Write(std::string(kPatchDir) + "/noflashupdate", "");
        WriteStrings(u, "enu");
        hrxtest::RunResult r = u.Run(args);
        EXPECT_EQ(r.status, 0) << args[1] << updtest::Dump(r);
        EXPECT_TRUE(Has(r, "==== Skip flash update ====")) << args[1] << updtest::Dump(r);
        EXPECT_FALSE(u.Exists("/tmp/customized_reason"));
        EXPECT_NE(u.Progress(), "");
    }
}

TEST(UpdaterCommandLine, NetworkInstallRunsTheInstallersHook)
{
    UpdaterBox u;
    u.NetInstall();
    ASSERT_NO_FATAL_FAILURE(u.Build());
    u.box.Write(std::string(kPatchDir) + "/noflashupdate", "");
    // The hook's output file proves that the script actually ran, not only that the updater logged
    // it.
    u.Script("/usr/vorn/etc/rc.d/J30DisableNCQ.sh", "echo ran >/tmp/ncq\n");
    hrxtest::RunResult r = u.Run({"-g"});
    EXPECT_EQ(u.box.Read("/tmp/ncq"), "ran\n");
    EXPECT_TRUE(Has(r, "Disable NCQ done")) << updtest::Dump(r);

    // A failing hook is ignored.
    u.Script("/usr/vorn/etc/rc.d/J30DisableNCQ.sh", "exit 1\n");
    r = u.Run({"-g"});
    EXPECT_FALSE(Has(r, "Disable NCQ done")) << updtest::Dump(r);
    EXPECT_TRUE(Has(r, "Congratulations!! The update has been completed!!")) << updtest::Dump(r);
}

TEST(UpdaterCommandLine, ProgramPathTooLongForTheSoftCheckIsInvalid)
{
    // -p keeps argv[0] (1023 bytes at most) to find the strings file beside
    // the program; cut, it would name another directory.
    std::string dir = "/volume1";
    // Each step adds 201 characters to the 8 of "/volume1": 1013 is still below 1020, so the loop
    // stops at 1214, and with "/updater" the path is 1222 bytes, past the 1023 that -p keeps.
    while (dir.size() < 1020) {
        dir += "/" + std::string(200, 'd');
    }
    UpdaterBox u;
    ASSERT_NO_FATAL_FAILURE(u.Build(dir));
    hrxtest::RunResult r = u.Run({"-p"}, dir + "/updater");
    EXPECT_EQ(r.status, 255) << updtest::Dump(r);
    EXPECT_TRUE(Has(r, "updater: invalid option [p]")) << updtest::Dump(r);
    // Refused like any other invalid option, with the same progress as the option errors.
    EXPECT_EQ(u.Progress(), "A:-21");
}
