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

volatile sig_atomic_t gSignal = 0;
volatile pid_t gChild = 0;

void OnSignal(int sig)
{
    gSignal = sig;
    if (gChild > 0)
        kill(gChild, SIGKILL);
}

constexpr int kForwarded[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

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
                   RunSetup(opts, launch.tree);
    for (auto &p : Plugins()) {
        if (!setupOk)
            break;
        std::string error;
        if (!p->Setup(opts, launch, error)) {
            Complain(error);
            setupOk = false;
        }
    }

    if (setupOk) {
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

        struct sigaction sa {};
        sa.sa_handler = OnSignal;
        sigemptyset(&sa.sa_mask);
        for (int sig : kForwarded)
            sigaction(sig, &sa, nullptr);

        pid_t pid = fork();
        if (pid == 0) {
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            for (int sig : kForwarded)
                sigaction(sig, &dfl, nullptr);
            execv(cargv[0], cargv.data());
            const char msg[] = "hrx-sandbox: cannot run bwrap\n";
            [[maybe_unused]] ssize_t n = write(2, msg, sizeof msg - 1);
            _exit(kRunnerFailure);
        }
        if (pid < 0) {
            Complain(std::string("fork: ") + std::strerror(errno));
        } else {
            gChild = pid;
            if (gSignal)
                kill(pid, SIGKILL);
            int ws = 0;
            while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
            }
            gChild = 0;
            if (WIFEXITED(ws))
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
    if (gSignal)
        return 128 + gSignal;
    return status;
}
