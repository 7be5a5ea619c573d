#include "updater_flash_common.h"

#include <syslog.h>

#include "updater_paths.h"
#include "updater_sync.h"
#include "updater_text.h"
#include "updater_util.h"

bool gPartitionChanged[UPDT_PATCH_TABLE_ROWS] = {};
bool gEntryOnly[UPDT_PATCH_TABLE_ROWS] = {};

bool UPDTFreshBackupDir(const char *caller, char (&dir)[1024])
{
    if (!UPDTFormatWhole(dir, "%s/%s", gszPatchDir, UPDT_FLASH_BACKUP_DIR)) {
        syslog(LOG_ERR, "%s:%d(%s) no backup path in [%s]", __FILE_NAME__, __LINE__, caller,
               gszPatchDir);
        return false;
    }
    char display[2100];
    UPDTFormatWhole(display, "/bin/rm -rf %s/%s; /bin/mkdir -p %s/%s", gszPatchDir,
                    UPDT_FLASH_BACKUP_DIR, gszPatchDir, UPDT_FLASH_BACKUP_DIR);
    syslog(LOG_ERR, "szCmd=[%s]", display);
    // As in "rm; mkdir": only mkdir's result decides.
    return UPDTMakeFreshDir(dir, {.display = display}).made == 0;
}

bool UPDTBackupPartition(const char *caller, const char *dev, const char *file, uint32_t size)
{
    char cmd[2100];
    UPDTFormatWhole(cmd, "/bin/dd if=\"%s\" of=\"%s\" bs=16384", dev, file);
    syslog(LOG_ERR, "%s(%d): command=[%s]", caller, __LINE__, cmd);
    char in[64];
    char out[1150];
    if (!UPDTFormatWhole(in, "if=%s", dev) || !UPDTFormatWhole(out, "of=%s", file))
        return false;
    const char *const dd[] = {"/bin/dd", in, out, "bs=16384", nullptr};
    if (UPDTRun(dd, {.display = cmd}) != 0)
        return false;
    // The backup is all that is left of the old image once the partition is
    // erased: it must hold the whole partition as the flash holds it now.
    if (UPDTSameAsDevice(caller, file, dev, size) != 0) {
        syslog(LOG_ERR, "%s(%d): backup [%s] does not match [%s]", caller, __LINE__, file, dev);
        return false;
    }
    // The backup must be on the medium before the partition is erased; its
    // write-out goes on while the next partition is copied.
    UPDTStartWriteOut(file);
    return true;
}
