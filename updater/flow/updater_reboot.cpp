// The updater in place of the system's reboot command, and the next
// power-on that turns a power-off into a reboot.
#include "updater_reboot.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "holkc/file.h"
#include "holkc/owners.h"
#include "holkc/proc.h"
#include "updater_paths.h"
#include "updater_util.h"
#include "vorn/hw.h"
#include "holkc/log.h"

namespace {

// Null standard streams, lock files closed, only PATH, own session, priority
// 0; the working directory is kept ("updater" is taken from it).
constexpr int kCmdFlags = HOLKC_FORK_NULL_STDIO | HOLKC_FORK_CLOSE_LOCKS | HOLKC_FORK_PATH_ONLY |
                          HOLKC_FORK_SETSID | HOLKC_FORK_PRIO_ZERO;

// Only when this path exists does the swap of poweroff and halt take place, and the power-on time
// is then read from the system clock instead of the board.
bool InstalledSystem()
{
    struct stat st;
    return stat(UPDT_INITRD_PATH, &st) == 0;
}

// The exit status of a finished command (255 when it could not be executed);
// -1 when it could not be started or was ended by a signal (never a success).
int Run(const char *path, const char *a1, const char *a2, const char *a3)
{
    // The list ends at the first null, so Run(path, nullptr, nullptr, nullptr) runs path with no
    // arguments.
    const char *const argv[] = {path, a1, a2, a3, nullptr};
    return UPDTRun(argv, {.logAs = nullptr, .flags = kCmdFlags});
}

constexpr int kKivraChecks = 5;

// The event daemon must be gone before the power-off: it would otherwise
// program the board itself on its way down.
void WaitForKivra()
{
    int pid = HOLKCFileReadUint(UPDT_KIVRA_PID_PATH);
    // 0 and negative ids would address process groups or every process.
    if (pid <= 0)
        return;
    // Up to five checks one second apart give the daemon about five seconds to end by itself
    // before it is killed.
    for (int left = kKivraChecks; left > 0; --left) {
        if (!HOLKCProcIsAlive(pid))
            return;
        HOLKC_LOG(LOG_ERR, "Waiting for kivra terminatation --- %d", left);
        sleep(1);
    }
    HOLKC_LOG(LOG_ERR, "Send SIGKILL to Kivra");
    // After SIGKILL it waits three seconds and returns; the pid is not checked again.
    kill(pid, SIGKILL);
    sleep(3);
}

// The clock of the board: 0 with the time of day, or -1 (logged).
int ReadBoardClock(int *hour, int *minute, int *second)
{
    VORN_RTC_TIME rtc;
    {
        // The holder is scoped to this block, so the device descriptor is released on each way out
        // of it, before the fields are copied out.
        HOLKCFd fd(VORNBiosOpen());
        if (fd.get() < 0) {
            HOLKC_LOG(LOG_ERR, "Failed to get device.");
            return -1;
        }
        memset(&rtc, 0, sizeof rtc);
        if (ioctl(fd.get(), VORN_BIOS_IOCTL_RTC_READ, &rtc) < 0) {
            HOLKC_LOG(LOG_ERR, "Failed to get current time.");
            return -1;
        }
    }
    *second = rtc.second;
    *minute = rtc.minute;
    *hour = rtc.hour;
    return 0;
}

} // namespace

UPDTPowerOnTime UPDTNextPowerOnTime(int hour, int minute, int second, int offset)
{
    // The sum stays small: minute + offset is at most 61, and the seconds rule makes it at most
    // 62, so one subtraction of 60 suffices. Example: 23:59:45 with offset 2 gives 61, then 62, so
    // minute 2 and hour 24, wrapped to 0: 00:02.
    uint8_t m = static_cast<uint8_t>(minute + offset);
    uint8_t h = static_cast<uint8_t>(hour);
    // Example: 10:15:30 with offset 1 gives 10:17, while 10:15:29 gives 10:16.
    if (second > 29)
        ++m;
    if (m > 59) {
        m = static_cast<uint8_t>(m - 60);
        ++h;
    }
    if (h > 23)
        h = static_cast<uint8_t>(h - 24);
    return UPDTPowerOnTime{h, m};
}

