#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "updater_state.h"
#include "updater_util.h"
#include "unit/updater/updt_fixture.h"

using namespace updt_test;

namespace {

constexpr char kSrc[] = "updater_util.cpp";

// The failure line of a program carries its line number twice:
// "<name>(<line>): failed to execute cmd=[<cmd>], ret = <ret>".
bool FailureLogged(const std::string &name, const std::string &cmd, int ret)
{
    const std::string head = name + "(";
    const std::string tail = "): failed to execute cmd=[" + cmd + "], ret = " + std::to_string(ret);
    for (const std::string &l : LinesOf(kSrc)) {
        std::optional<std::string_view> rest = hrxtest::AfterLineNumber(l, head);
        if (rest && *rest == tail)
            return true;
    }
    return false;
}

bool ExecuteFailureLogged(const std::string &cmd, int ret)
{
    return FailureLogged("UPDTExecute", cmd, ret);
}

// How many times the source logged text.
int Count(const std::string &text)
{
    const std::vector<std::string> lines = LinesOf(kSrc);
    return static_cast<int>(std::count(lines.begin(), lines.end(), text));
}

// Every failure line of the source, whatever its name or command.
int FailureLines()
{
    int n = 0;
    for (const std::string &l : LinesOf(kSrc))
        n += l.find("): failed to execute cmd=[") != std::string::npos;
    return n;
}

} // namespace

TEST(UPDTExecute, SuccessOnlyForExitStatusZero)
{
    struct Case {
        const char *cmd;
        int result;
        int logged; // ret in the failure line; 0: no line
    };
    const Case cases[] = {
        {"exit 0", 0, 0},
        {"true > /dev/null", 0, 0},
        {"exit 3", -1, 3},
        {"exit 255", -1, 255},
        {"/nonexistent/program 2>/dev/null", -1, 127},
        // A killed command is a failure, never exit status 0.
        {"kill -KILL $$", -1, 128 + 9},
        {"kill -TERM $$", -1, 128 + 15},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - &*std::begin(cases)));
        EXPECT_EQ(UPDTExecute(c.cmd), c.result) << c.cmd;
        if (c.logged != 0)
            EXPECT_TRUE(ExecuteFailureLogged(c.cmd, c.logged)) << c.cmd << Dump(LinesOf(kSrc));
        else
            EXPECT_FALSE(ExecuteFailureLogged(c.cmd, 0)) << c.cmd;
    }
}

TEST(UPDTExecute, RunsTheLineThroughTheShell)
{
    ASSERT_EQ(UPDTExecute("echo one > /tmp/out && echo two >> /tmp/out"), 0);
    EXPECT_EQ(hrxtest::ReadFile("/tmp/out"), "one\ntwo\n");
}

TEST(UPDTExecute, NullCommand)
{
    EXPECT_EQ(UPDTExecute(nullptr), -1);
    EXPECT_TRUE(LinesOf(kSrc).empty());
}

// The runner of every program: success only for exit status 0, the failure
// line under the caller's name with the command as its words or as the
// caller shows it, and none for callers that report in their own words.
TEST(UPDTRun, ResultAndFailureLine)
{
    hrxtest::WriteFile("/tmp/killed", "#!/bin/sh\nkill -KILL $$\n", 0755);
    const char *const ok[] = {"/bin/true", nullptr};
    const char *const exit1[] = {"/bin/false", nullptr};
    const char *const spaced[] = {"/bin/ls", "--", "/tmp/no such file", nullptr};
    const char *const missing[] = {"/nonexistent/program", "-x", nullptr};
    const char *const killed[] = {"/tmp/killed", nullptr};
    struct Case {
        const char *const *argv;
        UPDTRunOptions options;
        int result;
        const char *logged; // the failure line's command; null: no line
    };
    const Case cases[] = {
        {ok, {}, 0, nullptr},
        {exit1, {}, 1, "/bin/false"},
        {spaced, {}, 2, "/bin/ls -- /tmp/no such file"},
        {spaced, {.display = "/bin/ls \"/tmp/no such file\""}, 2, "/bin/ls \"/tmp/no such file\""},
        // Not executable: the child's 255.
        {missing, {}, 255, "/nonexistent/program -x"},
        // Killed by a signal: never a success.
        {killed, {}, -1, "/tmp/killed"},
        {exit1, {.logAs = "UPDTCaller"}, 1, "/bin/false"},
        {exit1, {.logAs = nullptr}, 1, nullptr},
        {killed, {.logAs = nullptr}, -1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - &*std::begin(cases)));
        const std::string what = UPDTCommandText(c.argv);
        const int before = FailureLines();
        EXPECT_EQ(UPDTRun(c.argv, c.options), c.result) << what;
        const char *name = c.options.logAs != nullptr ? c.options.logAs : "UPDTExecute";
        if (c.logged != nullptr) {
            EXPECT_TRUE(FailureLogged(name, c.logged, c.result)) << what << Dump(LinesOf(kSrc));
        }
        EXPECT_EQ(FailureLines(), before + (c.logged != nullptr ? 1 : 0)) << what;
    }
}

