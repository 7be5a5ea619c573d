// Shared pieces of the process helpers (not part of the public interface).
#pragma once

#include <csignal>
#include <spawn.h>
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

// The descriptors of the calling thread's open lock-file streams (at most
// max of them); a forked child closes them in its after-fork handler.
int LockTableStreamFds(int *fds, int max);

// The descriptor step source that stands for "/dev/null".
constexpr int kDevNull = -100;

// The spawn route: posix_spawn, for the helpers whose child-side work is only
// placing descriptors, a new session and a working directory. No page tables
// are copied, which makes a short-lived program markedly cheaper to start than
// with fork. It is built where the C library has a working directory step and
// a new session among posix_spawn's steps (glibc 2.29 and later; the build's
// HOLKC_SPAWN_ROUTE); elsewhere, or when the build forces it, every child is
// forked.
//
// Taken by the exec helpers only where posix_spawn reports a refused exec as
// its result: an emulator that runs the spawned child as a plain fork lets it
// exit with 127 instead, which cannot be told from a program's own 127, where
// a forked child of ours gives 255. 1: usable; 0: not built, or the refusal
// is not reported; -1: no child could be made to find out (errno set).
int SpawnRouteCheck();
// The same as a yes or no (-1 counts as no).
bool SpawnRouteUsable();

#if HOLKC_SPAWN_ROUTE
// A child started with posix_spawn. The lock-file streams are closed in the
// child, as the after-fork handler does for a forked one.
class Spawn {
public:
    Spawn();
    ~Spawn();
    Spawn(const Spawn &) = delete;
    Spawn &operator=(const Spawn &) = delete;

    // The child steps, in the order given. Dup's source may be kDevNull.
    void Dup(int from, int to);
    void Close(int fd);
    void Chdir(const char *dir);
    void Setsid();

    enum Result { kStarted, kNotStarted, kExecFailed };
    // Starts path with argv and envp. kNotStarted: no child could be made
    // (errno set); kExecFailed: posix_spawn reported that the program cannot
    // be run (a forked child would have exited at its failed exec).
    Result Start(const char *path, char *const argv[], char *const envp[], pid_t *pid);

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
    short flags_ = 0;
    int null_ = -1;
    bool ok_ = true;
};
#endif

} // namespace holkc_proc
