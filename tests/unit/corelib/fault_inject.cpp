/*
 * Replaces fork, posix_spawn and fdopen with the test binary's own definitions, which find the C
 * library's versions through dlsym(RTLD_NEXT) and pass straight through unless a fault is armed.
 * ArmForkFault stores the fault and the arming pid in file-scope globals, and the fork wrapper
 * compares getpid against that pid to tell the arming process from the others. FailNext and the
 * fdopen flag disarm themselves on first use, while FailInChild and KillInChild stay armed.
 */
#include "fault_inject.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <dlfcn.h>
#include <spawn.h>
#include <unistd.h>

namespace {

testutil::ForkFault gForkFault = testutil::ForkFault::None;
pid_t gArmingPid = 0;
bool gFdopenFails = false;

template <typename Fn> Fn Next(const char *name)
{
    // Looks up the next definition of the symbol after this object, which is the C library's, and
    // casts it to the wrapper's signature.
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

} // namespace

namespace testutil {

void ArmForkFault(ForkFault fault)
{
    gForkFault = fault;
    gArmingPid = getpid();
}

void ArmFdopenFailure()
{
    gFdopenFails = true;
}

} // namespace testutil

extern "C" pid_t fork()
{
    // The static local is resolved once, on the first call.
    static auto realFork = Next<pid_t (*)()>("fork");
    using testutil::ForkFault;
    // A forked process keeps gArmingPid from the process that armed the fault, so any pid other
    // than that one counts as a child here.
    bool inChild = getpid() != gArmingPid;
    switch (gForkFault) {
    case ForkFault::None: break;
    case ForkFault::FailNext:
        // Disarmed before failing, so exactly one fork fails.
        gForkFault = ForkFault::None;
        errno = EAGAIN;
        return -1;
    case ForkFault::FailInChild:
        if (inChild) {
            errno = EAGAIN;
            return -1;
        }
        break;
    case ForkFault::KillInChild:
        if (inChild) {
            // SIGKILL cannot be caught or ignored, so the child ends here instead of forking.
            raise(SIGKILL);
        }
        break;
    }
    return realFork();
}

extern "C" FILE *fdopen(int fd, const char *mode)
{
    static auto realFdopen = Next<FILE *(*)(int, const char *)>("fdopen");
    if (gFdopenFails) {
        gFdopenFails = false;
        // Fails the way fdopen reports failure, null with errno set, and disarms so only the next
        // call is hit.
        errno = ENOMEM;
        return nullptr;
    }
    return realFdopen(fd, mode);
}

// The exec helpers start most programs with posix_spawn: an armed failure of
// the next fork fails it the same way.
extern "C" int posix_spawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *actions,
                           const posix_spawnattr_t *attr, char *const argv[], char *const envp[])
{
    static auto realSpawn =
        Next<int (*)(pid_t *, const char *, const posix_spawn_file_actions_t *,
                     const posix_spawnattr_t *, char *const[], char *const[])>("posix_spawn");
    // posix_spawn reports failure by returning the error number rather than setting errno, so
    // EAGAIN is returned directly. Only FailNext is checked here.
    if (gForkFault == testutil::ForkFault::FailNext) {
        gForkFault = testutil::ForkFault::None;
        return EAGAIN;
    }
    return realSpawn(pid, path, actions, attr, argv, envp);
}