TEST(UPDTRun, OutputToAFile)
{
    const char *const echo[] = {"/bin/echo", "one", nullptr};
    ASSERT_EQ(UPDTRun(echo, {.outPath = "/tmp/out"}), 0);
    ASSERT_EQ(UPDTRun(echo, {.outPath = "/tmp/out", .append = true}), 0);
    EXPECT_EQ(hrxtest::ReadFile("/tmp/out"), "one\none\n");
    ASSERT_EQ(UPDTRun(echo, {.outPath = "/tmp/out"}), 0);
    EXPECT_EQ(hrxtest::ReadFile("/tmp/out"), "one\n");
    // Never through a link planted in /tmp.
    ASSERT_EQ(symlink("/tmp/target", "/tmp/link"), 0);
    EXPECT_NE(UPDTRun(echo, {.display = "/bin/echo one > /tmp/link", .outPath = "/tmp/link"}), 0);
    EXPECT_FALSE(hrxtest::Exists("/tmp/target"));
}

TEST(UPDTMakeFreshDir, ReplacesWhatStandsThere)
{
    // A name of its own: the tree under test may itself lie in /tmp, bound
    // into the sandbox at its path, and must never be what is removed.
    const std::string fresh = hrxtest::MakeTempDir() + "/fresh";
    updt_test::MakeDirs(fresh + "/old");
    hrxtest::WriteFile(fresh + "/old/file", "x");
    UPDTFreshDirResult r = UPDTMakeFreshDir(fresh.c_str(), {});
    EXPECT_EQ(r.removed, 0);
    EXPECT_EQ(r.made, 0);
    EXPECT_TRUE(hrxtest::Exists(fresh));
    EXPECT_FALSE(hrxtest::Exists(fresh + "/old"));

    // A parent that is a file: neither step can succeed, and both say so.
    hrxtest::WriteFile("/tmp/plain", "x");
    r = UPDTMakeFreshDir("/tmp/plain/dir", {.display = "rm; mkdir"});
    EXPECT_EQ(r.removed, 0); // rm -rf of nothing succeeds
    EXPECT_NE(r.made, 0);
    EXPECT_TRUE(FailureLogged("UPDTExecute", "rm; mkdir", r.made)) << Dump(LinesOf(kSrc));
}

TEST(UPDTUnmount, InstalledSystemUnmountsRecursively)
{
    gIsNetInstall = 0;
    MountTmpfs("/tmp/m");
    MountTmpfs("/tmp/m/inner");
    EXPECT_EQ(UPDTUnmount("/tmp/m"), 0);
    EXPECT_FALSE(IsMountPoint("/tmp/m/inner"));
    EXPECT_FALSE(IsMountPoint("/tmp/m"));
}

TEST(UPDTUnmount, NetworkInstallForcesWithoutRecursion)
{
    gIsNetInstall = 1;
    MountTmpfs("/tmp/m");
    EXPECT_EQ(UPDTUnmount("/tmp/m"), 0);
    EXPECT_FALSE(IsMountPoint("/tmp/m"));

    // "-f" alone cannot take a mount that has another below it.
    MountTmpfs("/tmp/n");
    MountTmpfs("/tmp/n/inner");
    EXPECT_NE(UPDTUnmount("/tmp/n"), 0);
    EXPECT_TRUE(IsMountPoint("/tmp/n"));
}

TEST(UPDTUnmount, ExitStatusOfUmount)
{
    gIsNetInstall = 0;
    updt_test::MakeDirs("/tmp/plain");
    EXPECT_GT(UPDTUnmount("/tmp/plain"), 0);
    EXPECT_EQ(UPDTUnmount(nullptr), -1);
}

TEST(UPDTUnmount, PathReachesUmountAsOneArgument)
{
    gIsNetInstall = 0;
    EXPECT_NE(UPDTUnmount("/tmp/x; touch /tmp/injected"), 0);
    EXPECT_FALSE(hrxtest::Exists("/tmp/injected"));
}

