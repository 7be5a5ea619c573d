#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <pthread.h>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_helpers.h"
#include "fault_inject.h"
#include "holkc/err.h"
#include "holkc/proc.h"
// The exec helpers' choice of route, to check that each case takes the
// route it means to test.
#include "../../../corelib/proc_internal.h"

using testutil::MakeTempDir;
using testutil::ReadFile;
using testutil::RunInChild;

namespace {

// Polls of 10 ms for a detached process's mark: the count only ends a hung
// test, long enough for a loaded machine under the sanitizers or an emulator.
constexpr int kPolls = 6000;

// A repeating SIGALRM whose handler does not restart system calls, so that
// every blocking call in progress when it fires fails with EINTR.
std::atomic<int> gAlarms{0};
std::atomic<int> gWriteOnAlarm{0};
std::atomic<int> gAlarmPipe{-1};

void OnAlarm(int)
{
    int n = ++gAlarms;
    if (n == gWriteOnAlarm.load() && gAlarmPipe.load() >= 0) {
        static const char byte = 'x';
        if (write(gAlarmPipe.load(), &byte, 1) != 1) {
            // Nothing to do in a handler.
        }
    }
}

class InterruptingTimer {
public:
    explicit InterruptingTimer(int intervalMs)
    {
        gAlarms = 0;
        struct sigaction sa = {};
        sa.sa_handler = OnAlarm;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0; // no SA_RESTART
        sigaction(SIGALRM, &sa, &old_);
        struct itimerval it = {};
        it.it_interval.tv_usec = intervalMs * 1000;
        it.it_value.tv_usec = intervalMs * 1000;
        setitimer(ITIMER_REAL, &it, nullptr);
    }
    ~InterruptingTimer()
    {
        struct itimerval it = {};
        setitimer(ITIMER_REAL, &it, nullptr);
        sigaction(SIGALRM, &old_, nullptr);
    }

private:
    struct sigaction old_ = {};
};

struct sigaction SigchldAction()
{
    struct sigaction sa = {};
    sigaction(SIGCHLD, nullptr, &sa);
    return sa;
}

int OpenFdCount()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) {
        return -1;
    }
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] != '.') {
            ++n;
        }
    }
    closedir(d);
    return n;
}

} // namespace

TEST(ProcExecl, ReturnsTheExitCodeAndFailsOnASignal)
{
    struct Case {
        const char *script;
        int result;
        int code; // recorded error code when the result is -1
    } cases[] = {
        {"exit 0", 0, 0},
        {"exit 3", 3, 0},
        {"exit 255", 255, 0},
        {"kill -TERM $$", -1, HOLKC_ERR_CHILD},
        {"kill -KILL $$", -1, HOLKC_ERR_CHILD},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        HOLKCErrSet(0, nullptr, 0);
        EXPECT_EQ(HOLKCProcExecl("/bin/sh", 0, "-c", c.script, nullptr), c.result);
        EXPECT_EQ(HOLKCErrCodeGet(), c.code);
    }
    // A missing program ends the child with 255 and records nothing.
    HOLKCErrSet(0, nullptr, 0);
    EXPECT_EQ(HOLKCProcExecl("/nonexistent/program", 0, nullptr), 255);
    EXPECT_EQ(HOLKCProcExecl("/nonexistent/program", 0xBB, "x", nullptr), 255);
    EXPECT_EQ(HOLKCErrCodeGet(), 0);
    EXPECT_EQ(HOLKCProcExecl(nullptr, 0, nullptr), -1);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG);
}

