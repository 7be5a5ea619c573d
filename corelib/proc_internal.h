// Shared pieces of the process helpers (not part of the public interface).
#pragma once

#include <csignal>
#include <cstdarg>
#include <sys/types.h>

namespace holkc_proc {

// While SIGCHLD is ignored (SIG_IGN, typically inherited from whoever started
// the program) or carries SA_NOCLDWAIT, the kernel reaps children on its own
// and waitpid fails with ECHILD, so a failed command would look like one that
// had already been reaped. Code that waits for its child first makes SIGCHLD
// waitable: SA_NOCLDWAIT is dropped and SIG_IGN becomes SIG_DFL. Returns true
// when it changed the action; saved then holds the action to put back.
bool SigchldMakeWaitable(struct sigaction *saved);
void SigchldRestore(const struct sigaction *saved);

// Scope form of the two calls above.
class SigchldWaitableScope {
public:
    SigchldWaitableScope() : changed_(SigchldMakeWaitable(&saved_)) {}
    ~SigchldWaitableScope() { Restore(); }
    SigchldWaitableScope(const SigchldWaitableScope &) = delete;
    SigchldWaitableScope &operator=(const SigchldWaitableScope &) = delete;
    // Puts the caller's action back now (also used in a child that goes on to
    // run the caller's code).
    void Restore()
    {
        if (changed_) {
            SigchldRestore(&saved_);
            changed_ = false;
        }
    }

private:
    struct sigaction saved_ = {};
    bool changed_;
};

// waitpid with no options, repeated while interrupted. Returns waitpid's
// result; errno holds the cause of a failure.
pid_t WaitChild(pid_t pid, int *status);

// Runs path in a child prepared by HOLKCProcFork(flags) and waits for it. The
// argument vector is argv, or, when argv is null, path followed by the
// arguments of args up to a null pointer. stdoutFd, when 0 or above, becomes
// the child's standard output. Result as HOLKCProcExecl.
int ExecAndWait(const char *path, int flags, const char *const argv[], va_list *args, int stdoutFd);

} // namespace holkc_proc
