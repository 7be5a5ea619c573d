// The simulated appliance itself: what a command sees in the sandbox, what
// comes back from it, and that nothing of it outlives the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

#include "hrxtest/support.h"

using hrxtest::RunResult;
using hrxtest::Sandbox;

extern char **environ;

namespace {

const std::string kProbe = HRXTEST_PROBE;

std::vector<std::string> Entries(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

} // namespace

TEST(Sandbox, LaysTheTreeOverTheAppliancePaths)
{
    Sandbox sb;
    sb.Write("/etc.defaults/VERSION", "majorversion=\"7\"\n");
    sb.Write("/tmp/update.progress", "1\n");
    RunResult r = sb.RunHost(
        {"/bin/sh", "-c",
         "cat /etc.defaults/VERSION /tmp/update.progress && "
         "for d in /var/log /var/packages /volume1 /usr/vorn/etc /run/sim; do"
         "  test -d $d || echo missing $d; done; "
         "test -e /initrd && echo initrd; "
         "echo written >/var/log/messages; touch /etc/x 2>/dev/null || echo etc read-only"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "majorversion=\"7\"\n1\netc read-only\n");
    EXPECT_EQ(sb.Read("/var/log/messages"), "written\n");

    sb.options = {"--initrd"};
    r = sb.RunHost({"/bin/sh", "-c", "test -d /initrd && echo initrd"});
    EXPECT_EQ(r.out, "initrd\n");
}

TEST(Sandbox, BindsStandInsVolumesAndEnvironment)
{
    Sandbox sb;
    // A stand-in lives in the tree on the host and is laid over system programs,
    // also behind the merged-/usr symlink /sbin.
    std::string standIn = sb.Tree() + "/stand-in";
    hrxtest::WriteFile(standIn, "#!/bin/sh\necho stand-in \"$@\"\n", 0755);
    sb.options = {"--ro-bind", standIn,        "/usr/bin/cksum", "--ro-bind",
                  standIn,     "/sbin/sfdisk", "--tmpfs-volume", "/volume1",
                  "64M",       "--setenv",     "HRX_PROBE_VAR",  "x y"};
    RunResult r = sb.RunHost({"/bin/sh", "-c",
                              "/usr/bin/cksum -o 3 f; /sbin/sfdisk -l; echo \"$HRX_PROBE_VAR\"; "
                              "stat -f -c '%b %S' /volume1; echo v >/volume1/f"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "stand-in -o 3 f\nstand-in -l\nx y\n" +
                         std::to_string(64 * 1024 * 1024 / 4096) + " 4096\n");
    // The volume is a tmpfs of the sandbox, not the tree's directory.
    EXPECT_FALSE(hrxtest::Exists(sb.Path("/volume1/f")));
}

TEST(Sandbox, MountsInsideStayInside)
{
    Sandbox sb;
    RunResult r = sb.Run({kProbe, "mount", "/tmp"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "mounted\n");
    // The tmpfs went with the sandbox: the file was written into it, not T.
    EXPECT_FALSE(hrxtest::Exists(sb.Path("/tmp/file")));
    EXPECT_EQ(hrxtest::ReadFile("/proc/self/mountinfo").find(sb.Tree()), std::string::npos);
}

TEST(Sandbox, PropagatesTheExitStatus)
{
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"exit", "0"}, 0},
        {{"exit", "3"}, 3},
        {{"exit", "255"}, 255},
        {{"signal", std::to_string(SIGKILL)}, 128 + SIGKILL},
        {{"signal", std::to_string(SIGTERM)}, 128 + SIGTERM},
        {{"signal", std::to_string(SIGABRT)}, 128 + SIGABRT},
    };
    Sandbox sb;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - &*std::begin(cases)));
        std::vector<std::string> argv = {kProbe};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(sb.Run(argv).status, c.status) << c.args[0] << " " << c.args[1];
    }
    sb.options = {"--no-such-option"};
    RunResult r = sb.Run({kProbe, "exit", "0"});
    EXPECT_EQ(r.status, 125);
    EXPECT_NE(r.err.find("unknown option --no-such-option"), std::string::npos);
}

