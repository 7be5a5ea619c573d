/*
 * Deletes the flash partitions' backup directory inside the patch directory by running "/bin/rm
 * -rf" through UPDTRun, quietly; a non-zero result is only logged, and the caller never sees it.
 */
#include <cstdio>
#include <syslog.h>

#include "updater_paths.h"
#include "updater_road.h"
#include "updater_state.h"
#include "updater_util.h"

void UPDTRemoveBackupDir()
{
    char path[4096];
    std::snprintf(path, sizeof path, "%s/%s", gszPatchDir, UPDT_FLASH_BACKUP_DIR);
    // gszPatchDir is absolute: the path never begins with "-".
    const char *const argv[] = {"/bin/rm", "-rf", path, nullptr};
    int r = UPDTRun(argv, {.logAs = nullptr, .flags = UPDT_QUIET_FLAGS});
    if (r != 0) {
        syslog(LOG_ERR, "%s:%d fail to remove %s [%d]", __FILE_NAME__, __LINE__, path, r);
    }
}
