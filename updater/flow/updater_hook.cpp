// Pre- and post-update hooks: actions built into the updater that its caller
// runs before (-k pre) and after (-k post) an update. Each hook runs in a
// child process of its own with its standard streams on "/dev/null".

#include "updater_hook.h"

#include <cerrno>
#include <cstdint>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "holkc/keyvalue.h"
#include "holkc/proc.h"
#include "updater_number.h"
#include "updater_paths.h"
#include "holkc/log.h"

namespace {

constexpr int kHardHook = 2;

// The build number of the running system; 0 when it cannot be read.
int CurrentBuild()
{
    char buf[16] = {};
    if (HOLKCFileGetKeyValue(UPDT_SYS_VERSION_FILE, "buildnumber", buf, sizeof buf, 0) < 0) {
        HOLKC_LOG(LOG_ERR, "Failed to get buildnum from %s", UPDT_SYS_VERSION_FILE);
    }
    return UPDTStrToInt(buf);
}

// The exit status that carries a hook's result: only 8 bits survive, so a
// failure whose low byte is 0 (256, 512, ...) must not turn into a success.
int ExitStatusOf(int result)
{
    if (result == 0) {
        return 0;
    }
    int low = result & 0xFF;
    return low != 0 ? low : 1;
}

} // namespace

const UPDTHookEntry gPreHookTable[] = {
    {0, UPDTHookNoop, kHardHook},
    {0, nullptr, 0},
};

const UPDTHookEntry gPostHookTable[] = {
    {0, nullptr, 0},
};

int UPDTHookNoop()
{
    return 0;
}

int UPDTHookRun(int (*function)())
{
    if (function == nullptr) {
        HOLKC_LOG(LOG_ERR, "bad parameter");
        return -1;
    }
    pid_t pid = HOLKCProcForkCloseIo();
    if (pid == 0) {
        _exit(ExitStatusOf(function()));
    }
    if (pid < 0) {
        HOLKC_LOG(LOG_ERR, "fork failed");
        return -1;
    }
    int status = 0;
    pid_t waited;
    while ((waited = waitpid(pid, &status, 0)) == -1 && errno == EINTR) {
    }
    if (waited == -1) {
        HOLKC_LOG(LOG_ERR, "failed to wait for hook process %d, errno=%m", static_cast<int>(pid));
        return -1;
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    // Killed by a signal: a failure, numbered as a shell numbers it.
    return 128 + WTERMSIG(status);
}

int UPDTHookExec(const UPDTHookEntry *row, int currentBuild)
{
    if (row == nullptr) {
        HOLKC_LOG(LOG_ERR, "bad parameter");
        return -1;
    }
    if (row->version != 0) {
        // Unsigned, so that a negative build number in the file counts as
        // newer than every hook.
        if (static_cast<uint32_t>(row->version) < static_cast<uint32_t>(currentBuild)) {
            return 0;
        }
        HOLKC_LOG(LOG_ERR, "execute hook action for version: %d", row->version);
    }
    int r = UPDTHookRun(row->function);
    if (r != 0) {
        HOLKC_LOG(LOG_ERR, "failed to execute action: %d", row->version);
    }
    return r;
}

int UPDTHookRunTable(const UPDTHookEntry *table, int isPre, int currentBuild)
{
    if (table == nullptr) {
        return 0;
    }
    for (const UPDTHookEntry *row = table; row->function != nullptr; ++row) {
        int r = UPDTHookExec(row, currentBuild);
        if (r == 0) {
            continue;
        }
        if (isPre == 1) {
            if (row->type == kHardHook) {
                HOLKC_LOG(LOG_ERR, "upgrade flow is interruptted by hard type pre-hook, err=%d", r);
                return r;
            }
        } else {
            HOLKC_LOG(LOG_ERR, "post-hook of version %d failed, err=%d", row->version, r);
        }
    }
    return 0;
}

int UPDTHookRunAll(int isPre)
{
    int currentBuild = CurrentBuild();
    return UPDTHookRunTable(isPre == 1 ? gPreHookTable : gPostHookTable, isPre, currentBuild);
}
