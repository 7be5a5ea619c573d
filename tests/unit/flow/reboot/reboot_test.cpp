// The updater in place of the reboot command, and the next power-on, inside
// the simulated appliance with the device layer (--simdev). The sandbox's
// /sbin is a symbolic link into the host's read-only /usr: each case lays a
// directory of its own there (the sandbox's root is private), so nothing of
// the host can be touched.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "hrxtest/support.h"
#include "flow/updater_reboot.h"
#include "vorn/hw.h"

namespace {

using hrxtest::Exists;
using hrxtest::ReadFile;
using hrxtest::WriteFile;

// The simulated board's store of power-on schedules, a raw array of POWER_ON_SCHEDULE records that
// the tests read by count and by its last record.
const char kSchedules[] = "/run/sim/vornbios.schedules";

// Log texts without their "file:line " prefix.
std::vector<std::string> Logged()
{
    std::vector<std::string> out;
    for (const std::string &t : hrxtest::SyslogTexts())
        out.push_back(hrxtest::WithoutLineNumber(t, "updater_reboot.cpp:"));
    return out;
}

// A whole text must be equal, so a log line that only begins with the given text does not match.
bool WasLogged(const std::string &text)
{
    std::vector<std::string> all = Logged();
    return std::find(all.begin(), all.end(), text) != all.end();
}

// Bytes past the last whole record are dropped by the integer division. With no records the copy
// is skipped, so memcpy never gets the empty vector's data pointer.
std::vector<POWER_ON_SCHEDULE> Schedules()
{
    std::string all = ReadFile(kSchedules);
    std::vector<POWER_ON_SCHEDULE> out(all.size() / sizeof(POWER_ON_SCHEDULE));
    if (!out.empty())
        memcpy(out.data(), all.data(), out.size() * sizeof(POWER_ON_SCHEDULE));
    return out;
}

// readlink does not end its text with a NUL, so the string takes exactly the n bytes returned. An
// error, such as a missing path or a name that is not a link, gives an empty string, and a target
// longer than 256 bytes comes back cut to 256.
std::string LinkOf(const std::string &path)
{
    char buf[256];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// lstat looks at the name itself, so a link is reported even when its target is missing.
bool IsLink(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// tzset makes the new TZ apply to this process's later local-time conversions.
void SetTz(const char *tz)
{
    setenv("TZ", tz, 1);
    tzset();
}

TEST(NextPowerOnTime, WholeMinuteAheadWrappingAtMidnight)
{
    struct Case {
        int h, m, s, offset, wantH, wantM;
    } cases[] = {
        {10, 58, 45, 2, 11, 1}, {23, 57, 30, 2, 0, 0},   {23, 59, 10, 2, 0, 1},
        {10, 58, 45, 1, 11, 0}, {10, 58, 29, 1, 10, 59}, {23, 59, 59, 1, 0, 1},
    };
    // Seconds above 29 round up to the next minute, then offset minutes are added and the result
    // wraps at 24:00. So 10:58:45 becomes 10:59, and 11:01 with offset 2; 23:57:30 becomes 23:58
    // and then 00:00; 10:58:29 stays 10:58, and 10:59 with offset 1.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.h) + ":" + std::to_string(c.m) + ":" + std::to_string(c.s));
        UPDTPowerOnTime t = UPDTNextPowerOnTime(c.h, c.m, c.s, c.offset);
        EXPECT_EQ(t.hour, c.wantH);
        EXPECT_EQ(t.minute, c.wantM);
    }
}

// ---- UPDTSetNextPowerOn --------------------------------------------------

TEST(SetNextPowerOn, NetworkInstallTakesTheBoardClock)
{
    // Without /initrd the network-install path is taken, which reads the time from the board's
    // clock.
    ASSERT_FALSE(Exists("/initrd"));
    SetTz("EST5");
    // The simulated clock reads 10:58:45. That rounds to 10:59, one minute more gives 11:00 local,
    // and under EST5, five hours behind UTC, the stored hour is 16.
    WriteFile("/run/sim/devlayer.conf", "rtc 45 58 10\n");
    ASSERT_EQ(UPDTSetNextPowerOn(), 0);
    std::vector<POWER_ON_SCHEDULE> s = Schedules();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].count, 1);
    EXPECT_EQ(s[0].enabled, 1);
    // 11:00 every day, in UTC.
    EXPECT_EQ(s[0].entry[0].hour, 16);
    EXPECT_EQ(s[0].entry[0].minute, 0);
    EXPECT_EQ(s[0].entry[0].weekday, 0x7F);
    // The device journal must show the clock read through vornbios, so the time came from the
    // board and not from the system clock.
    EXPECT_NE(ReadFile("/run/sim/journal").find("rtc vornbios -> 0 10:58:45"), std::string::npos);
}