// The guard releases its mount once: on the way out, or earlier on request,
// and never a mount that someone else made after that.
TEST(UPDTMountGuard, ReleasesItsMountOnce)
{
    gIsNetInstall = 0;
    MountTmpfs("/tmp/m");
    {
        UPDTMountGuard guard("/tmp/m");
        EXPECT_TRUE(IsMountPoint("/tmp/m"));
    }
    EXPECT_FALSE(IsMountPoint("/tmp/m"));

    MountTmpfs("/tmp/m");
    {
        UPDTMountGuard guard("/tmp/m");
        EXPECT_EQ(guard.Unmount(), 0);
        EXPECT_FALSE(IsMountPoint("/tmp/m"));
        MountTmpfs("/tmp/m"); // not the guard's
        EXPECT_EQ(guard.Unmount(), 0);
    }
    EXPECT_TRUE(IsMountPoint("/tmp/m"));
    {
        UPDTMountGuard guard("/tmp/m");
        guard.Unmount();
        MountTmpfs("/tmp/m");
        guard.Retaken();
    }
    EXPECT_FALSE(IsMountPoint("/tmp/m"));

    // A release that fails reports it.
    updt_test::MakeDirs("/tmp/plain");
    UPDTMountGuard plain("/tmp/plain");
    EXPECT_GT(plain.Unmount(), 0);
}

