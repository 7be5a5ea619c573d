// The updater's entry: start-up, options, and the choice between the side
// modes and the update road.
#include <csignal>
#include <cstdio>
#include <syslog.h>
#include <unistd.h>

#include "holkc/conf.h"
#include "flow/updater_hook.h"
#include "flow/updater_options.h"
#include "updater_paths.h"
#include "updater_progress.h"
#include "flow/updater_road.h"
#include "flow/updater_side_modes.h"
#include "flow/updater_softcheck.h"
#include "updater_state.h"
#include "vorn/boot.h"
#include "holkc/log.h"

int main(int argc, char **argv)
{
    // Every command the updater starts is waited for and judged by its status.
    // A SIGCHLD ignored by whoever started us would have the kernel reap the
    // children first, and the waits would tell nothing.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGCHLD, &dfl, nullptr);

    int bootDeviceSupport = VORNBootDeviceSupport();
    gSupportEmmcBoot = HOLKCConfKeyIsYes("support_emmc_boot");
    HOLKC_LOG(LOG_ERR, "Start of the updater...");
    UPDTLog("Start of the update...");
    std::snprintf(gszLang, sizeof gszLang, "%s", "enu");
    std::snprintf(gszVolumePath, sizeof gszVolumePath, "%s", "/volume1");

    UPDTOptions opt = {};
    switch (UPDTParseOptions(argc, argv, &opt)) {
    case UPDT_OPTIONS_HELP: return 0;
    case UPDT_OPTIONS_INVALID: return -1;
    default: break;
    }

    gIsNetInstall = access(UPDT_INITRD_PATH, F_OK) != 0;

    if (!gIsNetInstall) {
        if (opt.diskCheck) {
            HOLKC_LOG(LOG_ERR, "Bad parameters: is network install: %d", gIsNetInstall);
            return -1;
        }
        if (opt.recoverCheck) {
            return UPDTCheckRecoverPatch(opt.recoverRoot);
        }
        if (opt.softCheck) {
            return UPDTSoftCheck();
        }
        if (opt.preHook) {
            return UPDTHookRunAll(1);
        }
        if (opt.postHook) {
            return UPDTHookRunAll(0);
        }
    } else {
        // A network install has no soft pre-check and no hooks: -p and -k
        // are ignored and the update runs.
        UPDTRunNetInstallHook();
        if (opt.diskCheck) {
            return UPDTCheckDiskVersion();
        }
        if (opt.recoverCheck) {
            return UPDTCheckRecoverPatch(opt.recoverRoot);
        }
    }

    return UPDTRunUpdate(argv[0], &opt, bootDeviceSupport);
}
