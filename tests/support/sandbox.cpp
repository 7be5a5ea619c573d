/*
 * Host-side support for system tests: build locations, a fixture tree that Sandbox creates and
 * removes, and a Spawn helper that runs a command with piped stdin, stdout and stderr. Run and
 * RunHost both go through Launch. Launch wraps argv in an hrx-sandbox command line over the tree,
 * spawns it, and parses only the syslog lines that run appended. Path maps sandbox paths onto the
 * tree through hrxsim::kTreeBinds, and Write and Read are built on it.
 */
#include "hrxtest/support.h"

#include "tree_layout.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace hrxtest {

std::string SandboxExe()
{
    // These names are preprocessor macros; each getter returns the string it expands to.
    return HRXTEST_SANDBOX_EXE;
}
std::string TargetEmulator()
{
    return HRXTEST_EMULATOR;
}
std::string BinaryDir()
{
    return HRXTEST_BINARY_DIR;
}
std::string SourceDir()
{
    return HRXTEST_SOURCE_DIR;
}

namespace {

void MakeDirs(const std::string &path)
{
    // Like mkdir -p: makes every prefix that ends before a '/', then the full path, and ignores
    // errors such as EEXIST. Starting at 1 skips the root slash, so "/a/b" makes "/a" and then
    // "/a/b".
    for (size_t pos = 1; pos <= path.size(); ++pos)
        if (pos == path.size() || path[pos] == '/')
            mkdir(path.substr(0, pos).c_str(), 0755);
}

int RemoveEntry(const char *path, const struct stat *, int type, struct FTW *)
{
    // FTW_DEPTH reports a directory as FTW_DP after its contents, so it is empty when rmdir runs;
    // every other entry, symlinks included, is unlinked. Returning 0 keeps the walk going even
    // after a failure.
    if (type == FTW_DP)
        rmdir(path);
    else
        unlink(path);
    return 0;
}

} // namespace