TEST(UPDTMountRootPartition, MountFailureIsLoggedAndReturned)
{
    EXPECT_GT(UPDTMountRootPartition("/dev/nonexistent"), 0);
    struct stat st;
    ASSERT_EQ(stat("/tmpRoot", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_TRUE(hrxtest::Logged(
        kSrc, "mount root partition failed. devPath=/dev/nonexistent, path=/tmpRoot"))
        << Dump(LinesOf(kSrc));
    EXPECT_FALSE(IsMountPoint("/tmpRoot"));
}

TEST(UPDTMountRootPartition, AlreadyMountedFromTheSameDevice)
{
    // A tmpfs's source field is free text: it stands in for the partition.
    MountTmpfs("/tmpRoot", "size=1m", "/dev/sda1");
    EXPECT_EQ(UPDTMountRootPartition("/dev/sda1"), 0);
    EXPECT_TRUE(hrxtest::Logged(kSrc, "already mounted. dev=/dev/sda1, path=/tmpRoot"))
        << Dump(LinesOf(kSrc));
}

TEST(UPDTMountRootPartition, MountedFromAnotherDeviceIsMountedAgain)
{
    MountTmpfs("/tmpRoot", "size=1m", "/dev/sdb1");
    EXPECT_GT(UPDTMountRootPartition("/dev/sda1"), 0);
    EXPECT_FALSE(hrxtest::Logged(kSrc, "already mounted. dev=/dev/sda1, path=/tmpRoot"));
    EXPECT_TRUE(
        hrxtest::Logged(kSrc, "mount root partition failed. devPath=/dev/sda1, path=/tmpRoot"));
}

TEST(UPDTMountRootPartition, MountPointThatCannotBeMade)
{
    hrxtest::WriteFile("/tmpRoot", "a file\n");
    EXPECT_GT(UPDTMountRootPartition("/dev/sda1"), 0);
    EXPECT_TRUE(hrxtest::Logged(kSrc, "fail to make directory :/tmpRoot")) << Dump(LinesOf(kSrc));
    EXPECT_FALSE(
        hrxtest::Logged(kSrc, "mount root partition failed. devPath=/dev/sda1, path=/tmpRoot"));
}

TEST(UPDTMountRootPartition, DeviceReachesMountAsOneArgument)
{
    EXPECT_NE(UPDTMountRootPartition("/dev/x; touch /tmp/injected"), 0);
    EXPECT_FALSE(hrxtest::Exists("/tmp/injected"));
}

TEST(UPDTMountDevice, FailuresAreOnlyLogged)
{
    UPDTMountDevice("/dev/nonexistent", "/tmp/bootmnt");
    EXPECT_TRUE(hrxtest::Exists("/tmp/bootmnt"));
    EXPECT_TRUE(hrxtest::Logged(kSrc, "Fail to mount volume [/dev/nonexistent] on [/tmp/bootmnt]"))
        << Dump(LinesOf(kSrc));

    // No directory, no mount attempt.
    hrxtest::WriteFile("/tmp/file", "x");
    UPDTMountDevice("/dev/nonexistent", "/tmp/file/mnt");
    EXPECT_TRUE(hrxtest::Logged(kSrc, "Fail to make directory [/tmp/file/mnt]"));
    EXPECT_FALSE(
        hrxtest::Logged(kSrc, "Fail to mount volume [/dev/nonexistent] on [/tmp/file/mnt]"));
}

// A partition left mounted is used as it is, whatever its top directory's
// mode (a vfat partition mounted under umask 002 shows 0775 there).
TEST(UPDTMountDevice, AlreadyMounted)
{
    int seen = 0;
    for (const char *mode : {"0755", "0775"}) {
        SCOPED_TRACE(mode);
        MountTmpfs("/tmp/bootmnt", std::string("size=1m,mode=") + mode, "/dev/sda4");
        hrxtest::WriteFile("/tmp/bootmnt/zImage", "kernel\n");
        EXPECT_EQ(UPDTMountDevice("/dev/sda4", "/tmp/bootmnt"), 0);
        EXPECT_EQ(hrxtest::ReadFile("/tmp/bootmnt/zImage"), "kernel\n");
        struct stat st;
        ASSERT_EQ(lstat("/tmp/bootmnt", &st), 0);
        EXPECT_EQ(st.st_mode & 07777, std::stoul(mode, nullptr, 8)) << "left as it is";
        EXPECT_EQ(Count("root [/dev/sda4] is already mounted on [/tmp/bootmnt]"), ++seen)
            << Dump(LinesOf(kSrc));
        EXPECT_FALSE(hrxtest::Logged(kSrc, "Fail to mount volume [/dev/sda4] on [/tmp/bootmnt]"));
        ASSERT_EQ(umount("/tmp/bootmnt"), 0);
    }
}

// The mount point must be root's own real directory: root's at any mode is
// used (its mode tightened), while a link (mount would follow it), a FIFO or
// a local user's directory is refused and left where it is.
TEST(UPDTMountDevice, OnlyRootsOwnDirectoryIsMountedOn)
{
    ASSERT_EQ(mkdir("/tmp/victim", 0755), 0);
    struct Case {
        const char *what;
        std::function<void()> plant;
        const char *logged; // the line that ends the attempt
        mode_t after;       // S_IFMT and mode of what stands there afterwards
    } cases[] = {
        {"root's directory made under umask 002", [] { ASSERT_EQ(mkdir("/tmp/bootmnt", 0775), 0); },
         "Fail to mount volume [/dev/nonexistent] on [/tmp/bootmnt]", S_IFDIR | 0755},
        {"a link to a directory of root's",
         [] { ASSERT_EQ(symlink("/tmp/victim", "/tmp/bootmnt"), 0); },
         "mount point [/tmp/bootmnt] is not a directory of root's", S_IFLNK | 0777},
        {"a local user's directory",
         [] {
             ASSERT_EQ(mkdir("/tmp/bootmnt", 0755), 0);
             ASSERT_EQ(chown("/tmp/bootmnt", 1000, 1000), 0);
         },
         "mount point [/tmp/bootmnt] is not a directory of root's", S_IFDIR | 0755},
        {"a FIFO", [] { ASSERT_EQ(mkfifo("/tmp/bootmnt", 0666), 0); },
         "Fail to make directory [/tmp/bootmnt]", S_IFIFO | 0666},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        hrxtest::RemoveAll("/tmp/bootmnt");
        const int before = Count(c.logged);
        const mode_t mask = umask(0);
        c.plant();
        umask(mask);
        EXPECT_EQ(UPDTMountDevice("/dev/nonexistent", "/tmp/bootmnt"), -1);
        EXPECT_EQ(Count(c.logged), before + 1) << Dump(LinesOf(kSrc));
        struct stat st;
        ASSERT_EQ(lstat("/tmp/bootmnt", &st), 0);
        EXPECT_EQ(st.st_mode, c.after);
        EXPECT_FALSE(IsMountPoint("/tmp/victim"));
    }
}

TEST(UPDTMountDevice, NoShellSeesTheArguments)
{
    UPDTMountDevice("/dev/x;touch /tmp/injected1", "/tmp/mnt;touch /tmp/injected2");
    EXPECT_FALSE(hrxtest::Exists("/tmp/injected1"));
    EXPECT_FALSE(hrxtest::Exists("/tmp/injected2"));
    // The mount point is made under its literal name.
    EXPECT_TRUE(hrxtest::Exists("/tmp/mnt;touch /tmp/injected2"));
}