TEST(Sandbox, CapturesSyslogMessagesExactly)
{
    Sandbox sb;
    struct Case {
        bool pid;
        int priority;
        std::string text;
    } cases[] = {
        {false, LOG_USER | LOG_ERR, "updater.cpp:12 plain message"},
        {true, LOG_DAEMON | LOG_WARNING, "with: colons: and [brackets]"},
        {false, LOG_LOCAL0 | LOG_INFO, "two\nlines and a back\\slash\\n"},
        {true, LOG_AUTH | LOG_ERR, ""},
    };
    std::vector<hrxtest::SyslogEntry> all;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - &*std::begin(cases)));
        std::vector<std::string> argv = {kProbe, "syslog"};
        if (c.pid)
            argv.push_back("--pid");
        argv.insert(argv.end(), {"tag", std::to_string(c.priority), c.text});
        RunResult r = sb.Run(argv);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(r.syslog.size(), 1u);
        EXPECT_EQ(r.syslog[0].priority, c.priority) << c.text;
        EXPECT_EQ(r.syslog[0].text, c.text);
        all.push_back(r.syslog[0]);
    }
    // The file in T keeps the messages of every run in order.
    auto file = hrxtest::ParseSyslog(sb.Read("/run/sim/syslog"));
    ASSERT_EQ(file.size(), all.size());
    for (size_t i = 0; i < all.size(); ++i)
        EXPECT_EQ(file[i].text, all[i].text);
}

TEST(Sandbox, LeavesNoProcessBehind)
{
    Sandbox sb;
    auto start = std::chrono::steady_clock::now();
    // The orphan holds stdout open: the run could only end before it wakes
    // (in an hour) if the sandbox took it down. The bound leaves any loaded
    // machine room and still lies far before that.
    RunResult r = sb.Run({kProbe, "orphan", "3600"});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_LT(took, std::chrono::seconds(300));
}

