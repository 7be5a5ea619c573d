#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

#include "holkc/cred.h"
#include "holkc/err.h"
#include "holkc/proc.h"
#include "proc_internal.h"

namespace {

// Child side: builds the vector when needed, execs, and never returns.
[[noreturn]] void ExecInChild(const char *path, int flags, const char *const argv[], va_list *args,
                              int stdoutFd)
{
    if (stdoutFd == 1) {
        // Already in place (the caller had no standard output): only the
        // close-on-exec flag has to go.
        if (fcntl(1, F_SETFD, 0) != 0) {
            _exit(255);
        }
    } else if (stdoutFd >= 0 && dup2(stdoutFd, 1) < 0) {
        _exit(255);
    }
    char **vec = const_cast<char **>(argv);
    if (vec == nullptr) {
        va_list count;
        va_copy(count, *args);
        size_t n = 0;
        while (va_arg(count, const char *) != nullptr) {
            ++n;
        }
        va_end(count);
        vec = static_cast<char **>(calloc(n + 2, sizeof(char *)));
        if (vec == nullptr) {
            _exit(255);
        }
        vec[0] = const_cast<char *>(path);
        for (size_t i = 1; i <= n; ++i) {
            vec[i] = const_cast<char *>(va_arg(*args, const char *));
        }
    }
    if ((flags & HOLKC_EXEC_OWNER_CREDS) == 0 || SwitchCredentialsByExecutable(path, 1)) {
        execv(path, vec);
    }
    _exit(255);
}

#if HOLKC_SPAWN_ROUTE

// The flags whose child-side work posix_spawn can do. A nice value to reset
// needs a child that runs code of ours, unless it is 0 already.
bool Spawnable(int flags, int stdoutFd)
{
    constexpr int kForkOnly = HOLKC_FORK_CLOSE_FDS | HOLKC_FORK_DOUBLE | HOLKC_EXEC_OWNER_CREDS;
    if ((flags & kForkOnly) != 0 || stdoutFd == 1) {
        return false;
    }
    if (flags & HOLKC_FORK_PRIO_ZERO) {
        errno = 0;
        const int nice = getpriority(PRIO_PROCESS, 0);
        return nice == 0 && errno == 0;
    }
    return true;
}

// The argument vector and environment of a spawned child.
struct Command {
    std::vector<char *> argv;
    std::string path;
    char *env[2] = {nullptr, nullptr};
    char *const *envp = environ;
};

void BuildCommand(Command &c, const char *path, int flags, const char *const argv[], va_list *args)
{
    if (argv != nullptr) {
        for (const char *const *a = argv; *a != nullptr; ++a) {
            c.argv.push_back(const_cast<char *>(*a));
        }
    } else {
        c.argv.push_back(const_cast<char *>(path));
        va_list copy;
        va_copy(copy, *args);
        while (const char *a = va_arg(copy, const char *)) {
            c.argv.push_back(const_cast<char *>(a));
        }
        va_end(copy);
    }
    c.argv.push_back(nullptr);
    if (flags & HOLKC_FORK_PATH_ONLY) {
        if (const char *p = getenv("PATH")) {
            c.path = std::string("PATH=") + p;
            c.env[0] = c.path.data();
        }
        c.envp = c.env;
    }
}

// Starts the program as HOLKCProcFork(flags) and ExecInChild would, without
// a fork. The pid, 0 when the exec was refused (the forked child's exit
// status 255), or -1.
pid_t SpawnChild(const char *path, int flags, const char *const argv[], va_list *args, int stdoutFd,
                 bool *execFailed)
{
    Command c;
    BuildCommand(c, path, flags, argv, args);
    holkc_proc::Spawn spawn;
    if (flags & HOLKC_FORK_NULL_STDIO) {
        for (int fd = 0; fd <= 2; ++fd) {
            spawn.Dup(holkc_proc::kDevNull, fd);
        }
    }
    if (flags & HOLKC_FORK_SETSID) {
        spawn.Setsid();
    }
    if (flags & HOLKC_FORK_CHDIR_ROOT) {
        spawn.Chdir("/");
    }
    if (stdoutFd >= 0) {
        spawn.Dup(stdoutFd, 1);
    }
    fflush(nullptr);
    pid_t pid = -1;
    switch (spawn.Start(path, c.argv.data(), c.envp, &pid)) {
    case holkc_proc::Spawn::kStarted: return pid;
    case holkc_proc::Spawn::kExecFailed: *execFailed = true; return 0;
    case holkc_proc::Spawn::kNotStarted: break;
    }
    HOLKC_ERR_SET(HOLKC_ERR_FORK);
    return -1;
}

#endif

// Starts the program on the route its flags allow: as SpawnChild, or in a
// child of HOLKCProcFork(flags) (the intermediate child's 1 or -1 with
// HOLKC_FORK_DOUBLE).
pid_t StartChild(const char *path, int flags, const char *const argv[], va_list *args, int stdoutFd,
                 [[maybe_unused]] bool *execFailed)
{
#if HOLKC_SPAWN_ROUTE
    if (Spawnable(flags, stdoutFd)) {
        const int usable = holkc_proc::SpawnRouteCheck();
        if (usable < 0) {
            // Not even the child that tells whether the route is usable could
            // be made: no child now, as a failed fork.
            HOLKC_ERR_SET(HOLKC_ERR_FORK);
            return -1;
        }
        if (usable == 1) {
            return SpawnChild(path, flags, argv, args, stdoutFd, execFailed);
        }
    }
#endif
    const pid_t pid = HOLKCProcFork(flags);
    if (pid == 0) {
        ExecInChild(path, flags, argv, args, stdoutFd);
    }
    return pid;
}

} // namespace

