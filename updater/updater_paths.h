// Fixed paths and names that more than one room of the updater uses.
#pragma once

// The message file the user interface shows: one key=value line.
inline constexpr char UPDT_MESSAGE_FILE[] = "/tmp/update.message";
inline constexpr char UPDT_MESSAGE_KEY[] = "extramsg";
inline constexpr char UPDT_MESSAGE_FORMAT[] = "%s=\"%s\"\n";

// The directory of the patch directory that holds the flash partitions'
// backups ("mtd_<name>") for the rollback.
inline constexpr char UPDT_FLASH_BACKUP_DIR[] = "b@ckup";

// Where the installed system's root partition is mounted while the updater
// reads or writes it.
inline constexpr char UPDT_ROOT_MOUNT_POINT[] = "/tmpRoot";

// The installed system's version records (key=value lines).
inline constexpr char UPDT_SYS_VERSION_FILE[] = "/etc.defaults/VERSION";
inline constexpr char UPDT_SYS_INFO_FILE[] = "/etc.defaults/vorninfo.conf";

// The migration copy of a patch, below the installed system's root.
inline constexpr char UPDT_MIGRATION_PATCH_DIR[] = "/.vorn/patch";

// Present when the appliance boots its installed system; a network install
// has none.
inline constexpr char UPDT_INITRD_PATH[] = "/initrd";
