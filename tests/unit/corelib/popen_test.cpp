#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_helpers.h"
#include "hrxtest/support.h"
#include "fault_inject.h"
#include "holkc/err.h"
#include "holkc/popen.h"
#include "holkc/proc.h"

using testutil::MakeTempDir;
using testutil::ReadFile;
using testutil::RunInChild;

namespace {

std::string ReadAll(FILE *fp)
{
    std::string text;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0) {
        text.append(buf, n);
    }
    return text;
}

// Prints on both output streams and tells which of its standard descriptors
// are "/dev/null".
constexpr const char *kBothStreams =
    "r=; for f in 0 1 2; do [ /proc/$$/fd/$f -ef /dev/null ] && r=$r$f; done;"
    "echo \"out null=$r\"; echo err >&2";

// Waits until every child of this process has ended: each one listed is a
// zombie, or reaped already (by the kernel, under an ignored SIGCHLD). The
// bound only ends a hung test.
bool ChildrenEnded()
{
    const std::string list = "/proc/self/task/" + std::to_string(getpid()) + "/children";
    for (int i = 0; i < 60000; ++i) {
        bool running = false;
        std::istringstream pids(hrxtest::ReadFile(list));
        for (std::string pid; pids >> pid && !running;) {
            const std::string stat = hrxtest::ReadFile("/proc/" + pid + "/stat");
            const size_t end = stat.rfind(") ");
            running = end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
        }
        if (!running)
            return true;
        usleep(1000);
    }
    return false;
}

} // namespace

TEST(ProcPopen, PlacesTheDescriptorsOfEveryReadMode)
{
    struct Case {
        const char *mode;
        const char *output;
    } cases[] = {
        {"r", "out null=02\n"}, {"rB", "out null=0\nerr\n"},  {"Br", "out null=0\nerr\n"},
        {"rE", "err\n"},        {"rEB", "out null=0\nerr\n"}, // the later letter wins
        {"rBE", "err\n"},       {"rr", "out null=02\n"},      {"re", "out null=02\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        FILE *fp = HOLKCProcPopen("/bin/sh", c.mode, "-c", kBothStreams, nullptr);
        ASSERT_NE(fp, nullptr);
        EXPECT_EQ(ReadAll(fp), c.output);
        EXPECT_EQ(HOLKCProcPclose(fp), 0);
    }
    // In "E" mode the standard output went to "/dev/null": check it from the
    // error stream.
    FILE *fp = HOLKCProcPopen(
        "/bin/sh", "rE", "-c",
        "[ /proc/$$/fd/1 -ef /dev/null ] && [ /proc/$$/fd/0 -ef /dev/null ] && echo yes >&2",
        nullptr);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(ReadAll(fp), "yes\n");
    EXPECT_EQ(HOLKCProcPclose(fp), 0);
}

TEST(ProcPopen, WriteModeFeedsStandardInput)
{
    std::string dir = MakeTempDir();
    std::string out = dir + "/in";
    for (const char *mode : {"w", "wB", "wE"}) {
        SCOPED_TRACE(mode);
        const char *argv[] = {
            "sh",
            "-c",
            "r=; for f in 0 1 2; do [ /proc/$$/fd/$f -ef /dev/null ] && r=$r$f; done;"
            "cat > \"$1\"; echo \"null=$r\" >> \"$1\"; echo lost; echo lost >&2",
            "sh",
            out.c_str(),
            nullptr};
        FILE *fp = HOLKCProcPopenArgv("/bin/sh", mode, argv);
        ASSERT_NE(fp, nullptr);
        EXPECT_GE(fputs("hello\nworld\n", fp), 0);
        EXPECT_EQ(HOLKCProcPclose(fp), 0);
        EXPECT_EQ(ReadFile(out), "hello\nworld\nnull=12\n");
    }
}

TEST(ProcPopen, RejectsBadArgumentsAndModes)
{
    const char *argv[] = {"/bin/true", nullptr};
    for (const char *mode : {"", "rw", "wr", "x", "rq", "B", "e", "R"}) {
        SCOPED_TRACE(mode);
        HOLKCErrSet(0, nullptr, 0);
        EXPECT_EQ(HOLKCProcPopenArgv("/bin/true", mode, argv), nullptr);
        EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG);
    }
    HOLKCErrSet(0, nullptr, 0);
    EXPECT_EQ(HOLKCProcPopenArgv(nullptr, "r", argv), nullptr);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG);
    HOLKCErrSet(0, nullptr, 0);
    EXPECT_EQ(HOLKCProcPopenArgv("/bin/true", nullptr, argv), nullptr);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG);
    HOLKCErrSet(0, nullptr, 0);
    EXPECT_EQ(HOLKCProcPopenArgv("/bin/true", "r", nullptr), nullptr);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG);
    HOLKCErrSet(0, nullptr, 0);
    EXPECT_EQ(HOLKCProcPopen(nullptr, "r", nullptr), nullptr);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG);

    HOLKCErrSet(0, nullptr, 0);
    EXPECT_EQ(HOLKCProcPclose(nullptr), -1);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG);
    // A stream that is not one of ours is left open.
    FILE *other = fopen("/dev/null", "r");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(HOLKCProcPclose(other), -1);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_PCLOSE);
    EXPECT_NE(fcntl(fileno(other), F_GETFD), -1);
    fclose(other);
}

