// The simulated appliance itself: what a command sees in the sandbox, what
// comes back from it, and that nothing of it outlives the run.
#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>
#include <syslog.h>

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
    RunResult r = sb.RunHost({"/bin/sh", "-c",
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
    sb.options = {"--ro-bind", standIn, "/usr/bin/cksum", "--ro-bind", standIn, "/sbin/sfdisk",
                  "--tmpfs-volume", "/volume1", "64M", "--setenv", "HRX_PROBE_VAR", "x y"};
    RunResult r = sb.RunHost({"/bin/sh", "-c",
        "/usr/bin/cksum -o 3 f; /sbin/sfdisk -l; echo \"$HRX_PROBE_VAR\"; "
        "stat -f -c '%b %S' /volume1; echo v >/volume1/f"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "stand-in -o 3 f\nstand-in -l\nx y\n" + std::to_string(64 * 1024 * 1024 / 4096) +
                         " 4096\n");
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
    RunResult r = hrxtest::RunCommand({env, "TMPDIR=" + base, hrxtest::SandboxExe(), "/bin/sh", "-c",
                                       "echo x >/tmp/f; echo y >/var/log/g"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Entries(base).empty());

    r = hrxtest::RunCommand({env, "TMPDIR=" + base, hrxtest::SandboxExe(), "--keep", "/bin/sh", "-c",
                             "echo x >/tmp/f"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto kept = Entries(base);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(hrxtest::ReadFile(base + "/" + kept[0] + "/tmp/f"), "x\n");
    EXPECT_NE(r.err.find(base + "/" + kept[0]), std::string::npos);
    hrxtest::RemoveAll(base);
}

// A runner that is told to stop takes the sandbox down and still cleans up,
// whenever the signal comes. The command would run for two minutes: a
// signal that got lost shows as its status 0.
TEST(Sandbox, StopSignalEndsTheRunAndRemovesTheTree)
{
    const std::vector<std::string> command = {"/bin/sh", "-c", "echo up; exec /bin/sleep 120"};
    const std::string env = "/usr/bin/env";

    // While the command runs: the test waits until the command has written
    // its first line, so the sandbox is up.
    {
        std::string base = hrxtest::MakeTempDir();
        std::vector<std::string> argv = {env, "TMPDIR=" + base, hrxtest::SandboxExe()};
        argv.insert(argv.end(), command.begin(), command.end());
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<char *> cargv;
        for (auto &a : argv)
            cargv.push_back(a.data());
        cargv.push_back(nullptr);
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        std::string first;
        char c;
        while (first.find('\n') == std::string::npos && read(out[0], &c, 1) == 1)
            first += c;
        EXPECT_EQ(first, "up\n");
        kill(pid, SIGTERM);
        while (read(out[0], &c, 1) > 0) {
        }
        close(out[0]);
        int ws = 0;
        while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
        }
        EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 128 + SIGTERM) << ws;
        EXPECT_TRUE(Entries(base).empty());
        hrxtest::RemoveAll(base);
    }

    // At the earliest moment: pending before the runner's first instruction
    // (blocked and sent by the program that then becomes the runner). The
    // command never starts.
    {
        std::string base = hrxtest::MakeTempDir();
        std::vector<std::string> argv = {env, "TMPDIR=" + base, "/usr/bin/perl", "-MPOSIX", "-e",
            "sigprocmask(SIG_BLOCK, POSIX::SigSet->new(SIGTERM)) or die; kill TERM => $$; exec @ARGV",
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

    sb.options = {"--loop-window", "flash.img", std::to_string(kWindow), std::to_string(kWindow),
                  "/dev/mtd9", "--loop", boot, "/dev/sda4"};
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
            std::string b = hrxtest::ReadFile("/sys/block/loop" + std::to_string(n) + "/loop/backing_file");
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
    RunResult r = hrxtest::RunCommand({hrxtest::SandboxExe(), "--setup", setup, "/bin/cat",
                                       "/etc.defaults/VERSION"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "from-setup\n");

    hrxtest::WriteFile(setup, "#!/bin/sh\nexit 3\n", 0755);
    r = hrxtest::RunCommand({hrxtest::SandboxExe(), "--setup", setup, "/bin/true"});
    EXPECT_EQ(r.status, 125);
    hrxtest::RemoveAll(dir);
}