TEST(ProcExecl, PassesArgumentsWithoutAShell)
{
    // Blanks, quotes and shell syntax arrive as single, literal arguments.
    const char *odd = "a b;c'$(false)`x`";
    const char *check =
        "[ $# -eq 2 ] && [ \"$0\" = sh ] && [ \"$1\" = \"$ODD\" ] && [ \"$2\" = '' ]";
    setenv("ODD", odd, 1);
    EXPECT_EQ(HOLKCProcExecl("/bin/sh", 0, "-c", check, "sh", odd, "", nullptr), 0);
    const char *argv[] = {"/bin/sh", "-c", check, "sh", odd, "", nullptr};
    EXPECT_EQ(HOLKCProcExecv("/bin/sh", 0, argv), 0);
    const char *wrong[] = {"/bin/sh", "-c", check, "sh", "other", "", nullptr};
    EXPECT_EQ(HOLKCProcExecv("/bin/sh", 0, wrong), 1);
    unsetenv("ODD");
    EXPECT_EQ(HOLKCProcExecv("/bin/sh", 0, nullptr), -1);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG);

    // The quiet form stops at the first null slot: a4 after a null a3 never
    // becomes the script's $0.
    EXPECT_EQ(HOLKCProcExeclQuiet("/bin/sh", "-c", "[ \"$0\" = /bin/sh ]", nullptr, "ignored"), 0);
    EXPECT_EQ(HOLKCProcExeclQuiet("/bin/sh", "-c", "exit $#", "sh", "one"), 1);
}

namespace {

// Forks made by this process (and its children): the fork route runs the
// C library's fork, which calls the prepare handlers; a spawned child does not.
std::atomic<int> gForks{0};

void CountForks()
{
    static bool registered = false;
    if (!registered) {
        registered = true;
        pthread_atfork([] { ++gForks; }, nullptr, nullptr);
    }
}

// The two routes of the exec helpers: the spawn route (built where the C
// library offers what it needs, and taken where posix_spawn reports a refused
// exec) and the fork route. A nice value to reset needs code of ours in the
// child, so the quiet flag set reaches the spawn route only at nice 0.
struct Route {
    const char *name;
    int nice;
    int extraFlags; // added to the flag set under test
    bool spawn;     // the spawn route is taken when it is usable
};

bool SpawnRouteUsable()
{
    return holkc_proc::SpawnRouteUsable();
}

constexpr Route kRoutes[] = {
    {"nice 0", 0, 0, true},
    {"nice 7", 7, 0, false},
    {"close fds", 0, HOLKC_FORK_CLOSE_FDS, false},
};

} // namespace

// The flag sets that callers use: 0xBB through the quiet form, 0xAB for the
// copy command, on both routes. The program reports what it sees into files
// of a directory given as its argument (its standard streams are "/dev/null").
TEST(ProcExecl, PreparesTheChildForTheFlagSetsInUse)
{
    const char *report = "d=$1; pwd > $d/cwd; tr '\\000' '\\n' < /proc/$$/environ > $d/env;"
                         "r=; for f in 0 1 2; do [ /proc/$$/fd/$f -ef /dev/null ] && r=$r$f; done; "
                         "echo $r > $d/null;"
                         "set -- $(cat /proc/$$/stat); echo $6 > $d/sid; echo ${19} > $d/nice;"
                         "echo out; echo err >&2; exit 0";
    struct Case {
        int flags;
        bool quiet;
        bool chdirRoot;
    } cases[] = {{0xBB, true, true}, {0xAB, false, false}};
    for (const Route &route : kRoutes) {
        for (const auto &c : cases) {
            if (c.quiet && route.extraFlags != 0) {
                continue; // the quiet form has its fixed set
            }
            SCOPED_TRACE(std::string(route.name) + " flags " + std::to_string(c.flags));
            std::string dir = MakeTempDir();
            ASSERT_FALSE(dir.empty());
            std::string work = MakeTempDir();
            int status = RunInChild([&] {
                CHILD_CHECK(chdir(work.c_str()) == 0);
                CHILD_CHECK(setpriority(PRIO_PROCESS, 0, route.nice) == 0);
                clearenv();
                setenv("PATH", "/usr/bin:/bin", 1);
                setenv("SECRET", "x", 1);
                CountForks();
                const bool spawn = route.spawn && SpawnRouteUsable();
                gForks = 0;
                const int flags = c.flags | route.extraFlags;
                int rc = c.quiet ? HOLKCProcExeclQuiet("/bin/sh", "-c", report, "sh", dir.c_str())
                                 : HOLKCProcExecl("/bin/sh", flags, "-c", report, "sh", dir.c_str(),
                                                  nullptr);
                CHILD_CHECK(rc == 0);
                CHILD_CHECK(gForks == (spawn ? 0 : 1));
                // The child ran in a session of its own.
                CHILD_CHECK(atoi(ReadFile(dir + "/sid").c_str()) != getsid(0));
                return 0;
            });
            EXPECT_EQ(status, 0);
            EXPECT_EQ(ReadFile(dir + "/cwd"), (c.chdirRoot ? std::string("/") : work) + "\n");
            EXPECT_EQ(ReadFile(dir + "/env"), "PATH=/usr/bin:/bin\n");
            EXPECT_EQ(ReadFile(dir + "/null"), "012\n");
            EXPECT_EQ(ReadFile(dir + "/nice"), "0\n");
        }
    }
}

