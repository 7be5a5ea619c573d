#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "holkc/cred.h"
#include "holkc/err.h"
#include "holkc/popen.h"
#include "proc_internal.h"
#include "holkc/log.h"

namespace {

// One running child of the pipe helpers.
struct POPEN_CHILD {
    FILE *fp; // the caller's end; the key of the list
    pid_t pid;
    POPEN_CHILD *next;
    bool holdsSigchld; // counted in gSigchldHolds (see below)
    int status;        // with pid -1: the program could not be run
};

// Most recently opened first. Read and changed only under the list lock,
// except in a freshly forked child, which reads its private copy.
POPEN_CHILD *gChildren = nullptr;
std::atomic<int> gListLock{0};

// A child is waited for only at HOLKCProcPclose, possibly long after it ended.
// When the caller's SIGCHLD action would have the kernel reap it (SIG_IGN or
// SA_NOCLDWAIT), the action is made waitable from the first such open and put
// back once the last child opened under it has been waited for.
struct sigaction gSigchldSaved;
int gSigchldHolds = 0;

struct Mode {
    bool read = false;
    bool write = false;
    char stderrRule = 0; // 0, 'B' or 'E'
    bool keepCloexec = false;
    bool ownerCreds = false;
};

bool ParseMode(const char *text, Mode *mode)
{
    for (const char *p = text; *p != '\0'; ++p) {
        switch (*p) {
        case 'r': mode->read = true; break;
        case 'w': mode->write = true; break;
        case 'B':
        case 'E': mode->stderrRule = *p; break;
        case 'e': mode->keepCloexec = true; break;
        case 'p': mode->ownerCreds = true; break;
        default: return false;
        }
    }
    return mode->read != mode->write;
}

void ClearCloexec(int fd)
{
    int flags = fcntl(fd, F_GETFD);
    if (flags == -1 || fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) == -1) {
        HOLKC_LOG(LOG_ERR, "fcntl failed, %m");
    }
}

// The child's descriptor steps, in order: the pipe end and "/dev/null"
// (kNull) placed on standard descriptors. A step whose source already is
// its target only clears the close-on-exec flag.
struct Placement {
    int from;
    int to;
};
struct ChildPlan {
    std::array<Placement, 5> steps;
    int count = 0;
    void Add(int from, int to) { steps[static_cast<size_t>(count++)] = {from, to}; }
};

ChildPlan PlanChild(const Mode &mode, int end)
{
    constexpr int kNull = holkc_proc::kDevNull;
    ChildPlan plan;
    bool errToPipe = mode.stderrRule == 'B' || mode.stderrRule == 'E';
    if (mode.read) {
        if (mode.stderrRule != 'E') {
            plan.Add(end, 1);
        }
        if (errToPipe) {
            plan.Add(end, 2);
        }
    } else {
        plan.Add(end, 0);
    }
    if (mode.write) {
        plan.Add(kNull, 1);
        plan.Add(kNull, 2);
    } else {
        plan.Add(kNull, 0);
        if (mode.stderrRule == 'E') {
            plan.Add(kNull, 1);
        }
        if (!errToPipe) {
            plan.Add(kNull, 2);
        }
    }
    return plan;
}

// The caller's other pipes must not stay open in a child: a reader of one of
// them would otherwise never see end of file. Calls close(fd) for each.
template <typename Close> void CloseOtherPipes(Close close)
{
    for (POPEN_CHILD *c = gChildren; c != nullptr; c = c->next) {
        int fd = fileno(c->fp);
        if (fd > 2) {
            close(fd);
        }
    }
}

// A forked child (needed to take the executable owner's credentials, and the
// only kind where the build has no spawn route).
[[noreturn]] void RunChild(const char *path, const Mode &mode, int end, const char *const argv[])
{
    const ChildPlan plan = PlanChild(mode, end);
    int null = -1;
    for (int i = 0; i < plan.count; ++i) {
        Placement p = plan.steps[static_cast<size_t>(i)];
        if (p.from == holkc_proc::kDevNull) {
            if (null < 0) {
                null = open("/dev/null", O_RDWR);
            }
            if (null < 0) {
                continue;
            }
            p.from = null;
        }
        if (p.from == p.to) {
            ClearCloexec(p.to);
        } else {
            dup2(p.from, p.to);
        }
    }
    if (null > 2) {
        close(null);
    }
    CloseOtherPipes([](int fd) { close(fd); });
    if (!mode.ownerCreds || SwitchCredentialsByExecutable(path, 1)) {
        execv(path, const_cast<char *const *>(argv));
    }
    _exit(127);
}

#if HOLKC_SPAWN_ROUTE
// The same child started by posix_spawn. Under the list lock.
void PlanSpawn(holkc_proc::Spawn &spawn, const Mode &mode, int end)
{
    const ChildPlan plan = PlanChild(mode, end);
    for (int i = 0; i < plan.count; ++i) {
        spawn.Dup(plan.steps[static_cast<size_t>(i)].from, plan.steps[static_cast<size_t>(i)].to);
    }
    CloseOtherPipes([&](int fd) { spawn.Close(fd); });
}
#endif

// Both under the list lock.
bool HoldSigchld()
{
    if (gSigchldHolds == 0 && !holkc_proc::SigchldMakeWaitable(&gSigchldSaved)) {
        return false;
    }
    ++gSigchldHolds;
    return true;
}

void ReleaseSigchld()
{
    if (--gSigchldHolds == 0) {
        holkc_proc::SigchldRestore(&gSigchldSaved);
    }
}

// Frees an entry that never made it into the list (or has left it).
void DropEntry(POPEN_CHILD *entry)
{
    if (entry->holdsSigchld) {
        HOLKCPopenListLock();
        ReleaseSigchld();
        HOLKCPopenListUnlock();
    }
    free(entry);
}

