// hrx-sandbox: runs a command as root in a simulated appliance.
//
// 1. T: a new fixture tree (or the caller's, --tree) with the appliance's
//    writable directories (tmp, etc.defaults, var/log, ...).
// 2. A syslog daemon of our own on T/run/sim/log.sock (/dev/log inside).
// 3. --setup programs fill T, plug-ins prepare the host (loop devices, ...).
// 4. bubblewrap lays T over the fixed paths and runs the command in new pid,
//    ipc, uts, net and mount namespaces. Nothing outlives it: bubblewrap
//    itself starts as the first process of a pid namespace of the runner's
//    making, which ends with it, and dies with the runner.
// 5. Syslog is drained, plug-ins tear down, T is removed (unless kept).
#include "runner.h"
#include "syslog_sink.h"
#include "tree_layout.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// SIGINT, SIGTERM, SIGHUP and SIGQUIT stop a run. They stay blocked from the
// first instruction of main() on, so that one that arrives while T is being
// laid out or the sandbox is being started waits as pending instead of
// killing the runner half way (T left behind) or being missed: the runner
// takes it before it starts the sandbox, or while it waits for it.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

sigset_t StopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kStopSignals)
        sigaddset(&set, sig);
    return set;
}

// A stop signal that is pending, taken off the queue; 0 when none is.
int TakeStopSignal()
{
    sigset_t set = StopSignals();
    timespec now{};
    int sig = sigtimedwait(&set, nullptr, &now);
    return sig > 0 ? sig : 0;
}

// Waits for the sandbox's first process. A stop signal kills it (its pid
// namespace ends with it, see StartBwrap) and is kept in *stop; the wait goes on until the
// process is gone. SIGCHLD is blocked too, so that its arrival between
// waitpid and sigwaitinfo stays pending instead of being missed.
int WaitForSandbox(pid_t pid, int *stop)
{
    sigset_t set = StopSignals();
    sigaddset(&set, SIGCHLD);
    if (*stop)
        kill(pid, SIGKILL);
    for (;;) {
        int ws = 0;
        pid_t r = waitpid(pid, &ws, WNOHANG);
        if (r == pid)
            return ws;
        if (r < 0 && errno != EINTR)
            return -1;
        int sig = sigwaitinfo(&set, nullptr);
        if (sig > 0 && sig != SIGCHLD && !*stop) {
            *stop = sig;
            kill(pid, SIGKILL);
        }
    }
}

// What the first process of the sandbox's pid namespace needs before it
// becomes bubblewrap.
struct FirstProcess {
    char **argv;
    const sigset_t *mask;
    int alive[2]; // a pipe whose write end only the runner keeps open
};

int BecomeBwrap(void *arg)
{
    const FirstProcess &fp = *static_cast<const FirstProcess *>(arg);
    // Dies with the runner, however the runner ends; a runner that was gone
    // before this took effect shows as the pipe's hang-up.
    close(fp.alive[1]);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    pollfd p{fp.alive[0], POLLIN, 0};
    if (poll(&p, 1, 0) != 0)
        _exit(hrxsim::kRunnerFailure);
    sigprocmask(SIG_SETMASK, fp.mask, nullptr);
    execv(fp.argv[0], fp.argv);
    const char msg[] = "hrx-sandbox: cannot run bwrap\n";
    [[maybe_unused]] ssize_t n = write(2, msg, sizeof msg - 1);
    _exit(hrxsim::kRunnerFailure);
}

// Starts bubblewrap as the first process of a new pid namespace. bubblewrap
// parts in two (the outer process and the sandbox's own first process, in a
// namespace inside this one); killed at the wrong moment, the outer one can
// orphan the inner one before it could ask to die with its parent. In this
// namespace every process of the sandbox dies when bubblewrap does: the
// kernel ends a pid namespace with its first process, and the runner reaps
// that process only once the whole namespace is gone.
pid_t StartBwrap(char **argv, const sigset_t &mask)
{
    int alive[2];
    if (pipe2(alive, O_CLOEXEC) != 0)
        return -1;
    FirstProcess fp{argv, &mask, {alive[0], alive[1]}};
    constexpr size_t kStack = 64 * 1024;
    std::unique_ptr<char[]> stack(new char[kStack]);
    // The stack grows down on every architecture the runner is built for.
    pid_t pid = clone(BecomeBwrap, stack.get() + kStack, CLONE_NEWPID | SIGCHLD, &fp);
    const int saved = errno;
    close(alive[0]);
    // The write end stays open for the runner's whole life (closed by exit).
    errno = saved;
    return pid;
}