TEST(ProcPopen, CloseOnExecOfTheCallersEnd)
{
    FILE *plain = HOLKCProcPopen("/bin/cat", "w", nullptr);
    FILE *kept = HOLKCProcPopen("/bin/cat", "we", nullptr);
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(fcntl(fileno(plain), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(fcntl(fileno(kept), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(HOLKCProcPclose(kept), 0);
    EXPECT_EQ(HOLKCProcPclose(plain), 0);
}

TEST(ProcPclose, ReturnsTheRawWaitStatus)
{
    FILE *fp = HOLKCProcPopen("/bin/sh", "r", "-c", "echo x; exit 2", nullptr);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(ReadAll(fp), "x\n");
    int status = HOLKCProcPclose(fp);
    EXPECT_EQ(status, 512);
    EXPECT_TRUE(WIFEXITED(status));

    fp = HOLKCProcPopen("/bin/sh", "r", "-c", "kill -TERM $$", nullptr);
    ASSERT_NE(fp, nullptr);
    status = HOLKCProcPclose(fp);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);

    // A missing program: end of file at once, exit code 127.
    fp = HOLKCProcPopen("/nonexistent/program", "r", nullptr);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(ReadAll(fp), "");
    status = HOLKCProcPclose(fp);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 127);

    // A child already reaped elsewhere counts as 0.
    fp = HOLKCProcPopen("/bin/sh", "r", "-c", "exit 2", nullptr);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(ReadAll(fp), "");
    int reaped;
    ASSERT_GT(waitpid(-1, &reaped, 0), 0);
    EXPECT_EQ(HOLKCProcPclose(fp), 0);
}

TEST(ProcPclose, RetriesTheWaitWhenInterrupted)
{
    static int alarms;
    alarms = 0;
    struct sigaction sa = {}, old = {};
    sa.sa_handler = [](int) { ++alarms; };
    sigaction(SIGALRM, &sa, &old); // no SA_RESTART
    struct itimerval it = {{0, 20000}, {0, 20000}}, off = {};
    setitimer(ITIMER_REAL, &it, nullptr);
    FILE *fp = HOLKCProcPopen("/bin/sh", "r", "-c", "sleep 0.3; exit 6", nullptr);
    ASSERT_NE(fp, nullptr);
    int status = HOLKCProcPclose(fp);
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_EQ(status, 6 << 8);
    EXPECT_GE(alarms, 2);
}

// A later child must not hold the pipes of earlier ones: the first child
// reads its input to the end and exits as soon as the caller closes it,
// while the second child still runs.
TEST(ProcPopen, TwoPipesOpenAtOnce)
{
    FILE *first = HOLKCProcPopen("/bin/sh", "w", "-c", "cat > /dev/null; exit 7", nullptr);
    ASSERT_NE(first, nullptr);
    // The second child runs until the test ends it: a close of the first that
    // waited for it would hang (the test's time limit ends it then).
    FILE *second = HOLKCProcPopen("/bin/sh", "r", "-c", "echo $$; exec sleep 3600", nullptr);
    ASSERT_NE(second, nullptr);
    char line[32];
    ASSERT_NE(fgets(line, sizeof line, second), nullptr); // the second child is running
    const pid_t secondPid = atoi(line);
    ASSERT_GT(secondPid, 0);
    fputs("data\n", first);

    int status = HOLKCProcPclose(first);
    EXPECT_EQ(status, 7 << 8);
    // Still running: the first close did not wait for it.
    EXPECT_EQ(kill(secondPid, 0), 0);
    kill(secondPid, SIGTERM);
    status = HOLKCProcPclose(second);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

// While SIGCHLD is ignored (or carries SA_NOCLDWAIT) the kernel would reap the
// child before the close waits for it, and every failure would read as 0.
TEST(ProcPclose, SeesTheStatusUnderAnIgnoredSigchld)
{
    int status = RunInChild([] {
        CHILD_CHECK(signal(SIGCHLD, SIG_IGN) != SIG_ERR);
        FILE *a = HOLKCProcPopen("/bin/sh", "r", "-c", "exit 2", nullptr);
        FILE *b = HOLKCProcPopen("/nonexistent/program", "r", nullptr);
        CHILD_CHECK(a != nullptr && b != nullptr);
        CHILD_CHECK(ReadAll(a).empty() && ReadAll(b).empty());
        CHILD_CHECK(ChildrenEnded());
        int sa = HOLKCProcPclose(a);
        CHILD_CHECK(sa == 2 << 8);
        // One child is still open: the action stays waitable until the last.
        struct sigaction now = {};
        sigaction(SIGCHLD, nullptr, &now);
        CHILD_CHECK(now.sa_handler == SIG_DFL);
        int sb = HOLKCProcPclose(b);
        CHILD_CHECK(WIFEXITED(sb) && WEXITSTATUS(sb) == 127);
        sigaction(SIGCHLD, nullptr, &now);
        CHILD_CHECK(now.sa_handler == SIG_IGN);
        return 0;
    });
    EXPECT_EQ(status, 0);

    status = RunInChild([] {
        struct sigaction sa = {};
        sa.sa_handler = SIG_DFL;
        sa.sa_flags = SA_NOCLDWAIT;
        CHILD_CHECK(sigaction(SIGCHLD, &sa, nullptr) == 0);
        FILE *fp = HOLKCProcPopen("/bin/sh", "r", "-c", "exit 3", nullptr);
        CHILD_CHECK(fp != nullptr && ReadAll(fp).empty());
        CHILD_CHECK(ChildrenEnded());
        CHILD_CHECK(HOLKCProcPclose(fp) == 3 << 8);
        struct sigaction now = {};
        sigaction(SIGCHLD, nullptr, &now);
        CHILD_CHECK((now.sa_flags & SA_NOCLDWAIT) != 0);
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(ProcPopen, FailedStreamWaitsForTheChild)
{
    int status = RunInChild([] {
        testutil::ArmFdopenFailure();
        HOLKCErrSet(0, nullptr, 0);
        FILE *fp = HOLKCProcPopen("/bin/cat", "w", nullptr);
        CHILD_CHECK(fp == nullptr);
        CHILD_CHECK(HOLKCErrCodeGet() == HOLKC_ERR_OPEN);
        // No child is left behind, not even a zombie.
        errno = 0;
        CHILD_CHECK(waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD);
        // The list holds nothing for it: a later pipe works normally.
        fp = HOLKCProcPopen("/bin/sh", "r", "-c", "echo ok", nullptr);
        CHILD_CHECK(fp != nullptr && ReadAll(fp) == "ok\n" && HOLKCProcPclose(fp) == 0);
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(ProcPopen, FailedForkLeaksNothing)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0); // the next two numbers the pipe helper would get
    close(fds[0]);
    close(fds[1]);
    testutil::ArmForkFault(testutil::ForkFault::FailNext);
    EXPECT_EQ(HOLKCProcPopen("/bin/true", "r", nullptr), nullptr);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_FORK);
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
    EXPECT_EQ(fcntl(fds[1], F_GETFD), -1);
}

TEST(ProcPopen, ChildOfAForkWithTheLockHeldCanOpenPipes)
{
    HOLKCPopenListLock();
    int status = RunInChild([] {
        alarm(120); // a lock inherited held would spin for ever
        FILE *fp = HOLKCProcPopen("/bin/sh", "r", "-c", "echo ok", nullptr);
        CHILD_CHECK(fp != nullptr && ReadAll(fp) == "ok\n" && HOLKCProcPclose(fp) == 0);
        return 0;
    });
    HOLKCPopenListUnlock();
    EXPECT_EQ(status, 0);
}

TEST(ProcPopen, OwnerCredentialsFollowTheFileGroup)
{
    // A copy of id owned by nobody: group 1 switches the effective ids only,
    // any other group all of them.
    std::string dir = MakeTempDir();
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    std::string prog = dir + "/id";
    ASSERT_EQ(HOLKCProcExecl("/bin/cp", 0, "/usr/bin/id", prog.c_str(), nullptr), 0);
    struct Case {
        gid_t fileGroup;
        const char *expected;
    } cases[] = {
        {65534, "uid=65534(nobody) gid=65534(nogroup) groups=65534(nogroup)\n"},
        {1,
         "uid=0(root) gid=0(root) euid=65534(nobody) egid=65534(nogroup) groups=65534(nogroup)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fileGroup);
        ASSERT_EQ(chown(prog.c_str(), 65534, c.fileGroup), 0);
        ASSERT_EQ(chmod(prog.c_str(), 0755), 0);
        FILE *fp = HOLKCProcPopen(prog.c_str(), "rp", nullptr);
        ASSERT_NE(fp, nullptr);
        EXPECT_EQ(ReadAll(fp), c.expected);
        EXPECT_EQ(HOLKCProcPclose(fp), 0);
    }
    // Without the letter the program runs as the caller.
    FILE *fp = HOLKCProcPopen(prog.c_str(), "r", "-u", nullptr);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(ReadAll(fp), "0\n");
    EXPECT_EQ(HOLKCProcPclose(fp), 0);
    // An owner without a password entry: the program is not run.
    ASSERT_EQ(chown(prog.c_str(), 54321, 0), 0);
    fp = HOLKCProcPopen(prog.c_str(), "rp", nullptr);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(ReadAll(fp), "");
    int status = HOLKCProcPclose(fp);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 127);
}
