#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include "holkc/lock_table.h"
#include "proc_internal.h"

namespace holkc_proc {

#if HOLKC_SPAWN_ROUTE

namespace {

// The answer of SpawnRouteCheck once known: 1 or 0; -1 not yet.
std::atomic<int> gSpawnReportsRefusal{-1};

// Spawns a directory, which no exec runs: posix_spawn either reports the
// refusal, or starts a child that exits on its own.
int ProbeRefusedExec()
{
    char root[] = "/";
    char *argv[] = {root, nullptr};
    char *envp[] = {nullptr};
    SigchldWaitableScope sigchld;
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, root, nullptr, nullptr, argv, envp);
    if (rc == 0) {
        int status;
        WaitChild(pid, &status);
        return 0;
    }
    if (rc == EAGAIN || rc == ENOMEM) {
        errno = rc;
        return -1;
    }
    return 1;
}

} // namespace

int SpawnRouteCheck()
{
    int known = gSpawnReportsRefusal.load();
    if (known < 0) {
        known = ProbeRefusedExec();
        if (known >= 0) {
            gSpawnReportsRefusal.store(known);
        }
    }
    return known;
}

Spawn::Spawn()
{
    ok_ = posix_spawn_file_actions_init(&actions_) == 0;
    if (posix_spawnattr_init(&attr_) != 0) {
        if (ok_) {
            posix_spawn_file_actions_destroy(&actions_);
        }
        ok_ = false;
    }
    int locks[HOLKC_FILE_LOCK_ROWS];
    const int n = LockTableStreamFds(locks, HOLKC_FILE_LOCK_ROWS);
    for (int i = 0; i < n; ++i) {
        Close(locks[i]);
    }
}

Spawn::~Spawn()
{
    if (ok_) {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attr_);
    }
    if (null_ >= 0) {
        close(null_);
    }
}

void Spawn::Dup(int from, int to)
{
    if (!ok_) {
        return;
    }
    if (from == kDevNull) {
        if (null_ < 0) {
            // Above the standard descriptors, so that no earlier step of the
            // child replaces it; without "/dev/null" the step is skipped, as
            // in a forked child.
            int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
            if (fd < 0) {
                return;
            }
            null_ = fcntl(fd, F_DUPFD_CLOEXEC, 3);
            close(fd);
            if (null_ < 0) {
                return;
            }
        }
        from = null_;
    }
    // The same descriptor on both sides only loses its close-on-exec flag.
    ok_ = posix_spawn_file_actions_adddup2(&actions_, from, to) == 0;
}

void Spawn::Close(int fd)
{
    if (ok_) {
        ok_ = posix_spawn_file_actions_addclose(&actions_, fd) == 0;
    }
}

void Spawn::Chdir(const char *dir)
{
    if (ok_) {
        ok_ = posix_spawn_file_actions_addchdir_np(&actions_, dir) == 0;
    }
}

void Spawn::Setsid()
{
    flags_ |= POSIX_SPAWN_SETSID;
}

Spawn::Result Spawn::Start(const char *path, char *const argv[], char *const envp[], pid_t *pid)
{
    if (!ok_) {
        errno = ENOMEM;
        return kNotStarted;
    }
    if (flags_ != 0 && posix_spawnattr_setflags(&attr_, flags_) != 0) {
        errno = ENOMEM;
        return kNotStarted;
    }
    const int rc = posix_spawn(pid, path, &actions_, &attr_, argv, envp);
    if (rc == 0) {
        return kStarted;
    }
    errno = rc;
    return rc == EAGAIN || rc == ENOMEM ? kNotStarted : kExecFailed;
}

#else

int SpawnRouteCheck()
{
    return 0;
}

#endif

bool SpawnRouteUsable()
{
    return SpawnRouteCheck() == 1;
}

} // namespace holkc_proc