std::string FindBwrap()
{
    if (const char *path = std::getenv("PATH")) {
        std::string all = path;
        size_t start = 0;
        while (start <= all.size()) {
            size_t end = all.find(':', start);
            if (end == std::string::npos)
                end = all.size();
            std::string dir = all.substr(start, end - start);
            std::string cand = (dir.empty() ? "." : dir) + "/bwrap";
            if (access(cand.c_str(), X_OK) == 0)
                return cand;
            start = end + 1;
        }
    }
    return "/usr/bin/bwrap";
}

} // namespace

int main(int argc, char **argv)
{
    using namespace hrxsim;
    // Before anything else (see kStopSignals); SIGCHLD for WaitForSandbox.
    // Children get the caller's mask back.
    sigset_t blocked = StopSignals();
    sigaddset(&blocked, SIGCHLD);
    sigset_t callerMask;
    sigprocmask(SIG_BLOCK, &blocked, &callerMask);

    Options opts;
    if (!ParseOptions(argc, argv, opts))
        return kRunnerFailure;

    Launch launch;
    bool ownTree = opts.tree.empty();
    if (ownTree) {
        if (!MakeTree(launch.tree))
            return kRunnerFailure;
    } else {
        char *real = realpath(opts.tree.c_str(), nullptr);
        if (!real) {
            Complain("--tree " + opts.tree + ": " + std::strerror(errno));
            return kRunnerFailure;
        }
        launch.tree = real;
        std::free(real);
    }

    int status = kRunnerFailure;
    SyslogSink sink;
    bool setupOk = EnsureLayout(launch.tree) &&
                   sink.Start(launch.tree + "/" + std::string(kSimDir), opts.echoSyslog) &&
                   RunSetup(opts, launch.tree, callerMask);
    for (auto &p : Plugins()) {
        if (!setupOk)
            break;
        std::string error;
        if (!p->Setup(opts, launch, error)) {
            Complain(error);
            setupOk = false;
        }
    }

    int stop = TakeStopSignal();
    if (setupOk && !stop) {
        char *cwdp = getcwd(nullptr, 0);
        std::string cwd = cwdp ? cwdp : "";
        std::free(cwdp);
        std::vector<std::string> args = BwrapArgs(opts, launch, cwd);
        std::string bwrap = FindBwrap();
        std::vector<char *> cargv;
        cargv.push_back(bwrap.data());
        for (auto &s : args)
            cargv.push_back(s.data());
        cargv.push_back(nullptr);

        pid_t pid = StartBwrap(cargv.data(), callerMask);
        if (pid < 0) {
            Complain(std::string("clone: ") + std::strerror(errno));
        } else {
            // One that came while the sandbox was being started is taken here.
            stop = TakeStopSignal();
            int ws = WaitForSandbox(pid, &stop);
            if (ws == -1)
                Complain(std::string("waitpid: ") + std::strerror(errno));
            else if (WIFEXITED(ws))
                status = WEXITSTATUS(ws);
            else if (WIFSIGNALED(ws))
                status = 128 + WTERMSIG(ws);
        }
    }

    sink.Stop();
    for (auto &p : Plugins())
        p->Teardown();
    for (int fd : launch.heldFds)
        close(fd);
    if (ownTree) {
        if (opts.keep)
            Complain("kept the tree " + launch.tree);
        else
            RemoveTree(launch.tree);
    }
    // One that came while the runner cleaned up still says how the run ended.
    if (!stop)
        stop = TakeStopSignal();
    if (stop)
        return 128 + stop;
    return status;
}
