// The updater in place of the system's reboot command: a later "reboot"
// powers the appliance off and has the board power it on again a minute or
// two later. No path of main uses it.
#pragma once

#include <cstdint>

inline constexpr char UPDT_REBOOT_PATH[] = "/sbin/reboot";
inline constexpr char UPDT_REBOOT_SAVED_PATH[] = "/sbin/reboot.bak";
inline constexpr char UPDT_POWEROFF_PATH[] = "/sbin/poweroff";
inline constexpr char UPDT_HALT_PATH[] = "/sbin/halt";
inline constexpr char UPDT_KIVRA_PID_PATH[] = "/var/run/kivra.pid";

// Programs the board to power on at the next whole minute that leaves time
// to power off (after the event daemon has ended). 0 or -1.
int UPDTSetNextPowerOn();

// Moves "/sbin/reboot" to "/sbin/reboot.bak" and copies "updater" of the
// current directory in its place; on the installed system "/sbin/poweroff"
// and "/sbin/halt" become copies of the system's reboot command. 0; -1 when a
// rename or removal fails or a copy could not run or was killed; else the
// failing copy's exit status.
int UPDTReplaceRebootBinary();

// Puts the saved reboot command back; on the installed system "/sbin/poweroff"
// and "/sbin/halt" become symbolic links to it. 0; -1 when the saved command
// is missing, a removal or the rename fails, or a link command could not run
// or was killed; else the failing link command's exit status.
int UPDTRestoreRebootBinary();

// For the program invoked as argv0: -1 for null, 1 when its last path
// component is not "reboot", else 0 after setting the next power-on and, when
// that worked, running "/sbin/poweroff".
int UPDTRebootEntry(const char *argv0);

// The power-on time from the time of day now: minute + offset, one more when
// the second is past 29, carried into the hour and wrapped at midnight.
struct UPDTPowerOnTime {
    uint8_t hour;
    uint8_t minute;
};
UPDTPowerOnTime UPDTNextPowerOnTime(int hour, int minute, int second, int offset);
