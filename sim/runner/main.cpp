// hrx-sandbox: runs a command as root in a simulated appliance.
//
// 1. T: a new fixture tree (or the caller's, --tree) with the appliance's
//    writable directories (tmp, etc.defaults, var/log, ...).
// 2. A syslog daemon of our own on T/run/sim/log.sock (/dev/log inside).
// 3. --setup programs fill T, plug-ins prepare the host (loop devices, ...).
// 4. bubblewrap lays T over the fixed paths and runs the command in new pid,
//    ipc, uts, net and mount namespaces. Nothing outlives it: the pid
//    namespace ends with its first process, the mounts with the namespace.
// 5. Syslog is drained, plug-ins tear down, T is removed (unless kept).
#include "runner.h"
#include "syslog_sink.h"
#include "tree_layout.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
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
// namespace ends with it) and is kept in *stop; the wait goes on until the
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

        pid_t pid = fork();
        if (pid == 0) {
            sigprocmask(SIG_SETMASK, &callerMask, nullptr);
            execv(cargv[0], cargv.data());
            const char msg[] = "hrx-sandbox: cannot run bwrap\n";
            [[maybe_unused]] ssize_t n = write(2, msg, sizeof msg - 1);
            _exit(kRunnerFailure);
        }
        if (pid < 0) {
            Complain(std::string("fork: ") + std::strerror(errno));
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
