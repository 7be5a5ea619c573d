/*
 * Makes SIGCHLD waitable, puts the caller's action back, and waits for a child while retrying
 * interrupted waits.
 */
#include <cerrno>
#include <csignal>
#include <sys/wait.h>

#include "proc_internal.h"

namespace holkc_proc {

bool SigchldMakeWaitable(struct sigaction *saved)
{
    if (sigaction(SIGCHLD, nullptr, saved) != 0) {
        return false;
    }
    // With SA_SIGINFO set, the action is an info handler, so sa_handler is not taken as SIG_IGN
    // then.
    bool ignored = saved->sa_handler == SIG_IGN && (saved->sa_flags & SA_SIGINFO) == 0;
    if (!ignored && (saved->sa_flags & SA_NOCLDWAIT) == 0) {
        return false;
    }
    struct sigaction waitable = *saved;
    waitable.sa_flags &= ~SA_NOCLDWAIT;
    if (ignored) {
        waitable.sa_handler = SIG_DFL;
    }
    return sigaction(SIGCHLD, &waitable, nullptr) == 0;
}

void SigchldRestore(const struct sigaction *saved)
{
    // A failed sigaction is ignored, and errno is kept for the caller's own error report.
    int savedErrno = errno;
    sigaction(SIGCHLD, saved, nullptr);
    errno = savedErrno;
}

pid_t WaitChild(pid_t pid, int *status)
{
    pid_t rc;
    do {
        rc = waitpid(pid, status, 0);
    } while (rc == -1 && errno == EINTR);
    return rc;
}

} // namespace holkc_proc
