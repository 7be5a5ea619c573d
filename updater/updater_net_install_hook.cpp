/*
 * Runs a fixed hook script through the shell when it exists, and logs only a run that exits with
 * status 0.
 */
#include <cstdlib>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "updater_side_modes.h"

void UPDTRunNetInstallHook()
{
    static constexpr char kHook[] = "/usr/vorn/etc/rc.d/J30DisableNCQ.sh";
    if (access(kHook, F_OK) != 0) {
        return;
    }
    int status = std::system(kHook);
    // A status of -1 means no shell could be run; a script killed by a signal is not logged.
    if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        syslog(LOG_ERR, "%s:%d Disable NCQ done", __FILE_NAME__, __LINE__);
    }
}
