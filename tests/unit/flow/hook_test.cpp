/*
 * Checks the hook runner. Each hook function runs in a child process, and the child's exit status
 * becomes the hook's result. A table row runs or is skipped by comparing its version with the
 * build number. Pre-hook tables stop at the first failing hard row, while post-hook tables run
 * every row and only log failures. The run-all entry reads the build number from the VERSION file.
 * Since a child's memory changes never reach the test, hooks append a character to a marks file,
 * and the tests read that file and the hook source's log lines to see which rows ran and in what
 * order.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "flow/updater_hook.h"
#include "unit/updater/updt_fixture.h"

using namespace updt_test;

namespace {

constexpr char kSrc[] = "updater_hook.cpp";
constexpr char kMarks[] = "/tmp/hook.marks";

// Hooks run in a child: they leave their traces in a file.
int Mark(char c)
{
    // O_APPEND keeps each child's mark after the earlier ones, so the file records run order
    // across separate processes; 99 tells an open or write failure apart from the hooks' own
    // results.
    int fd = open(kMarks, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0)
        return 99;
    bool ok = write(fd, &c, 1) == 1;
    close(fd);
    return ok ? 0 : 99;
}

std::string Marks()
{
    return hrxtest::ReadFile(kMarks);
}

int HookA()
{
    return Mark('a');
}
int HookB()
{
    return Mark('b');
}
int HookC()
{
    return Mark('c');
}
int Fails3()
{
    Mark('3');
    return 3;
}
int Fails9()
{
    Mark('9');
    return 9;
}
int Returns256()
{
    return 256;
}
int Returns512Plus7()
{
    return 512 + 7;
}
int ReturnsMinus1()
{
    return -1;
}
int KilledByKill()
{
    raise(SIGKILL);
    return 0;
}
int KilledByTerm()
{
    raise(SIGTERM);
    return 0;
}

// Set only inside the child, so the parent still seeing 0 shows the hook did not share the test's
// memory.
int gTouched = 0;
int TouchesMemory()
{
    gTouched = 1;
    return 0;
}

// 0 when standard input, output and error are all "/dev/null".
int ChecksStdio()
{
    // Returns 2 when /dev/null itself cannot be checked and 1 when any of descriptors 0 to 2 is
    // not that same character device.
    struct stat null;
    if (stat("/dev/null", &null) != 0)
        return 2;
    for (int fd = 0; fd <= 2; ++fd) {
        struct stat st;
        if (fstat(fd, &st) != 0 || st.st_rdev != null.st_rdev || !S_ISCHR(st.st_mode))
            return 1;
    }
    return 0;
}

} // namespace

TEST(UPDTHookRun, ResultIsTheChildsExitStatus)
{
    struct Case {
        int (*fn)();
        int result;
    };
    const Case cases[] = {
        {HookA, 0},
        {Fails3, 3},
        {ReturnsMinus1, 255},
        {Returns512Plus7, 7},
        // Only the low byte of a result survives as exit status; a failure
        // whose low byte is 0 must still fail.
        {Returns256, 1},
        // A hook killed by a signal fails as a shell reports it.
        {KilledByKill, 128 + SIGKILL},
        {KilledByTerm, 128 + SIGTERM},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - &*std::begin(cases)));
        EXPECT_EQ(UPDTHookRun(c.fn), c.result);
    }
    // Only HookA and Fails3 write marks, so "a3" shows they ran once each, in table order.
    EXPECT_EQ(Marks(), "a3");
}

TEST(UPDTHookRun, ChildHasNullStdioAndItsOwnMemory)
{
    EXPECT_EQ(UPDTHookRun(ChecksStdio), 0);
    EXPECT_EQ(UPDTHookRun(TouchesMemory), 0);
    EXPECT_EQ(gTouched, 0);
    // A null function yields -1 without starting a hook.
    EXPECT_EQ(UPDTHookRun(nullptr), -1);
}

TEST(UPDTHookExec, VersionDecidesWhetherTheRowRuns)
{
    struct Case {
        int version;
        int build;
        bool runs;
        bool logsVersion; // "execute hook action for version"
    };
    // Read with the row's version and the build as unsigned: version 0 always runs, otherwise the
    // row runs when build <= version, so -1 as a version is the largest value, and -2 stays below
    // a build of -1.
    const Case cases[] = {
        {0, 7001, true, false},
        {0, -1, true, false},
        {7000, 7000, true, true},
        {7000, 6999, true, true},
        {7000, 0, true, true},
        {7000, 7001, false, false},
        // A negative build number is a very large unsigned one.
        {7000, -1, false, false},
        {-1, -1, true, true},
        {-2, -1, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - &*std::begin(cases)));
        // Each case starts with no marks, so Marks() holds only this case's run.
        unlink(kMarks);
        // Only the log lines added by this case are compared, not those of earlier cases.
        const size_t before = LinesOf(kSrc).size();
        const UPDTHookEntry row = {c.version, HookA, 2};
        EXPECT_EQ(UPDTHookExec(&row, c.build), 0);
        EXPECT_EQ(Marks(), c.runs ? "a" : "") << c.version << " on build " << c.build;
        const auto lines = LinesOf(kSrc);
        const std::vector<std::string> added(lines.begin() + static_cast<long>(before),
                                             lines.end());
        std::vector<std::string> expected;
        if (c.logsVersion)
            expected.push_back("execute hook action for version: " + std::to_string(c.version));
        EXPECT_EQ(added, expected) << c.version << " on build " << c.build;
    }
}

TEST(UPDTHookExec, FailureLogsTheVersionAndReturnsTheResult)
{
    const UPDTHookEntry row = {7000, Fails9, 1};
    EXPECT_EQ(UPDTHookExec(&row, 6000), 9);
    EXPECT_TRUE(hrxtest::Logged(kSrc, "failed to execute action: 7000")) << Dump(LinesOf(kSrc));
    // The failure log names the row's version, not the hook's result.
    EXPECT_FALSE(hrxtest::Logged(kSrc, "failed to execute action: 9"));

    EXPECT_EQ(UPDTHookExec(nullptr, 0), -1);
    EXPECT_TRUE(hrxtest::Logged(kSrc, "bad parameter"));
}

TEST(UPDTHookRunTable, HardPreHookFailureStopsTheRun)
{
    const UPDTHookEntry table[] = {
        {0, HookA, 2}, {0, Fails3, 1}, // soft: passed over
        {0, HookB, 2}, {0, Fails9, 2}, // hard: stops
        {0, HookC, 2}, {0, nullptr, 0},
    };
    // Type 1 rows fail softly and the run goes on; the type 2 Fails9 row stops it with its own
    // result, 9.
    EXPECT_EQ(UPDTHookRunTable(table, 1, 7300), 9);
    // No 'c' mark: HookC after the hard failure never ran.
    EXPECT_EQ(Marks(), "a3b9");
    const auto lines = LinesOf(kSrc);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "failed to execute action: 0",
                         "failed to execute action: 0",
                         "upgrade flow is interruptted by hard type pre-hook, err=9",
                     }))
        << Dump(lines);
}

TEST(UPDTHookRunTable, HardPreHookKilledBySignalFails)
{
    const UPDTHookEntry table[] = {{0, KilledByKill, 2}, {0, HookA, 2}, {0, nullptr, 0}};
    EXPECT_EQ(UPDTHookRunTable(table, 1, 7300), 128 + SIGKILL);
    EXPECT_EQ(Marks(), "");
}

TEST(UPDTHookRunTable, SoftFailuresAndSkippedRowsGiveZero)
{
    const UPDTHookEntry table[] = {
        {0, Fails3, 1},
        {7000, Fails9, 2}, // hard, but not for build 7300
        {0, HookA, 2},
        {0, nullptr, 0},
    };
    // The hard row for version 7000 is skipped at build 7300, so no '9' mark appears and the
    // result is 0.
    EXPECT_EQ(UPDTHookRunTable(table, 1, 7300), 0);
    EXPECT_EQ(Marks(), "3a");
}

TEST(UPDTHookRunTable, PostHooksAllRunAndFailuresAreLogged)
{
    const UPDTHookEntry table[] = {
        {7400, Fails3, 2}, // the type does not matter after an update
        {0, HookA, 1},     {0, Fails9, 2}, {0, HookB, 2}, {0, nullptr, 0},
    };
    // In a post run (0), every row runs whatever its type, and each failure is logged but never
    // returned.
    EXPECT_EQ(UPDTHookRunTable(table, 0, 7300), 0);
    EXPECT_EQ(Marks(), "3a9b");
    const auto lines = LinesOf(kSrc);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "execute hook action for version: 7400",
                         "failed to execute action: 7400",
                         "post-hook of version 7400 failed, err=3",
                         "failed to execute action: 0",
                         "post-hook of version 0 failed, err=9",
                     }))
        << Dump(lines);
}

TEST(UPDTHookRunAll, TablesOfThisBuild)
{
    // Only the buildnumber key is read; 7300 passes the built-in tables' rows without any log
    // line.
    Put("/etc.defaults/VERSION", "buildnumber=\"7300\"\n");
    EXPECT_EQ(UPDTHookRunAll(1), 0);
    EXPECT_EQ(UPDTHookRunAll(0), 0);
    EXPECT_EQ(UPDTHookRunAll(2), 0);
    EXPECT_TRUE(LinesOf(kSrc).empty()) << Dump(LinesOf(kSrc));

    // The one pre-hook is a hard no-op for every build.
    ASSERT_NE(gPreHookTable[0].function, nullptr);
    EXPECT_EQ(gPreHookTable[0].version, 0);
    EXPECT_EQ(gPreHookTable[0].type, 2);
    EXPECT_EQ(gPreHookTable[1].function, nullptr);
    EXPECT_EQ(gPostHookTable[0].function, nullptr);
}

TEST(UPDTHookRunAll, BuildNumberThatCannotBeRead)
{
    // A missing key is no error; a missing file is.
    Put("/etc.defaults/VERSION", "majorversion=\"6\"\n");
    // Without the key the run still succeeds and logs nothing.
    EXPECT_EQ(UPDTHookRunAll(1), 0);
    EXPECT_TRUE(LinesOf(kSrc).empty()) << Dump(LinesOf(kSrc));

    unlink("/etc.defaults/VERSION");
    // A missing file is logged, but the run's result stays 0.
    EXPECT_EQ(UPDTHookRunAll(1), 0);
    EXPECT_TRUE(hrxtest::Logged(kSrc, "Failed to get buildnum from /etc.defaults/VERSION"))
        << Dump(LinesOf(kSrc));
}