TEST(Sandbox, RemovesTheTreeItMadeUnlessKept)
{
    std::string base = hrxtest::MakeTempDir();
    std::string env = "/usr/bin/env";
    RunResult r = hrxtest::RunCommand({env, "TMPDIR=" + base, hrxtest::SandboxExe(), "/bin/sh",
                                       "-c", "echo x >/tmp/f; echo y >/var/log/g"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Entries(base).empty());

    r = hrxtest::RunCommand({env, "TMPDIR=" + base, hrxtest::SandboxExe(), "--keep", "/bin/sh",
                             "-c", "echo x >/tmp/f"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto kept = Entries(base);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(hrxtest::ReadFile(base + "/" + kept[0] + "/tmp/f"), "x\n");
    EXPECT_NE(r.err.find(base + "/" + kept[0]), std::string::npos);
    hrxtest::RemoveAll(base);
}

namespace {

// A runner started by the test with its standard output on a pipe of the
// test's: every process of the sandbox inherits the pipe, so the read end
// reaches end of file only once the last of them is gone.
struct Runner {
    pid_t pid = -1;
    int out = -1; // read end
};

Runner StartRunner(const std::vector<std::string> &argv)
{
    Runner r;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2: " << std::strerror(errno);
        return r;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> args = argv;
    std::vector<char *> cargv;
    for (auto &a : args)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int rc = posix_spawn(&r.pid, cargv[0], &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    if (rc != 0) {
        ADD_FAILURE() << "posix_spawn: " << std::strerror(rc);
        close(out[0]);
        r.pid = -1;
        return r;
    }
    r.out = out[0];
    return r;
}

int Reap(pid_t pid)
{
    int ws = 0;
    while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    return ws;
}

// Reads fd until end of file (what it read in *text), or until guardMs pass
// without it: a guard against a hang that is the failure itself, never a wait.
bool ReadToEnd(int fd, int guardMs, std::string *text)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(guardMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        char buf[256];
        ssize_t got = read(fd, buf, sizeof buf);
        if (got == 0)
            return true;
        if (got > 0)
            text->append(buf, static_cast<size_t>(got));
    }
}

// The host's processes whose command line mentions needle (the sandbox's
// bubblewrap processes carry T's path in theirs) or that hold the other end
// of the pipe fd, as "pid cmdline"; each is killed, so that a failing run
// leaves nothing behind either.
std::vector<std::string> KillLeftovers(const std::string &needle, int fd)
{
    struct stat pipeStat {};
    fstat(fd, &pipeStat);
    const std::string pipeName = "pipe:[" + std::to_string(pipeStat.st_ino) + "]";
    std::vector<std::string> found;
    for (const std::string &name : Entries("/proc")) {
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = std::stoi(name);
        if (pid == getpid())
            continue;
        std::string cmdline = hrxtest::ReadFile("/proc/" + name + "/cmdline");
        bool hit = cmdline.find(needle) != std::string::npos;
        for (const std::string &f : Entries("/proc/" + name + "/fd")) {
            char target[256];
            ssize_t n = readlink(("/proc/" + name + "/fd/" + f).c_str(), target, sizeof target - 1);
            if (n > 0 && std::string(target, static_cast<size_t>(n)) == pipeName)
                hit = true;
        }
        if (!hit)
            continue;
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        found.push_back(name + " " + cmdline);
        kill(pid, SIGKILL);
    }
    return found;
}

} // namespace

// A runner that is told to stop takes the sandbox down and still cleans up,
// whenever the signal comes; a runner that is killed outright takes the
// sandbox down too. The command would run for two minutes: a signal that got
// lost shows as its status 0.
TEST(Sandbox, StopSignalEndsTheRunAndRemovesTheTree)
{
    const std::vector<std::string> command = {"/bin/sh", "-c", "echo up; exec /bin/sleep 120"};
    const std::string env = "/usr/bin/env";
    auto runnerArgv = [&](const std::string &base) {
        std::vector<std::string> argv = {env, "TMPDIR=" + base, hrxtest::SandboxExe()};
        argv.insert(argv.end(), command.begin(), command.end());
        return argv;
    };
    // Guard for the end of file on the runner's output once it has ended:
    // only a process that outlived the run keeps the pipe open that long.
    constexpr int kGuardMs = 30000;

    // While the command runs: the test waits until the command has written
    // its first line, so the sandbox is up. How long that took sets the
    // window of the sweep below.
    std::chrono::steady_clock::duration startUp{};
    {
        std::string base = hrxtest::MakeTempDir();
        auto t0 = std::chrono::steady_clock::now();
        Runner r = StartRunner(runnerArgv(base));
        ASSERT_GT(r.pid, 0);
        std::string first;
        char c;
        while (first.find('\n') == std::string::npos && read(r.out, &c, 1) == 1)
            first += c;
        startUp = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(first, "up\n");
        kill(r.pid, SIGTERM);
        int ws = Reap(r.pid);
        std::string rest;
        EXPECT_TRUE(ReadToEnd(r.out, kGuardMs, &rest))
            << "a process of the sandbox outlived the run";
        EXPECT_TRUE(KillLeftovers(base, r.out).empty());
        close(r.out);
        EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 128 + SIGTERM) << ws;
        EXPECT_TRUE(Entries(base).empty());
        hrxtest::RemoveAll(base);
    }

    // Across the start-up: the signal comes at steps from the runner's start
    // to past the moment the command was up above, while the runner lays out
    // T, while bubblewrap builds the sandbox and starts its first process,
    // and while the command starts. The delay is what is swept, not a wait
    // for anything. After a stop signal the run ends with 128+N, nothing of
    // the sandbox is left and T is gone; after SIGKILL to the runner (which
    // cannot clean up) nothing of the sandbox is left either.
    constexpr int kSteps = 24;
    const auto window = startUp + startUp / 2;
    for (int sig : {SIGTERM, SIGKILL}) {
        for (int step = 0; step <= kSteps; ++step) {
            const auto delay = window * step / kSteps;
            SCOPED_TRACE(testing::Message()
                         << strsignal(sig) << " after "
                         << std::chrono::duration_cast<std::chrono::microseconds>(delay).count()
                         << " us (start-up took "
                         << std::chrono::duration_cast<std::chrono::microseconds>(startUp).count()
                         << " us)");
            std::string base = hrxtest::MakeTempDir();
            const auto t0 = std::chrono::steady_clock::now();
            Runner r = StartRunner(runnerArgv(base));
            ASSERT_GT(r.pid, 0);
            std::this_thread::sleep_until(t0 + delay);
            kill(r.pid, sig);
            const int ws = Reap(r.pid);
            std::string out;
            const bool ended = ReadToEnd(r.out, kGuardMs, &out);
            const std::vector<std::string> left = KillLeftovers(base, r.out);
            close(r.out);
            EXPECT_TRUE(ended)
                << "a process of the sandbox holds the runner's output after it ended";
            EXPECT_TRUE(left.empty()) << "left behind: " << testing::PrintToString(left);
            EXPECT_TRUE(out == "" || out == "up\n") << out;
            if (sig == SIGKILL) {
                EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGKILL) << ws;
            } else if (WIFSIGNALED(ws)) {
                // Only before the runner's first instruction (the loader
                // was still at work): nothing was made yet.
                EXPECT_EQ(WTERMSIG(ws), sig);
                EXPECT_TRUE(Entries(base).empty());
            } else {
                EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 128 + sig) << ws;
                EXPECT_TRUE(Entries(base).empty());
            }
            hrxtest::RemoveAll(base);
            if (HasFailure())
                return; // one leak says it all
        }
    }

    // At the earliest moment: pending before the runner's first instruction
    // (blocked and sent by the program that then becomes the runner). The
    // command never starts.
    {
        std::string base = hrxtest::MakeTempDir();
        std::vector<std::string> argv = {env,
                                         "TMPDIR=" + base,
                                         "/usr/bin/perl",
                                         "-MPOSIX",
                                         "-e",
                                         "sigprocmask(SIG_BLOCK, POSIX::SigSet->new(SIGTERM)) or "
                                         "die; kill TERM => $$; exec @ARGV",
                                         hrxtest::SandboxExe()};
        argv.insert(argv.end(), command.begin(), command.end());
        RunResult r = hrxtest::RunCommand(argv);
        EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(Entries(base).empty());
        hrxtest::RemoveAll(base);
    }
}

