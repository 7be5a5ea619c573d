/*
 * Builds root (a null root counts as none) plus "/.vorn/patch" and checks that patch copy with
 * VORNBootVerifyPatch; returns 0 when it passes, otherwise logs and returns -1.
 */
#include <cstdio>
#include <syslog.h>

#include "updater_boot_install.h"
#include "updater_side_modes.h"

int UPDTCheckRecoverPatch(const char *root)
{
    char dir[1024];
    std::snprintf(dir, sizeof dir, "%s%s", root != nullptr ? root : "", "/.vorn/patch");
    if (VORNBootVerifyPatch(dir) == 0) {
        return 0;
    }
    syslog(LOG_ERR, "%s:%d fail to verify recover patch at %s", __FILE_NAME__, __LINE__, dir);
    return -1;
}