__attribute__((constructor)) void PopenStartUp()
{
    HOLKCPopenAtforkInit();
}

} // namespace

void HOLKCPopenListLock()
{
    for (;;) {
        for (int attempt = 0; attempt < 0x10000; ++attempt) {
            if (gListLock.exchange(1, std::memory_order_seq_cst) == 0) {
                std::atomic_thread_fence(std::memory_order_seq_cst);
                return;
            }
        }
        sched_yield();
    }
}

void HOLKCPopenListUnlock()
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
    gListLock.store(0, std::memory_order_relaxed);
}

extern "C" void HOLKCPopenAtforkInit()
{
    static bool done = false;
    if (!done) {
        done = true;
        pthread_atfork(nullptr, nullptr, HOLKCPopenListUnlock);
    }
}

FILE *HOLKCProcPopenArgv(const char *path, const char *mode, const char *const argv[])
{
    Mode m;
    if (path == nullptr || mode == nullptr || argv == nullptr || !ParseMode(mode, &m)) {
        HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
        return nullptr;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        HOLKC_ERR_SET(HOLKC_ERR_SYSTEM);
        return nullptr;
    }
    int mine = m.read ? fds[0] : fds[1];
    int theirs = m.read ? fds[1] : fds[0];
    auto *entry = static_cast<POPEN_CHILD *>(calloc(1, sizeof(POPEN_CHILD)));
    if (entry == nullptr) {
        close(fds[0]);
        close(fds[1]);
        HOLKC_ERR_SET(HOLKC_ERR_NOMEM);
        return nullptr;
    }

    bool notStarted = false;
    HOLKCPopenListLock();
    entry->holdsSigchld = HoldSigchld();
#if HOLKC_SPAWN_ROUTE
    const bool forked = m.ownerCreds;
#else
    const bool forked = true;
#endif
    if (forked) {
        entry->pid = fork();
        if (entry->pid == 0) {
            // The after-fork handler has already freed the lock in this child.
            RunChild(path, m, theirs, argv);
        }
        notStarted = entry->pid < 0;
    }
#if HOLKC_SPAWN_ROUTE
    else {
        holkc_proc::Spawn spawn;
        PlanSpawn(spawn, m, theirs);
        switch (spawn.Start(path, const_cast<char *const *>(argv), environ, &entry->pid)) {
        case holkc_proc::Spawn::kStarted: break;
        case holkc_proc::Spawn::kExecFailed:
            // As a forked child that exits at its failed exec: the stream
            // sees end of file and the close reports exit status 127.
            entry->pid = -1;
            entry->status = 127 << 8;
            break;
        case holkc_proc::Spawn::kNotStarted: notStarted = true; break;
        }
    }
#endif
    HOLKCPopenListUnlock();

    close(theirs);
    if (notStarted) {
        HOLKC_ERR_SET(HOLKC_ERR_FORK);
        close(mine);
        DropEntry(entry);
        return nullptr;
    }
    if (!m.keepCloexec) {
        ClearCloexec(mine);
    }
    FILE *fp = fdopen(mine, m.read ? "r" : "w");
    if (fp == nullptr) {
        HOLKC_ERR_SET(HOLKC_ERR_OPEN);
        // Closing our end lets the child see end of file or a broken pipe;
        // then it is waited for rather than left behind unreaped.
        close(mine);
        int status;
        if (entry->pid > 0) {
            holkc_proc::WaitChild(entry->pid, &status);
        }
        DropEntry(entry);
        return nullptr;
    }
    entry->fp = fp;
    HOLKCPopenListLock();
    entry->next = gChildren;
    gChildren = entry;
    HOLKCPopenListUnlock();
    return fp;
}

FILE *HOLKCProcPopen(const char *path, const char *mode, ...)
{
    if (path == nullptr || mode == nullptr) {
        HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
        return nullptr;
    }
    va_list args;
    va_start(args, mode);
    va_list count;
    va_copy(count, args);
    size_t n = 0;
    while (va_arg(count, const char *) != nullptr) {
        ++n;
    }
    va_end(count);
    auto **vec = static_cast<const char **>(calloc(n + 2, sizeof(const char *)));
    if (vec == nullptr) {
        va_end(args);
        HOLKC_ERR_SET(HOLKC_ERR_NOMEM);
        return nullptr;
    }
    vec[0] = path;
    for (size_t i = 1; i <= n; ++i) {
        vec[i] = va_arg(args, const char *);
    }
    va_end(args);
    FILE *fp = HOLKCProcPopenArgv(path, mode, vec);
    free(vec);
    return fp;
}

int HOLKCProcPclose(FILE *fp)
{
    if (fp == nullptr) {
        HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
        return -1;
    }
    POPEN_CHILD *found = nullptr;
    HOLKCPopenListLock();
    for (POPEN_CHILD **link = &gChildren; *link != nullptr; link = &(*link)->next) {
        if ((*link)->fp == fp) {
            found = *link;
            fclose(fp);
            *link = found->next;
            break;
        }
    }
    HOLKCPopenListUnlock();
    if (found == nullptr) {
        HOLKC_ERR_SET(HOLKC_ERR_PCLOSE);
        return -1;
    }
    if (found->pid < 0) {
        const int status = found->status;
        DropEntry(found);
        return status;
    }
    int status = 0;
    pid_t rc = holkc_proc::WaitChild(found->pid, &status);
    int waitErrno = errno;
    DropEntry(found);
    if (rc == -1) {
        if (waitErrno == ECHILD) {
            return 0;
        }
        HOLKC_ERR_SET(HOLKC_ERR_PCLOSE);
        return -1;
    }
    return status;
}