TEST(SetNextPowerOn, InstalledSystemTakesLocalTime)
{
    // With /initrd the system's own local time is used, and the expected value below adds two
    // minutes.
    ASSERT_EQ(mkdir("/initrd", 0755), 0);
    SetTz("IST-5:30");
    // The expected time is computed from the clock before the call. It is only valid if neither
    // the minute nor its round-up half changed during the call; after three moving attempts the
    // test fails.
    for (int attempt = 0; attempt < 3; ++attempt) {
        time_t before = time(nullptr);
        ASSERT_EQ(UPDTSetNextPowerOn(), 0);
        time_t after = time(nullptr);
        struct tm b, a;
        localtime_r(&before, &b);
        localtime_r(&after, &a);
        if (b.tm_min != a.tm_min || (b.tm_sec > 29) != (a.tm_sec > 29))
            continue; // the clock moved under the call: try again
        UPDTPowerOnTime local = UPDTNextPowerOnTime(b.tm_hour, b.tm_min, b.tm_sec, 2);
        // 330 minutes is IST's lead over UTC, and adding a full day before the modulo keeps the
        // result positive: 03:00 local gives 180 - 330 + 1440 = 1290, that is 21:30 UTC.
        int utcMinutes = (local.hour * 60 + local.minute - 330 + 24 * 60) % (24 * 60);
        // Earlier attempts that were retried also wrote records, so only the last one belongs to
        // this attempt.
        POWER_ON_SCHEDULE s = Schedules().back();
        EXPECT_EQ(s.entry[0].hour, utcMinutes / 60);
        EXPECT_EQ(s.entry[0].minute, utcMinutes % 60);
        EXPECT_EQ(s.entry[0].weekday, 0x7F);
        return;
    }
    FAIL() << "the clock kept moving";
}

TEST(SetNextPowerOn, DeviceFailures)
{
    struct Case {
        const char *conf;
        std::vector<std::string> logged;
    } cases[] = {
        {"fail bios-open vornbios 1 ENOENT\n", {"Failed to get device."}},
        {"fail rtc vornbios 1 EIO\n", {"Failed to get current time."}},
        {"fail schedule vornbios 1 EIO\n", {"Failed to set next power-on. please do it manually."}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.conf);
        unlink("/run/sim/devlayer.state"); // counts start again
        WriteFile("/run/sim/devlayer.conf", c.conf);
        // Only lines logged by this call are compared, so each case must produce exactly its
        // listed lines and no others.
        size_t before = Logged().size();
        EXPECT_EQ(UPDTSetNextPowerOn(), -1);
        std::vector<std::string> all = Logged();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
                  c.logged);
    }
    // No failing case got as far as writing a schedule.
    EXPECT_TRUE(Schedules().empty());
}

