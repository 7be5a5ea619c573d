// The update road: everything a run does after the mode choice has picked the
// update, and its named steps.
#pragma once

#include "updater_options.h"

// The system call of the appliance's kernel that provides (1) and releases (0)
// the MTD driver's buffer for the flash stage.
inline constexpr long UPDT_SYS_MTD_DRIVER_BUFFER = 405;

// Runs the update: start directory, patch directory, analysis, preparation,
// boot-loader script, flash stage, post-action, completion, clean-up and the
// failure tail. argv0 is the program's own path, which names the patch
// directory; bootDeviceSupport is the boot-device answer asked at start-up.
// Returns the exit status: 0 or the updater's error number.
int UPDTRunUpdate(const char *argv0, const UPDTOptions *opt, int bootDeviceSupport);

// System call 405 with 1 and with 0: 0, or -1 with errno (ENOSYS off the
// appliance, which callers accept).
int UPDTMtdDriverBufferAlloc();
int UPDTMtdDriverBufferFree();

// Whether root may run the package's program at path ("updater_manutil",
// "uboot_do_upd.sh" of the patch directory, which is the working directory):
// a regular file at its name, or a link that resolves inside the patch
// directory to one, and nothing an open would wait on. Its
// owner and mode are the package's (tar keeps what the builder had); the
// directory was trusted when it was entered. False is logged.
bool UPDTPatchProgramIsRegular(const char *path);

// Runs "uboot_do_upd.sh" of the current directory (the patch directory) when
// there is one. -1 when the shell could not be run or was killed by a signal;
// the script's exit status is not examined. Otherwise 0.
int VORNRedBootUpdCheckAndApply();

// The analysis of a small update (-r): 0 when the patch in gszPatchDir is
// built for this model (same identity, case ignored), else -1 (logged).
int UPDTCheckSmallUpdateUnique();

// Removes the directory "b@ckup" of the patch directory; failures are logged.
void UPDTRemoveBackupDir();

// First step of the failure tail: on an installed build 7135 the packages'
// "hrx-upgrade" upgrade reason is cleared. Logs only.
void UPDTResetUpgradeReason();