void RemoveAll(const std::string &path)
{
    // FTW_PHYS keeps symlinks from being followed, FTW_MOUNT keeps the walk on the starting file
    // system, and 32 is the most descriptors nftw may hold open.
    nftw(path.c_str(), RemoveEntry, 32, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

namespace {

// Runs argv with input on stdin; collects stdout and stderr.
int Spawn(const std::vector<std::string> &argv, const std::string &input, std::string &out,
          std::string &err)
{
    int in[2], o[2], e[2];
    // All pipe ends are close-on-exec; the dup2 copies on 0-2 are inheritable, so the child keeps
    // only its three standard streams.
    if (pipe2(in, O_CLOEXEC) || pipe2(o, O_CLOEXEC) || pipe2(e, O_CLOEXEC)) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return -1;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, o[1], 1);
    posix_spawn_file_actions_adddup2(&fa, e[1], 2);
    std::vector<char *> cargv;
    for (const auto &a : argv)
        cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent closes the child's ends so that its reads see end of file once every holder of
    // the write ends has closed them.
    close(in[0]);
    close(o[1]);
    close(e[1]);
    if (rc != 0) {
        ADD_FAILURE() << "cannot run " << argv[0] << ": " << std::strerror(rc);
        close(in[1]);
        close(o[0]);
        close(e[0]);
        return -1;
    }
    size_t written = 0;
    // With no input, stdin is closed at once so the child reads end of file, and poll ignores the
    // negative descriptor.
    if (input.empty()) {
        close(in[1]);
        in[1] = -1;
    }
    pollfd fds[3] = {{o[0], POLLIN, 0}, {e[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    std::string *sinks[2] = {&out, &err};
    // Counts the output pipes still open; the loop ends when both are drained and the input is
    // written or given up.
    int open = 2;
    while (open > 0 || fds[2].fd >= 0) {
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !fds[i].revents)
                continue;
            char buf[8192];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
        if (fds[2].fd >= 0 && fds[2].revents) {
            // revents without POLLOUT (POLLERR or POLLHUP once the child closes its stdin) is
            // treated as a failed write and closes the input pipe.
            ssize_t n = (fds[2].revents & POLLOUT)
                            ? write(fds[2].fd, input.data() + written, input.size() - written)
                            : -1;
            if (n > 0)
                written += static_cast<size_t>(n);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 || written == input.size()) {
                close(fds[2].fd);
                fds[2].fd = -1;
            }
        }
    }
    int ws = 0;
    while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(ws))
        return WEXITSTATUS(ws);
    // A signal is reported the way a shell does: a SIGKILL from timeout gives 128+9 = 137.
    if (WIFSIGNALED(ws))
        return 128 + WTERMSIG(ws);
    return -1;
}

} // namespace

Sandbox::Sandbox()
{
    const char *base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/hrxtest-tree.XXXXXX";
    if (!mkdtemp(tmpl.data())) {
        ADD_FAILURE() << "mkdtemp " << tmpl << ": " << std::strerror(errno);
        // tree_ stays empty on failure, which the destructor treats as nothing to remove.
        return;
    }
    tree_ = tmpl;
    for (auto dir : hrxsim::kTreeDirs)
        MakeDirs(tree_ + "/" + std::string(dir));
    // Sticky and world-writable like a real /tmp; mkdir's 0755 was also reduced by the umask.
    chmod((tree_ + "/tmp").c_str(), 01777);
}

Sandbox::~Sandbox()
{
    if (tree_.empty())
        return;
    if (std::getenv("HRXTEST_KEEP")) {
        std::fprintf(stderr, "kept the tree %s\n", tree_.c_str());
        return;
    }
    RemoveAll(tree_);
}

std::string Sandbox::Path(const std::string &inside) const
{
    for (const auto &b : hrxsim::kTreeBinds) {
        std::string dst(b.inSandbox);
        // A bind matches its own path or a path below it, not a sibling with the same prefix:
        // "/etc" matches "/etc/x" but not "/etcx". The first matching entry wins.
        if (inside == dst || inside.rfind(dst + "/", 0) == 0)
            return tree_ + "/" + std::string(b.inTree) + inside.substr(dst.size());
    }
    ADD_FAILURE() << inside << " is not in the fixture tree";
    // The result still lies inside the tree, so a later write stays there.
    return tree_ + "/not-in-tree" + inside;
}

void Sandbox::Write(const std::string &inside, const std::string &content, mode_t mode)
{
    std::string host = Path(inside);
    // Everything before the last slash is the parent directory, made first.
    MakeDirs(host.substr(0, host.rfind('/')));
    WriteFile(host, content, mode);
}

std::string Sandbox::Read(const std::string &inside) const
{
    return ReadFile(Path(inside));
}

RunResult Sandbox::Run(const std::vector<std::string> &argv)
{
    return Launch(argv, true);
}

RunResult Sandbox::RunHost(const std::vector<std::string> &argv)
{
    return Launch(argv, false);
}

RunResult RunCommand(const std::vector<std::string> &argv, const std::string &input)
{
    RunResult r;
    r.status = Spawn(argv, input, r.out, r.err);
    return r;
}

RunResult Sandbox::Launch(const std::vector<std::string> &argv, bool target)
{
    RunResult r;
    std::string logPath =
        tree_ + "/" + std::string(hrxsim::kSimDir) + "/" + std::string(hrxsim::kSyslogFile);
    // Runs share the tree and its log, so the log's size before the run marks where this run's
    // messages begin.
    size_t logStart = ReadFile(logPath).size();

    std::vector<std::string> cmd;
    if (timeoutSeconds > 0)
        cmd = {"/usr/bin/timeout", "-s", "KILL", std::to_string(timeoutSeconds)};
    // Source tree read-only and build tree writable, each at its own path. Per-test options
    // follow, the emulator is added only for target programs, and "--" ends the runner's options.
    cmd.insert(cmd.end(), {SandboxExe(), "--tree", tree_, "--ro-bind", SourceDir(), SourceDir(),
                           "--bind", BinaryDir(), BinaryDir()});
    cmd.insert(cmd.end(), options.begin(), options.end());
    if (target && !TargetEmulator().empty())
        cmd.insert(cmd.end(), {"--emulator", TargetEmulator()});
    cmd.push_back("--");
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    r.status = Spawn(cmd, input, r.out, r.err);

    std::string log = ReadFile(logPath);
    // ParseSyslog drops a trailing partial line.
    if (log.size() > logStart)
        r.syslog = ParseSyslog(log.substr(logStart));
    return r;
}

} // namespace hrxtest