// A program that cannot be run ends as a child whose exec failed: 255, and no
// error recorded, on every route, whether the refusal comes before the exec
// (missing, not executable) or from the exec itself (a directory, a format
// the kernel does not know, a script whose interpreter is missing).
TEST(ProcExecl, ARefusedExecGives255OnEveryRoute)
{
    std::string dir = MakeTempDir();
    ASSERT_FALSE(dir.empty());
    ASSERT_TRUE(testutil::WriteFile(dir + "/plain", "#!/bin/sh\nexit 0\n", 0644));
    ASSERT_TRUE(testutil::WriteFile(dir + "/unknown", "no program here\n", 0755));
    ASSERT_TRUE(testutil::WriteFile(dir + "/script", "#!/nonexistent/interpreter\nexit 0\n", 0755));
    ASSERT_EQ(mkdir((dir + "/directory").c_str(), 0755), 0);
    const std::string refused[] = {dir + "/missing", dir + "/plain", dir + "/directory",
                                   dir + "/unknown", dir + "/script"};
    // The ordinary case on the same routes.
    ASSERT_TRUE(testutil::WriteFile(dir + "/three", "#!/bin/sh\nexit 3\n", 0755));
    for (const Route &route : kRoutes) {
        SCOPED_TRACE(route.name);
        int status = RunInChild([&] {
            CHILD_CHECK(setpriority(PRIO_PROCESS, 0, route.nice) == 0);
            const std::string three = dir + "/three";
            CHILD_CHECK(HOLKCProcExecl(three.c_str(), 0xBB | route.extraFlags, nullptr) == 3);
            for (const std::string &path : refused) {
                const char *p = path.c_str();
                HOLKCErrSet(0, nullptr, 0);
                int rc = HOLKCProcExecl(p, 0xBB | route.extraFlags, "x", nullptr);
                if (rc != 255) {
                    fprintf(stderr, "%s: %d\n", p, rc);
                }
                CHILD_CHECK(rc == 255);
                if (route.extraFlags == 0) {
                    CHILD_CHECK(HOLKCProcExeclQuiet(p, "x", nullptr, nullptr, nullptr) == 255);
                    CHILD_CHECK(HOLKCProcExecl(p, 0, nullptr) == 255);
                    const char *argv[] = {p, nullptr};
                    CHILD_CHECK(HOLKCProcExecvToFile((dir + "/out").c_str(), false, argv) == 255);
                }
                CHILD_CHECK(HOLKCErrCodeGet() == 0);
            }
            return 0;
        });
        EXPECT_EQ(status, 0);
    }
}

