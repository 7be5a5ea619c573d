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

// Whether root may run name, a program of the package ("updater_manutil",
// "uboot_do_upd.sh") in the patch directory the road holds
// (updater_patch_dir.h), by the trust policy for programs of a package
// directory (holkc/safefile.h). where is where the road found the directory
// (HOLKC_PROGRAM_OWN_DIR when it is the running program's own directory,
// HOLKC_PROGRAM_WALKED_DIR when it was found by the walk), which says how
// far its programs are trusted. shown is the program's path for messages.
// False is logged with the reason.
bool UPDTPatchProgramIsTrusted(int where, const char *name, const char *shown);

// Runs "uboot_do_upd.sh" of the patch directory the road holds, with that
// directory as its working directory, when there is one. where as for
// UPDTPatchProgramIsTrusted. -1 when the script may not be run, or the
// shell could not be run or was killed by a signal; the script's exit status
// is not examined. Otherwise 0.
int VORNRedBootUpdCheckAndApply(int where);

// The analysis of a small update (-r): 0 when the patch in gszPatchDir is
// built for this model (same identity, case ignored), else -1 (logged).
int UPDTCheckSmallUpdateUnique();

// Removes the directory "b@ckup" of the patch directory; failures are logged.
void UPDTRemoveBackupDir();

// First step of the failure tail: on an installed build 7135 the packages'
// "hrx-upgrade" upgrade reason is cleared. Logs only.
void UPDTResetUpgradeReason();