TEST(SetNextPowerOn, NoDaemonNoWait)
{
    WriteFile("/run/sim/devlayer.conf", "rtc 0 0 12\n");
    // Missing, not a number, zero, and a number above INT_MAX (-1 as an int:
    // it must never reach kill()).
    for (const char *content : {"", "abc\n", "0\n", "4294967295\n", "999999\n"}) {
        SCOPED_TRACE(content);
        // The empty case writes nothing, so the first pass runs with no pid file; later passes
        // overwrite it.
        if (*content != '\0')
            WriteFile(UPDT_KIVRA_PID_PATH, content);
        // Whatever the pid file holds, the call still succeeds.
        EXPECT_EQ(UPDTSetNextPowerOn(), 0);
    }
    // Every wait for the daemon is logged before it sleeps.
    for (const std::string &t : Logged())
        EXPECT_EQ(t.find("kivra"), std::string::npos) << t;
}

// The child sleeps in pause() until a signal ends it and never returns from here. The parent gets
// its pid, or -1 if fork failed, which the callers' ASSERT_GT catches.
pid_t StartDaemon()
{
    pid_t pid = fork();
    if (pid == 0) {
        for (;;)
            pause();
    }
    return pid;
}

TEST(SetNextPowerOn, DaemonThatEndsIsWaitedFor)
{
    WriteFile("/run/sim/devlayer.conf", "rtc 0 0 12\n");
    pid_t pid = StartDaemon();
    ASSERT_GT(pid, 0);
    WriteFile("/var/run/kivra.pid", std::to_string(pid) + "\n");
    EXPECT_EQ(ReadFile("/run/kivra.pid"), std::to_string(pid) + "\n"); // /var/run is /run
    // Ends by itself during the second wait (the wait is logged before its
    // one-second sleep); reaped at once so that it is gone.
    std::thread ender([pid] {
        hrxtest::SyslogWaitFor("Waiting for kivra terminatation --- 4");
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    });
    EXPECT_EQ(UPDTSetNextPowerOn(), 0);
    ender.join();
    std::vector<std::string> all = Logged();
    // Two countdown lines and no SIGKILL line: the waiting stopped once the process was gone.
    EXPECT_EQ(all, (std::vector<std::string>{"Waiting for kivra terminatation --- 5",
                                             "Waiting for kivra terminatation --- 4"}));
}

TEST(SetNextPowerOn, DaemonThatNeverEndsIsKilled)
{
    WriteFile("/run/sim/devlayer.conf", "rtc 0 0 12\n");
    pid_t pid = StartDaemon();
    ASSERT_GT(pid, 0);
    WriteFile("/var/run/kivra.pid", std::to_string(pid) + "\n");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(UPDTSetNextPowerOn(), 0);
    auto took = std::chrono::steady_clock::now() - t0;
    // At least eight seconds show the whole countdown was spent before the kill.
    EXPECT_GE(took, std::chrono::seconds(8));
    EXPECT_LT(took, std::chrono::seconds(60)); // a hang guard; the log shows the waits
    int status = 0;
    // The test is the child's parent, so it reaps it here, and the status shows the code under
    // test ended it with SIGKILL.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    std::vector<std::string> want;
    for (int left = 5; left >= 1; --left)
        want.push_back("Waiting for kivra terminatation --- " + std::to_string(left));
    want.push_back("Send SIGKILL to Kivra");
    EXPECT_EQ(Logged(), want);
    // The power-on is still set after the daemon had to be killed.
    EXPECT_EQ(Schedules().size(), 1u);
}

// ---- Replacing and restoring the reboot command ---------------------------

