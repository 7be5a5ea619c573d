// The updater's own error numbers: the exit status, the negated value of the
// progress line and the number in "Failed to accomplish the update! (errno = %d)".
#pragma once

enum : int {
    UPDT_ERR_OPEN_CWD = 1,        // "." cannot be opened at the start of the road
    UPDT_ERR_RETURN_CWD = 2,      // changing back to the start directory failed
    UPDT_ERR_CHDIR_PATCH = 3,     // the patch directory cannot be entered
    UPDT_ERR_MOUNT_ROOT = 5,      // the installed system's root partition cannot be mounted
    UPDT_ERR_SYS_VERSION = 6,     // the installed system's version record is missing or invalid
    UPDT_ERR_PATCH_VERSION = 7,   // the patch's VERSION is missing or invalid
    UPDT_ERR_SYS_UNIQUE = 8,      // the installed system's model identity is missing
    UPDT_ERR_PATCH_UNIQUE = 9,    // the patch's model identity is missing
    UPDT_ERR_NOT_NEWER = 10,      // the patch's build is not newer than the installed one
    UPDT_ERR_UNIQUE_DIFFERS = 12, // model identities of patch and system differ
    UPDT_ERR_MAJOR = 13,          // a major version below 2, or no memory for the package list
    UPDT_ERR_BACKUP = 15,         // backup of the eMMC boot files or the flash partitions failed
    UPDT_ERR_SPACE = 16,          // analysis: no room
    UPDT_ERR_EMMC_INSTALL =
        16,                 // flash stage: installing the boot files (eMMC or boot device) failed
    UPDT_ERR_FIS_READ = 18, // the FIS directory cannot be read
    UPDT_ERR_PREPARE = 19,  // boot-loader script or patch-table initialisation failed
    UPDT_ERR_GATE = 20,     // analysis: version gate or packages
    UPDT_ERR_FLASH_WRITE = 20, // flash stage: writing the flash partitions failed
    UPDT_ERR_OPTION = 21,      // bad option (progress "A" -21)
    UPDT_ERR_VERIFY =
        21, // eMMC or boot-device files not verified, or the boot device not taken or released
    UPDT_ERR_NO_MEMORY = 21,     // flash stage: no memory for the FIS list
    UPDT_ERR_DRIVER_BUFFER = 23, // the MTD driver buffer call failed (not ENOSYS)
    UPDT_ERR_STAGE = 26,         // placing the system archive on the volume failed
    UPDT_ERR_SOFT_CHECK = 62,    // soft pre-check: the update should not continue
    UPDT_ERR_MIGRATION = 61,     // migration backup failed on a dual-head model
};