TEST(ProcFork, PathOnlyWithoutPathLeavesAnEmptyEnvironment)
{
    std::string dir = MakeTempDir();
    int status = RunInChild([&] {
        clearenv();
        setenv("OTHER", "1", 1);
        CHILD_CHECK(HOLKCProcExecl("/bin/sh", HOLKC_FORK_PATH_ONLY, "-c",
                                   "tr '\\000' '\\n' < /proc/$$/environ > \"$1\"", "sh",
                                   (dir + "/env").c_str(), nullptr) == 0);
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadFile(dir + "/env"), "");
}

TEST(ProcFork, CloseFdsLeavesOnlyTheStandardDescriptors)
{
    int extra = open("/dev/null", O_RDONLY); // no close-on-exec
    ASSERT_GE(extra, 3);
    std::string dir = MakeTempDir();
    std::string out = dir + "/fds";
    // The listing itself opens one descriptor for the directory.
    EXPECT_EQ(HOLKCProcExecl("/bin/sh", HOLKC_FORK_CLOSE_FDS, "-c", "ls /proc/$$/fd > \"$1\"", "sh",
                             out.c_str(), nullptr),
              0);
    std::string listed = ReadFile(out);
    std::string entry = "\n" + std::to_string(extra) + "\n";
    EXPECT_EQ(listed.find(entry), std::string::npos) << listed;
    EXPECT_EQ(
        HOLKCProcExecl("/bin/sh", 0, "-c", "ls /proc/$$/fd > \"$1\"", "sh", out.c_str(), nullptr),
        0);
    EXPECT_NE(ReadFile(out).find(entry), std::string::npos);
    close(extra);
}

TEST(ProcFork, DoubleForkDetachesAndCountsOnlyACleanExit)
{
    std::string dir = MakeTempDir();
    std::string mark = dir + "/ppid";
    pid_t pid = HOLKCProcFork(HOLKC_FORK_DOUBLE);
    if (pid == 0) {
        // The grandchild: its parent is no longer the test process.
        testutil::WriteFile(mark + ".tmp", std::to_string(getppid()));
        rename((mark + ".tmp").c_str(), mark.c_str());
        _exit(0);
    }
    EXPECT_EQ(pid, 1);
    for (int i = 0; i < kPolls && access(mark.c_str(), F_OK) != 0; ++i) {
        usleep(10000);
    }
    std::string ppid = ReadFile(mark);
    ASSERT_FALSE(ppid.empty());
    EXPECT_NE(atoi(ppid.c_str()), getpid());

    // The second fork fails: the intermediate child exits with 255.
    testutil::ArmForkFault(testutil::ForkFault::FailInChild);
    EXPECT_EQ(HOLKCProcFork(HOLKC_FORK_DOUBLE), -1);
    // The intermediate child is killed by a signal: its exit-code byte is 0,
    // but that is no success.
    testutil::ArmForkFault(testutil::ForkFault::KillInChild);
    EXPECT_EQ(HOLKCProcFork(HOLKC_FORK_DOUBLE), -1);
    EXPECT_EQ(HOLKCProcExecl("/bin/true", HOLKC_FORK_DOUBLE, nullptr), -1);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_CHILD);
    testutil::ArmForkFault(testutil::ForkFault::None);

    // Through the exec helper a detached program gives 0 at once.
    std::string ran = dir + "/ran";
    EXPECT_EQ(HOLKCProcExecl("/bin/sh", HOLKC_FORK_DOUBLE, "-c", "touch \"$1\"", "sh", ran.c_str(),
                             nullptr),
              0);
    for (int i = 0; i < kPolls && access(ran.c_str(), F_OK) != 0; ++i) {
        usleep(10000);
    }
    EXPECT_EQ(access(ran.c_str(), F_OK), 0);
}

