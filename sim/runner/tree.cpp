/*
 * Makes, lays out and removes the fixture tree T, and runs the --setup programs on it. MakeTree
 * picks a fresh directory, EnsureLayout makes the directories listed in kTreeDirs under it,
 * RunSetup runs each host program on T, and RemoveTree deletes T depth-first without leaving its
 * own file system.
 */
#include "runner.h"
#include "tree_layout.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Setup programs inherit the runner's environment.
extern char **environ;

namespace hrxsim {

namespace {

bool MakeDirs(const std::string &path)
{
    // Makes each prefix that ends before a '/' and then the whole path: "a/b" makes "a" and then
    // "a/b". The scan starts at 1, so a leading '/' never produces an empty prefix.
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/')
            continue;
        std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            Complain("cannot make " + part + ": " + std::strerror(errno));
            return false;
        }
    }
    return true;
}

int RemoveEntry(const char *path, const struct stat *, int type, struct FTW *)
{
    // FTW_DP: a directory after its contents; FTW_D never comes with FTW_DEPTH.
    if ((type == FTW_DP ? rmdir(path) : unlink(path)) != 0 && errno != ENOENT)
        Complain(std::string("cannot remove ") + path + ": " + std::strerror(errno));
    // Returning 0 keeps the walk going after a failure, so as much as possible is removed.
    return 0;
}

} // namespace

bool MakeTree(std::string &tree)
{
    const char *base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/hrx-sandbox.XXXXXX";
    if (!mkdtemp(tmpl.data())) {
        Complain("cannot make a tree in " + tmpl + ": " + std::strerror(errno));
        return false;
    }
    tree = tmpl;
    return true;
}

bool EnsureLayout(const std::string &tree)
{
    for (auto dir : kTreeDirs)
        if (!MakeDirs(tree + "/" + std::string(dir)))
            return false;
    // World-writable like the appliance's /tmp.
    if (chmod((tree + "/tmp").c_str(), 01777) != 0) {
        Complain("cannot chmod " + tree + "/tmp: " + std::strerror(errno));
        return false;
    }
    return true;
}

bool RunSetup(const Options &opts, const std::string &tree, const sigset_t &mask)
{
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setsigmask(&attr, &mask);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    for (const auto &prog : opts.setup) {
        char *argv[] = {const_cast<char *>(prog.c_str()), const_cast<char *>(tree.c_str()),
                        nullptr};
        pid_t pid = -1;
        // Programs run in order and the first failure stops the rest. posix_spawnp looks the
        // program up in PATH and returns an error number instead of setting errno.
        int rc = posix_spawnp(&pid, argv[0], nullptr, &attr, argv, environ);
        int ws = 0;
        if (rc == 0)
            while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
            }
        // A program ended by a signal counts as failed.
        if (rc != 0 || !WIFEXITED(ws) || WEXITSTATUS(ws) != 0) {
            Complain("--setup " + prog +
                     (rc != 0 ? ": " + std::string(std::strerror(rc)) : " failed"));
            posix_spawnattr_destroy(&attr);
            return false;
        }
    }
    posix_spawnattr_destroy(&attr);
    return true;
}

void RemoveTree(const std::string &tree)
{
    // FTW_MOUNT: never descend into something mounted inside T on the host.
    nftw(tree.c_str(), RemoveEntry, 32, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

} // namespace hrxsim
