// Shell and mount helpers of the update flow.
//
// UPDTExecute is the shell runner for the fixed command lines of the program.
// The unmount helper takes its path from its callers, so it runs /bin/umount
// from an argument vector: no shell ever sees that text.

#include "updater_util.h"

#include <cstdlib>
#include <sys/wait.h>
#include <syslog.h>

#include "holkc/proc.h"
#include "updater_state.h"

int UPDTExecute(const char *cmd)
{
    if (cmd == nullptr) {
        return -1;
    }
    int status = system(cmd);
    if (status == -1) {
        syslog(LOG_ERR, "%s:%d %s(%d): failed to execute cmd=[%s], ret = %d", __FILE_NAME__,
               __LINE__, __func__, __LINE__, cmd, -1);
        return -1;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return 0;
    }
    // A shell killed by a signal is reported as the shell itself would report
    // a killed command: 128 plus the signal number.
    int ret = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    syslog(LOG_ERR, "%s:%d %s(%d): failed to execute cmd=[%s], ret = %d", __FILE_NAME__, __LINE__,
           __func__, __LINE__, cmd, ret);
    return -1;
}

int UPDTUnmount(const char *path)
{
    if (path == nullptr) {
        return -1;
    }
    const char *const argv[] = {"/bin/umount", gIsNetInstall ? "-f" : "-R", path, nullptr};
    return HOLKCProcExecv(argv[0], 0, argv);
}
