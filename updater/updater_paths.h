// Fixed paths and names that more than one room of the updater uses.
#pragma once

// The message file the user interface shows: one key=value line.
inline constexpr char UPDT_MESSAGE_FILE[] = "/tmp/update.message";
inline constexpr char UPDT_MESSAGE_KEY[] = "extramsg";
inline constexpr char UPDT_MESSAGE_FORMAT[] = "%s=\"%s\"\n";

// The directory of the patch directory that holds the flash partitions'
// backups ("mtd_<name>") for the rollback.
inline constexpr char UPDT_FLASH_BACKUP_DIR[] = "b@ckup";