class RebootBinary : public ::testing::Test {
protected:
    void SetUp() override
    {
        // /sbin of this sandbox only (a symbolic link into the host's /usr).
        struct stat st;
        ASSERT_EQ(lstat("/sbin", &st), 0);
        if (S_ISLNK(st.st_mode)) {
            ASSERT_EQ(unlink("/sbin"), 0);
            ASSERT_EQ(mkdir("/sbin", 0755), 0);
        }
        // Each test starts with fresh reboot and poweroff files, and halt is a relative link, so
        // the restore's absolute link in the installed-system test can be told apart from it.
        WriteFile("/sbin/reboot", "system reboot\n", 0755);
        WriteFile("/sbin/poweroff", "system poweroff\n", 0755);
        ASSERT_EQ(symlink("reboot", "/sbin/halt"), 0);
        patch_ = hrxtest::MakeTempDir();
        WriteFile(patch_ + "/updater", "the updater\n", 0755);
        // The working directory is the temporary package holding the updater; the Failures test
        // removes it from here to make the copy fail.
        ASSERT_EQ(chdir(patch_.c_str()), 0);
    }
    std::string patch_;
};

TEST_F(RebootBinary, InstalledSystemReplacesAllThreeAndRestores)
{
    ASSERT_EQ(mkdir("/initrd", 0755), 0);
    ASSERT_EQ(UPDTReplaceRebootBinary(), 0);
    // On an installed system poweroff and halt become regular files holding the saved system
    // reboot's content, and halt is no longer a link.
    EXPECT_EQ(ReadFile("/sbin/reboot"), "the updater\n");
    EXPECT_EQ(ReadFile("/sbin/reboot.bak"), "system reboot\n");
    for (const char *p : {"/sbin/poweroff", "/sbin/halt"}) {
        EXPECT_FALSE(IsLink(p)) << p;
        EXPECT_EQ(ReadFile(p), "system reboot\n") << p;
    }
    struct stat st;
    ASSERT_EQ(stat("/sbin/reboot", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u); // cp -a keeps it executable

    // The restore brings back the saved reboot and turns poweroff and halt into absolute links to
    // /sbin/reboot, whatever they held before.
    ASSERT_EQ(UPDTRestoreRebootBinary(), 0);
    EXPECT_EQ(ReadFile("/sbin/reboot"), "system reboot\n");
    EXPECT_FALSE(Exists("/sbin/reboot.bak"));
    for (const char *p : {"/sbin/poweroff", "/sbin/halt"})
        EXPECT_EQ(LinkOf(p), "/sbin/reboot") << p;
    // A successful replace and restore log nothing.
    EXPECT_TRUE(Logged().empty());
}

TEST_F(RebootBinary, NetworkInstallReplacesOnlyReboot)
{
    // Without /initrd only reboot is swapped, and poweroff and halt, halt's relative link
    // included, are left alone both ways.
    ASSERT_EQ(UPDTReplaceRebootBinary(), 0);
    EXPECT_EQ(ReadFile("/sbin/reboot"), "the updater\n");
    EXPECT_EQ(ReadFile("/sbin/poweroff"), "system poweroff\n");
    EXPECT_EQ(LinkOf("/sbin/halt"), "reboot");
    ASSERT_EQ(UPDTRestoreRebootBinary(), 0);
    EXPECT_EQ(ReadFile("/sbin/reboot"), "system reboot\n");
    EXPECT_EQ(ReadFile("/sbin/poweroff"), "system poweroff\n");
    EXPECT_EQ(LinkOf("/sbin/halt"), "reboot");
}

// The steps build on each other: each starts from the state the previous one left.
TEST_F(RebootBinary, Failures)
{
    // Nothing saved: nothing touched.
    EXPECT_EQ(UPDTRestoreRebootBinary(), -1);
    EXPECT_TRUE(WasLogged("backup file does not exist."));
    EXPECT_EQ(ReadFile("/sbin/reboot"), "system reboot\n");

    // No updater to copy: cp's exit status, the system's command kept aside.
    ASSERT_EQ(unlink((patch_ + "/updater").c_str()), 0);
    // reboot is moved aside before the copy, so the failed copy leaves no /sbin/reboot at all.
    EXPECT_EQ(UPDTReplaceRebootBinary(), 1);
    EXPECT_TRUE(WasLogged("failed to create new reboot."));
    EXPECT_FALSE(Exists("/sbin/reboot"));
    EXPECT_EQ(ReadFile("/sbin/reboot.bak"), "system reboot\n");

    // The restore starts from what is there; no reboot to remove fails it.
    EXPECT_EQ(UPDTRestoreRebootBinary(), -1);
    EXPECT_TRUE(WasLogged("failed to remove replaced reboot."));

    // Nothing to move aside.
    ASSERT_EQ(unlink("/sbin/reboot.bak"), 0);
    // With neither reboot nor reboot.bak, the very first move fails and the call returns -1.
    EXPECT_EQ(UPDTReplaceRebootBinary(), -1);
    EXPECT_TRUE(WasLogged("failed to backup reboot binary."));
}

TEST_F(RebootBinary, InstalledSystemMissingHalt)
{
    ASSERT_EQ(mkdir("/initrd", 0755), 0);
    ASSERT_EQ(unlink("/sbin/halt"), 0);
    // On an installed system poweroff is removed before halt, so a missing halt fails the call
    // with poweroff already gone.
    EXPECT_EQ(UPDTReplaceRebootBinary(), -1);
    EXPECT_TRUE(WasLogged("failed to remove original halt."));
    EXPECT_FALSE(Exists("/sbin/poweroff")); // earlier steps are not undone
}

// ---- Invoked as reboot ----------------------------------------------------

class RebootEntry : public RebootBinary {
protected:
    void SetUp() override
    {
        // The same fresh /sbin and working directory are built first, and only poweroff is
        // replaced afterwards.
        RebootBinary::SetUp();
        // The power-off only leaves a mark here.
        WriteFile("/sbin/poweroff", "#!/bin/sh\necho ran > /tmp/poweroff.ran\n", 0755);
    }
};

TEST_F(RebootEntry, OnlyTheNameRebootIsHandled)
{
    // A null name is rejected with -1 and a log line.
    EXPECT_EQ(UPDTRebootEntry(nullptr), -1);
    EXPECT_TRUE(WasLogged("Invalid parameter."));
    // Only a name whose last path part is exactly "reboot" is handled. A different name, a longer
    // name, an extension or reboot as a directory returns 1 without setting a power-on or powering
    // off.
    for (const char *name : {"updater", "/sbin/reboot.bak", "./rebooter", "reboot/x"})
        EXPECT_EQ(UPDTRebootEntry(name), 1) << name;
    EXPECT_TRUE(Schedules().empty());
    EXPECT_FALSE(Exists("/tmp/poweroff.ran"));
}

TEST_F(RebootEntry, SetsThePowerOnThenPowersOff)
{
    // Under UTC0 with no /initrd, the board clock's 10:58:45 gives 11:00 directly, as in the
    // network-install test but with no timezone shift.
    SetTz("UTC0");
    WriteFile("/run/sim/devlayer.conf", "rtc 45 58 10\n");
    for (const char *name : {"/sbin/reboot", "reboot"}) {
        SCOPED_TRACE(name);
        unlink("/tmp/poweroff.ran");
        EXPECT_EQ(UPDTRebootEntry(name), 0);
        EXPECT_EQ(ReadFile("/tmp/poweroff.ran"), "ran\n");
        POWER_ON_SCHEDULE s = Schedules().back();
        EXPECT_EQ(s.entry[0].hour, 11);
        EXPECT_EQ(s.entry[0].minute, 0);
    }
}

TEST_F(RebootEntry, NoPowerOffWithoutThePowerOn)
{
    WriteFile("/run/sim/devlayer.conf", "fail schedule vornbios 1 EIO\n");
    // When setting the power-on fails, the entry still returns 0, but poweroff is not run.
    EXPECT_EQ(UPDTRebootEntry("reboot"), 0);
    EXPECT_FALSE(Exists("/tmp/poweroff.ran"));
    EXPECT_TRUE(WasLogged("Failed to set next power-on. please do it manually."));
}

} // namespace