TEST(Sandbox, LoopDevicesStandInForBlockDevices)
{
    Sandbox sb;
    const size_t kFlash = 64 * 1024;
    const size_t kWindow = 16 * 1024;
    hrxtest::WriteFile(sb.Tree() + "/flash.img", std::string(kFlash, '\xab'));
    std::string boot = sb.Tree() + "/boot.img";
    hrxtest::WriteFile(boot, std::string(4 << 20, '\0'));
    ASSERT_EQ(hrxtest::RunCommand({"/sbin/mkfs.ext4", "-q", "-F", boot}).status, 0);

    sb.options = {"--loop-window",
                  "flash.img",
                  std::to_string(kWindow),
                  std::to_string(kWindow),
                  "/dev/mtd9",
                  "--loop",
                  boot,
                  "/dev/sda4"};
    RunResult r = sb.RunHost({"/bin/sh", "-c",
                              "blockdev --getsize64 /dev/mtd9 && "
                              "dd if=/dev/zero of=/dev/mtd9 bs=4096 count=1 2>/dev/null && "
                              "mkdir /tmp/bootmnt && mount /dev/sda4 /tmp/bootmnt && "
                              "echo boot >/tmp/bootmnt/f && umount /tmp/bootmnt && echo ok"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::to_string(kWindow) + "\nok\n");

    // dd wrote through the window into the image, which kept its size.
    std::string flash = hrxtest::ReadFile(sb.Tree() + "/flash.img");
    std::string expected(kFlash, '\xab');
    expected.replace(kWindow, 4096, 4096, '\0');
    EXPECT_TRUE(flash == expected);
    EXPECT_EQ(hrxtest::RunCommand({"/sbin/debugfs", "-R", "cat /f", boot}).out, "boot\n");

    // The devices are detached once the run is over (the kernel does it a
    // little later; the count of polls only ends a hung test).
    bool attached = true;
    for (int i = 0; i < 6000 && attached; ++i) {
        attached = false;
        for (int n = 0; n < 256; ++n) {
            std::string b =
                hrxtest::ReadFile("/sys/block/loop" + std::to_string(n) + "/loop/backing_file");
            attached |= b.find(sb.Tree()) != std::string::npos;
        }
        if (attached)
            usleep(10 * 1000);
    }
    EXPECT_FALSE(attached);
}

TEST(Sandbox, PreloadsALibraryAndKeepsTheWorkingDirectory)
{
    Sandbox sb;
    sb.options = {"--preload", HRXTEST_PROBE_PRELOAD};
    RunResult r = sb.Run({kProbe, "env", "HRX_PROBE_PRELOADED"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1\n") << r.err;

    sb.options = {};
    r = sb.Run({kProbe, "cwd"});
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(r.out, std::string(cwd) + "\n");
    sb.options = {"--chdir", "/var/log"};
    EXPECT_EQ(sb.Run({kProbe, "cwd"}).out, "/var/log\n");
}

TEST(Sandbox, RunsSetupProgramsOnTheTreeFirst)
{
    // The runner's own tree: a setup program fills it before the sandbox starts
    // (this is how a unit test binary gets fixtures such as images to loop).
    std::string dir = hrxtest::MakeTempDir();
    std::string setup = dir + "/setup";
    hrxtest::WriteFile(setup, "#!/bin/sh\necho from-setup >\"$1/etc.defaults/VERSION\"\n", 0755);
    RunResult r = hrxtest::RunCommand(
        {hrxtest::SandboxExe(), "--setup", setup, "/bin/cat", "/etc.defaults/VERSION"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "from-setup\n");

    hrxtest::WriteFile(setup, "#!/bin/sh\nexit 3\n", 0755);
    r = hrxtest::RunCommand({hrxtest::SandboxExe(), "--setup", setup, "/bin/true"});
    EXPECT_EQ(r.status, 125);
    hrxtest::RemoveAll(dir);
}
