#include <cstdio>
#include <syslog.h>
#include <unistd.h>

#include "updater_road.h"
#include "updater_state.h"
#include "updater_util.h"

namespace {
constexpr char kScript[] = "uboot_do_upd.sh";
} // namespace

int VORNRedBootUpdCheckAndApply()
{
    if (access(kScript, F_OK) != 0) {
        syslog(LOG_ERR, "%s:%d %s(%d): Skip bootloader update, no %s exists", __FILE_NAME__,
               __LINE__, __func__, __LINE__, kScript);
        return 0;
    }
    // The shell runs the script of the working directory directly, with the
    // updater's environment and standard streams, and is waited for. The
    // script's own exit status is its business; a shell that could not be
    // started, or that a signal ended, leaves the boot loader's state unknown.
    // (Under an extra "sh -c" a killed script would look like an exit status.)
    char cmd[64];
    std::snprintf(cmd, sizeof cmd, "/bin/sh %s", kScript);
    char path[sizeof gszPatchDir + sizeof kScript + 1];
    std::snprintf(path, sizeof path, "%s/%s", gszPatchDir, kScript);
    const char *const argv[] = {"/bin/sh", kScript, nullptr};
    if (!UPDTProgramTrusted(path) || UPDTRun(argv, {.logAs = nullptr}) < 0) {
        syslog(LOG_ERR, "%s:%d %s(%d):Execute %s Error", __FILE_NAME__, __LINE__, __func__,
               __LINE__, cmd);
        return -1;
    }
    return 0;
}