namespace holkc_proc {

int ExecAndWait(const char *path, int flags, const char *const argv[], va_list *args, int stdoutFd)
{
    if (path == nullptr || (argv == nullptr && args == nullptr)) {
        HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
        return -1;
    }
    // The wait below must see the child's status even when the caller's
    // SIGCHLD action would have the kernel reap it.
    SigchldWaitableScope sigchld;
    bool execFailed = false;
    const pid_t pid = StartChild(path, flags, argv, args, stdoutFd, &execFailed);
    if (execFailed) {
        return 255;
    }
    if (pid < 0) {
        HOLKC_ERR_SET(HOLKC_ERR_CHILD);
        return -1;
    }
    if (flags & HOLKC_FORK_DOUBLE) {
        // The program runs detached in the grandchild; 1 means it was started.
        return 0;
    }
    int status = 0;
    if (WaitChild(pid, &status) == -1) {
        if (errno == ECHILD) {
            return 0;
        }
        HOLKC_ERR_SET(HOLKC_ERR_CHILD);
        return -1;
    }
    if (!WIFEXITED(status)) {
        HOLKC_ERR_SET(HOLKC_ERR_CHILD);
        return -1;
    }
    return WEXITSTATUS(status);
}

} // namespace holkc_proc

int HOLKCProcExecl(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    int rc = holkc_proc::ExecAndWait(path, flags, nullptr, &args, -1);
    va_end(args);
    return rc;
}

int HOLKCProcExecv(const char *path, int flags, const char *const argv[])
{
    if (argv == nullptr) {
        HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
        return -1;
    }
    return holkc_proc::ExecAndWait(path, flags, argv, nullptr, -1);
}

int HOLKCProcExeclQuiet(const char *path, const char *a1, const char *a2, const char *a3,
                        const char *a4)
{
    constexpr int kQuietFlags = HOLKC_FORK_NULL_STDIO | HOLKC_FORK_CLOSE_LOCKS |
                                HOLKC_FORK_PATH_ONLY | HOLKC_FORK_CHDIR_ROOT | HOLKC_FORK_SETSID |
                                HOLKC_FORK_PRIO_ZERO;
    static_assert(kQuietFlags == 0xBB);
    // The vector ends at the first null slot.
    const char *argv[] = {path, a1, a2, a3, a4, nullptr};
    return holkc_proc::ExecAndWait(path, kQuietFlags, argv, nullptr, -1);
}
