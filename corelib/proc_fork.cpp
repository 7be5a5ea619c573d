#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "holkc/err.h"
#include "holkc/lock_table.h"
#include "holkc/proc.h"
#include "proc_internal.h"
#include "holkc/log.h"

namespace {

void NullStdio()
{
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0) {
        return;
    }
    dup2(fd, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    if (fd > 2) {
        close(fd);
    }
}

void KeepOnlyPath()
{
    const char *path = getenv("PATH");
    // Copied: clearenv may release what getenv pointed into.
    bool hadPath = path != nullptr;
    std::string kept = hadPath ? path : "";
    clearenv();
    if (hadPath) {
        setenv("PATH", kept.c_str(), 1);
    }
}

// The steps of the flags in a new child, in their fixed order; results are
// ignored. An intermediate child of HOLKC_FORK_DOUBLE never returns.
void PrepareChild(int flags, std::optional<holkc_proc::SigchldWaitableScope> &sigchld)
{
    if (flags & HOLKC_FORK_PRIO_ZERO) {
        setpriority(PRIO_PROCESS, 0, 0);
    }
    if (flags & HOLKC_FORK_PATH_ONLY) {
        KeepOnlyPath();
    }
    if (flags & (HOLKC_FORK_CLOSE_LOCKS | HOLKC_FORK_CLOSE_FDS)) {
        HOLKCFileLockTableCloseAll();
    }
    if (flags & HOLKC_FORK_NULL_STDIO) {
        NullStdio();
    }
    if (flags & HOLKC_FORK_CLOSE_FDS) {
        long max = sysconf(_SC_OPEN_MAX);
        for (long fd = 3; fd < max; ++fd) {
            close(static_cast<int>(fd));
        }
    }
    if (flags & HOLKC_FORK_DOUBLE) {
        // The grandchild goes on with the caller's own SIGCHLD action.
        if (sigchld) {
            sigchld->Restore();
        }
        pid_t pid = fork();
        if (pid < 0) {
            HOLKC_LOG(LOG_ERR, "Failed to fork(). errno=[%d/%m]", errno);
            _exit(255);
        }
        if (pid > 0) {
            _exit(0);
        }
        usleep(1);
    }
    if (flags & HOLKC_FORK_SETSID) {
        setsid();
    }
    if (flags & HOLKC_FORK_CHDIR_ROOT) {
        if (chdir("/") != 0) {
            // Nothing to do about it in the child.
        }
    }
}

} // namespace

pid_t HOLKCProcFork(int flags)
{
    fflush(nullptr);
    // Only the double fork waits here; its intermediate child must not be
    // reaped behind our back or its exit status would be lost.
    std::optional<holkc_proc::SigchldWaitableScope> sigchld;
    if (flags & HOLKC_FORK_DOUBLE) {
        sigchld.emplace();
    }
    pid_t pid = fork();
    if (pid < 0) {
        HOLKC_ERR_SET(HOLKC_ERR_FORK);
        return -1;
    }
    if (pid == 0) {
        PrepareChild(flags, sigchld);
        return 0;
    }
    if ((flags & HOLKC_FORK_DOUBLE) == 0) {
        return pid;
    }
    int status = 0;
    if (holkc_proc::WaitChild(pid, &status) == -1) {
        return errno == ECHILD ? 1 : -1;
    }
    // Success only when the intermediate child exited, and with 0: one killed
    // by a signal has a zero exit-code byte too.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : -1;
}