TEST(ProcFork, FailedForkIsReported)
{
    testutil::ArmForkFault(testutil::ForkFault::FailNext);
    EXPECT_EQ(HOLKCProcFork(0), -1);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_FORK);
    testutil::ArmForkFault(testutil::ForkFault::FailNext);
    EXPECT_EQ(HOLKCProcExecl("/bin/true", 0, nullptr), -1);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_CHILD);
    testutil::ArmForkFault(testutil::ForkFault::FailNext);
    HOLKCErrSet(0, nullptr, 0);
    EXPECT_EQ(HOLKCProcForkCloseIo(), -1);
    EXPECT_EQ(HOLKCErrCodeGet(), 0);
}

TEST(ProcExecl, RetriesTheWaitWhenInterrupted)
{
    InterruptingTimer timer(20);
    EXPECT_EQ(HOLKCProcExecl("/bin/sh", 0, "-c", "sleep 0.3; exit 4", nullptr), 4);
    EXPECT_GE(gAlarms.load(), 2);
}

// An ignored SIGCHLD (typically inherited) or SA_NOCLDWAIT would let the
// kernel reap the child, and the wait would fail with ECHILD.
TEST(ProcExecl, SeesTheExitCodeUnderAnIgnoredSigchld)
{
    int status = RunInChild([] {
        CHILD_CHECK(signal(SIGCHLD, SIG_IGN) != SIG_ERR);
        CHILD_CHECK(HOLKCProcExecl("/bin/sh", 0, "-c", "exit 3", nullptr) == 3);
        CHILD_CHECK(HOLKCProcExecl("/bin/sh", 0, "-c", "kill -KILL $$", nullptr) == -1);
        CHILD_CHECK(HOLKCProcExecl("/nonexistent/program", 0, nullptr) == 255);
        CHILD_CHECK(HOLKCProcExeclQuiet("/bin/sh", "-c", "exit 5", nullptr, nullptr) == 5);
        // The detached run needs the intermediate child's status too.
        testutil::ArmForkFault(testutil::ForkFault::FailInChild);
        CHILD_CHECK(HOLKCProcFork(HOLKC_FORK_DOUBLE) == -1);
        testutil::ArmForkFault(testutil::ForkFault::None);
        CHILD_CHECK(SigchldAction().sa_handler == SIG_IGN);
        return 0;
    });
    EXPECT_EQ(status, 0);

    status = RunInChild([] {
        struct sigaction sa = {};
        sa.sa_handler = [](int) {};
        sa.sa_flags = SA_NOCLDWAIT | SA_RESTART;
        CHILD_CHECK(sigaction(SIGCHLD, &sa, nullptr) == 0);
        CHILD_CHECK(HOLKCProcExecl("/bin/sh", 0, "-c", "exit 3", nullptr) == 3);
        struct sigaction after = SigchldAction();
        CHILD_CHECK((after.sa_flags & SA_NOCLDWAIT) != 0);
        CHILD_CHECK(after.sa_handler == sa.sa_handler);
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(ProcExecv, OwnerCredentialsRunTheProgramAsTheFileOwner)
{
    // A copy of touch owned by nobody creates a file owned by nobody; one
    // owned by a user id without a password entry is not run at all.
    std::string dir = MakeTempDir();
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    std::string prog = dir + "/touch";
    ASSERT_EQ(HOLKCProcExecl("/bin/cp", 0, "/usr/bin/touch", prog.c_str(), nullptr), 0);
    ASSERT_EQ(chown(prog.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(prog.c_str(), 0755), 0);
    std::string made = dir + "/made";
    EXPECT_EQ(HOLKCProcExecl(prog.c_str(), HOLKC_EXEC_OWNER_CREDS, made.c_str(), nullptr), 0);
    struct stat st;
    ASSERT_EQ(stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);

    // Without the flag it runs as the caller.
    std::string asRoot = dir + "/root";
    EXPECT_EQ(HOLKCProcExecl(prog.c_str(), 0, asRoot.c_str(), nullptr), 0);
    ASSERT_EQ(stat(asRoot.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);

    ASSERT_EQ(chown(prog.c_str(), 54321, 54321), 0);
    ASSERT_EQ(chmod(prog.c_str(), 0755), 0);
    std::string refused = dir + "/refused";
    EXPECT_EQ(HOLKCProcExecl(prog.c_str(), HOLKC_EXEC_OWNER_CREDS, refused.c_str(), nullptr), 255);
    EXPECT_NE(access(refused.c_str(), F_OK), 0);
}

TEST(ProcExecvToFile, SendsStandardOutputToTheFile)
{
    std::string dir = MakeTempDir();
    std::string out = dir + "/out";
    const char *hello[] = {"/bin/sh", "-c",    "echo \"$1\"; echo err >&2; exit 3",
                           "sh",      "a > b", nullptr};
    EXPECT_EQ(HOLKCProcExecvToFile(out.c_str(), false, hello), 3);
    EXPECT_EQ(ReadFile(out), "a > b\n");
    EXPECT_EQ(HOLKCProcExeclToFile(out.c_str(), true, "/bin/echo", "more", nullptr), 0);
    EXPECT_EQ(ReadFile(out), "a > b\nmore\n");
    EXPECT_EQ(HOLKCProcExecvToFile(out.c_str(), false, hello), 3);
    EXPECT_EQ(ReadFile(out), "a > b\n");

    // A missing program: 255, and the file is created (truncated) all the same.
    const char *missing[] = {"/nonexistent/program", nullptr};
    EXPECT_EQ(HOLKCProcExecvToFile(out.c_str(), false, missing), 255);
    EXPECT_EQ(ReadFile(out), "");

    // The descriptor does not stay open in the parent.
    int before = OpenFdCount();
    EXPECT_EQ(HOLKCProcExeclToFile(out.c_str(), true, "/bin/true", nullptr), 0);
    EXPECT_EQ(OpenFdCount(), before);
}

TEST(ProcExecvToFile, RefusesASymbolicLinkAndBadArguments)
{
    std::string dir = MakeTempDir();
    std::string target = dir + "/target";
    ASSERT_TRUE(testutil::WriteFile(target, "keep\n"));
    std::string link = dir + "/link";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    const char *argv[] = {"/bin/echo", "overwritten", nullptr};
    HOLKCErrSet(0, nullptr, 0);
    EXPECT_EQ(HOLKCProcExecvToFile(link.c_str(), false, argv), -1);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_OPEN);
    EXPECT_EQ(HOLKCProcExecvToFile(link.c_str(), true, argv), -1);
    EXPECT_EQ(ReadFile(target), "keep\n");

    EXPECT_EQ(HOLKCProcExecvToFile(nullptr, false, argv), -1);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG);
    EXPECT_EQ(HOLKCProcExecvToFile(target.c_str(), false, nullptr), -1);
    const char *empty[] = {nullptr};
    EXPECT_EQ(HOLKCProcExecvToFile(target.c_str(), false, empty), -1);
    EXPECT_EQ(ReadFile(target), "keep\n");
}

TEST(ProcForkCloseIo, ChildHasItsStandardStreamsOnDevNull)
{
    pid_t pid = HOLKCProcForkCloseIo();
    if (pid == 0) {
        bool ok = testutil::SameFile(0, "/dev/null") && testutil::SameFile(1, "/dev/null") &&
                  testutil::SameFile(2, "/dev/null");
        _exit(ok ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 0);
}

TEST(ProcIsAlive, AnswersForOneProcessOnly)
{
    EXPECT_EQ(HOLKCProcIsAlive(getpid()), 1);
    // 0 and negative ids address groups or every process.
    EXPECT_EQ(HOLKCProcIsAlive(0), 0);
    EXPECT_EQ(HOLKCProcIsAlive(-1), 0);
    EXPECT_EQ(HOLKCProcIsAlive(-getpgrp()), 0);

    pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    ASSERT_GT(child, 0);
    int status;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(HOLKCProcIsAlive(child), 0);

    // A process of another user answers EPERM to an unprivileged caller.
    status = RunInChild([] {
        CHILD_CHECK(setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0);
        CHILD_CHECK(HOLKCProcIsAlive(getppid()) == 1);
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(ProcRetryingIo, RejectsBadArgumentsWithErrnoUnchanged)
{
    char buf[8];
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    struct Case {
        const char *name;
        std::function<bool()> call; // true when the call reported failure
    } cases[] = {
        {"read count 0", [&] { return HOLKCProcRead(fds[0], buf, 0) == -1; }},
        {"read fd -1", [&] { return HOLKCProcRead(-1, buf, 1) == -1; }},
        {"read null", [&] { return HOLKCProcRead(fds[0], nullptr, 1) == -1; }},
        {"write count 0", [&] { return HOLKCProcWrite(fds[1], buf, 0) == -1; }},
        {"write fd -1", [&] { return HOLKCProcWrite(-1, buf, 1) == -1; }},
        {"write null", [&] { return HOLKCProcWrite(fds[1], nullptr, 1) == -1; }},
        {"fgets size 0", [&] { return HOLKCProcFgets(buf, 0, stdin) == nullptr; }},
        {"fgets size -1", [&] { return HOLKCProcFgets(buf, -1, stdin) == nullptr; }},
        {"fgets null stream", [&] { return HOLKCProcFgets(buf, 8, nullptr) == nullptr; }},
        {"fgets null buffer", [&] { return HOLKCProcFgets(nullptr, 8, stdin) == nullptr; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HOLKCErrSet(0, nullptr, 0);
        errno = EDOM;
        EXPECT_TRUE(c.call());
        EXPECT_EQ(errno, EDOM);
        EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG);
    }
    close(fds[0]);
    close(fds[1]);
}

TEST(ProcRetryingIo, TransfersAndKeepsErrnoOnSuccess)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    errno = EDOM;
    EXPECT_EQ(HOLKCProcWrite(fds[1], "ab\ncd", 5), 5);
    EXPECT_EQ(errno, EDOM);
    char buf[16];
    EXPECT_EQ(HOLKCProcRead(fds[0], buf, 2), 2); // a short count is returned as is
    EXPECT_EQ(errno, EDOM);
    close(fds[1]);
    FILE *fp = fdopen(fds[0], "r");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(HOLKCProcFgets(buf, sizeof buf, fp), buf);
    EXPECT_STREQ(buf, "\n");
    EXPECT_EQ(HOLKCProcFgets(buf, sizeof buf, fp), buf);
    EXPECT_STREQ(buf, "cd");
    EXPECT_EQ(errno, EDOM);
    // End of file is a failure without a cause.
    EXPECT_EQ(HOLKCProcFgets(buf, sizeof buf, fp), nullptr);
    EXPECT_EQ(errno, 0);
    fclose(fp);

    // A failing call leaves its cause.
    errno = 0;
    EXPECT_EQ(HOLKCProcRead(fds[1], buf, 1), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(ProcRetryingIo, RetriesAnInterruptedCallThreeTimesInAll)
{
    struct Case {
        int dataOnAlarm; // the handler writes the data at this alarm
        ssize_t result;
        int errnoAfter;
    } cases[] = {
        {2, 1, EDOM},  // interrupted twice, the third attempt reads
        {3, -1, EINTR} // interrupted three times: given up, though data waits now
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dataOnAlarm);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        gAlarmPipe = fds[1];
        gWriteOnAlarm = c.dataOnAlarm;
        char buf[4];
        ssize_t rc;
        int err;
        {
            // Long enough that every alarm lands inside a read, not between two
            // attempts, even under qemu on a loaded machine.
            InterruptingTimer timer(200);
            errno = EDOM;
            rc = HOLKCProcRead(fds[0], buf, sizeof buf);
            err = errno;
        }
        gAlarmPipe = -1;
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(err, c.errnoAfter);
        close(fds[0]);
        close(fds[1]);
    }
}