int UPDTSetNextPowerOn()
{
    WaitForKivra();

    int hour = 0, minute = 0, second = 0, offset = 0;
    if (!InstalledSystem()) {
        if (ReadBoardClock(&hour, &minute, &second) != 0)
            return -1;
        offset = 1;
    } else {
        time_t now = time(nullptr);
        struct tm local;
        if (localtime_r(&now, &local) == nullptr)
            memset(&local, 0, sizeof local);
        second = local.tm_sec;
        minute = local.tm_min;
        hour = local.tm_hour;
        offset = 2;
    }
    UPDTPowerOnTime at = UPDTNextPowerOnTime(hour, minute, second, offset);

    POWER_ON_SCHEDULE schedule;
    memset(&schedule, 0, sizeof schedule);
    schedule.count = 1;
    schedule.enabled = 1;
    // POWER_ON_ENTRY takes the minute before the hour.
    schedule.entry[0] = POWER_ON_ENTRY{at.minute, at.hour, 0x7F};
    if (VORNExternalAutoPowerOnHwSet(&schedule) != 0) {
        HOLKC_LOG(LOG_ERR, "Failed to set next power-on. please do it manually.");
        return -1;
    }
    return 0;
}

int UPDTReplaceRebootBinary()
{
    // The rename comes first because the saved command is the source of every copy below; when it
    // fails, nothing has been changed.
    if (rename(UPDT_REBOOT_PATH, UPDT_REBOOT_SAVED_PATH) != 0) {
        HOLKC_LOG(LOG_ERR, "failed to backup reboot binary.");
        return -1;
    }
    if (InstalledSystem()) {
        // Each step returns at its first failure; the steps before it stay done.
        if (unlink(UPDT_POWEROFF_PATH) != 0) {
            HOLKC_LOG(LOG_ERR, "failed to remove original poweroff.");
            return -1;
        }
        if (unlink(UPDT_HALT_PATH) != 0) {
            HOLKC_LOG(LOG_ERR, "failed to remove original halt.");
            return -1;
        }
        if (int rc = Run("/bin/cp", "-af", UPDT_REBOOT_SAVED_PATH, UPDT_POWEROFF_PATH); rc != 0) {
            HOLKC_LOG(LOG_ERR, "failed to create new poweroff.");
            return rc;
        }
        if (int rc = Run("/bin/cp", "-af", UPDT_REBOOT_SAVED_PATH, UPDT_HALT_PATH); rc != 0) {
            HOLKC_LOG(LOG_ERR, "failed to create new halt.");
            return rc;
        }
    }
    // "updater" is a relative name, found in the working directory, which kCmdFlags keep for the
    // child.
    if (int rc = Run("/bin/cp", "-af", "updater", UPDT_REBOOT_PATH); rc != 0) {
        HOLKC_LOG(LOG_ERR, "failed to create new reboot.");
        return rc;
    }
    return 0;
}

int UPDTRestoreRebootBinary()
{
    struct stat st;
    // lstat, so a saved command that is a symbolic link still counts as present.
    if (lstat(UPDT_REBOOT_SAVED_PATH, &st) != 0) {
        HOLKC_LOG(LOG_ERR, "backup file does not exist.");
        return -1;
    }
    if (unlink(UPDT_REBOOT_PATH) != 0) {
        HOLKC_LOG(LOG_ERR, "failed to remove replaced reboot.");
        return -1;
    }
    if (rename(UPDT_REBOOT_SAVED_PATH, UPDT_REBOOT_PATH) != 0) {
        HOLKC_LOG(LOG_ERR, "failed to restore reboot binary.");
        return -1;
    }
    if (!InstalledSystem())
        return 0;
    if (unlink(UPDT_POWEROFF_PATH) != 0) {
        HOLKC_LOG(LOG_ERR, "failed to remove replaced poweroff.");
        return -1;
    }
    if (unlink(UPDT_HALT_PATH) != 0) {
        HOLKC_LOG(LOG_ERR, "failed to remove replaced halt.");
        return -1;
    }
    // The links name /sbin/reboot by its absolute path, so poweroff and halt run whatever lies at
    // that path.
    if (int rc = Run("/bin/ln", "-s", UPDT_REBOOT_PATH, UPDT_POWEROFF_PATH); rc != 0) {
        HOLKC_LOG(LOG_ERR, "failed to restore poweroff.");
        return rc;
    }
    if (int rc = Run("/bin/ln", "-s", UPDT_REBOOT_PATH, UPDT_HALT_PATH); rc != 0) {
        HOLKC_LOG(LOG_ERR, "failed to restore halt.");
        return rc;
    }
    return 0;
}

int UPDTRebootEntry(const char *argv0)
{
    if (argv0 == nullptr) {
        HOLKC_LOG(LOG_ERR, "Invalid parameter.");
        return -1;
    }
    // Only the last component counts: "/sbin/reboot" and "reboot" match, "reboot.bak" does not.
    const char *slash = strrchr(argv0, '/');
    const char *name = slash != nullptr ? slash + 1 : argv0;
    if (strcmp(name, "reboot") != 0)
        return 1;
    // When the power-on cannot be set, poweroff is not run, and 0 is returned all the same.
    if (UPDTSetNextPowerOn() != 0)
        return 0;
    (void)Run(UPDT_POWEROFF_PATH, nullptr, nullptr, nullptr);
    return 0;
}
