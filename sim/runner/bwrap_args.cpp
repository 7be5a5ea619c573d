#include "runner.h"
#include "standins.h"
#include "tree_layout.h"

#include <algorithm>
#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hrxsim {

namespace {

bool Under(const std::string &path, const std::string &dir)
{
    if (dir == "/")
        return true;
    return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                           path[dir.size()] == '/');
}

void Add(std::vector<std::string> &a, std::initializer_list<std::string> items)
{
    a.insert(a.end(), items);
}

} // namespace

std::vector<std::string> BwrapArgs(const Options &opts, const Launch &launch,
                                   const std::string &cwd)
{
    const std::string &t = launch.tree;
    std::vector<std::string> a;
    // As root and without a user namespace: a user namespace forbids mounting
    // block devices inside. Capabilities stay, tests mount file systems.
    Add(a, {"--unshare-pid", "--unshare-ipc", "--unshare-uts", "--unshare-net", "--die-with-parent",
            "--new-session", "--cap-add", "ALL"});

    // The host's /usr, one directory at a time so that /usr/vorn can be ours.
    std::vector<std::string> roots; // where the sandbox shows host files
    // bwrap would make the parent directory 0700, which locks out programs
    // that tests run under another user.
    Add(a, {"--perms", "0755", "--dir", "/usr"});
    if (DIR *d = opendir("/usr")) {
        std::vector<std::string> names;
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != ".." && n != "vorn")
                names.push_back(n);
        }
        closedir(d);
        std::sort(names.begin(), names.end());
        for (const auto &n : names) {
            std::string p = "/usr/" + n;
            struct stat st;
            if (lstat(p.c_str(), &st) != 0)
                continue;
            if (S_ISLNK(st.st_mode)) {
                char target[PATH_MAX];
                ssize_t len = readlink(p.c_str(), target, sizeof target - 1);
                if (len > 0)
                    Add(a, {"--symlink", std::string(target, static_cast<size_t>(len)), p});
            } else if (S_ISDIR(st.st_mode)) {
                Add(a, {"--ro-bind", p, p});
                roots.push_back(p);
            }
        }
    }
    // The top-level program and library directories: symlinks into /usr on a
    // merged-/usr system (copied as they are), directories otherwise.
    for (const char *p : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
        struct stat st;
        if (lstat(p, &st) != 0)
            continue;
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            ssize_t len = readlink(p, target, sizeof target - 1);
            if (len > 0)
                Add(a, {"--symlink", std::string(target, static_cast<size_t>(len)), p});
        } else if (S_ISDIR(st.st_mode)) {
            Add(a, {"--ro-bind", p, p});
            roots.push_back(p);
        }
    }
    Add(a, {"--ro-bind", "/etc", "/etc", "--proc", "/proc", "--dev", "/dev"});
    roots.push_back("/etc");

    // The fixture tree over the appliance's fixed paths.
    for (const auto &b : kTreeBinds) {
        std::string dst(b.inSandbox);
        bool volume = std::any_of(opts.volumes.begin(), opts.volumes.end(),
                                  [&](const Volume &v) { return v.path == dst; });
        if (!volume)
            Add(a, {"--bind", t + "/" + std::string(b.inTree), dst});
    }
    for (const auto &v : opts.volumes)
        Add(a, {"--size", std::to_string(v.size), "--tmpfs", v.path});
    // As on the appliance, /var/run is /run (daemons' pid files).
    Add(a, {"--symlink", "../run", "/var/run"});
    Add(a,
        {"--bind", t + "/" + std::string(kSimDir) + "/" + std::string(kSyslogSocket), "/dev/log"});
    if (opts.initrd)
        Add(a, {"--dir", "/initrd"});
    // The appliance's cksum knows "-o 3", the build machine's does not: the
    // stand-in lies over /usr/bin/cksum and hands every other use to the
    // build machine's program, kept reachable beside it. A caller's own
    // --ro-bind over /usr/bin/cksum (below) still wins.
    // Its directory readable by every user, as /usr is (see above).
    Add(a, {"--perms", "0755", "--dir", "/run/sim/bin", "--ro-bind-try", "/usr/bin/cksum",
            kRealCksumPath, "--ro-bind", HRX_CKSUM_STANDIN, "/usr/bin/cksum"});

    // The caller's mounts come after the layout so that they can lay a
    // stand-in over a system program or a device node over /dev.
    for (const auto &m : opts.mounts) {
        Add(a, {m.kind, m.src, m.dst});
        roots.push_back(m.dst);
    }
    a.insert(a.end(), launch.bwrapArgs.begin(), launch.bwrapArgs.end());

    // The working directory: the caller's, reachable at its own path. One
    // that nothing shows and that lies where T is laid (the host's /tmp, ...)
    // does not exist inside: "/" then.
    std::string dir = opts.chdir;
    if (dir.empty() && !cwd.empty()) {
        auto covers = [&](const std::string &r) { return Under(cwd, r); };
        bool inTree = std::any_of(kTreeBinds.begin(), kTreeBinds.end(), [&](const TreeBind &b) {
            return Under(cwd, std::string(b.inSandbox));
        });
        dir = cwd;
        if (std::none_of(roots.begin(), roots.end(), covers)) {
            if (cwd == "/" || inTree)
                dir = "/";
            else
                Add(a, {"--bind", cwd, cwd});
        }
    }
    if (!dir.empty())
        Add(a, {"--chdir", dir});

    // The environment.
    Add(a, {"--setenv", "HRX_SANDBOX", "1", "--unsetenv", "TMPDIR"});
    // A preloaded library may come before the sanitizer's runtime.
    std::string asan = "verify_asan_link_order=0";
    if (const char *old = getenv("ASAN_OPTIONS"); old && *old)
        asan = std::string(old) + ":" + asan;
    Add(a, {"--setenv", "ASAN_OPTIONS", asan});
    if (!opts.preload.empty()) {
        std::string pre;
        for (const auto &p : opts.preload)
            pre += (pre.empty() ? "" : ":") + p;
        Add(a, {"--setenv", "LD_PRELOAD", pre});
    }
    for (const auto &[k, v] : launch.env)
        Add(a, {"--setenv", k, v});
    for (const auto &[k, v] : opts.env)
        Add(a, {"--setenv", k, v});
    for (const auto &k : opts.unsetEnv)
        Add(a, {"--unsetenv", k});

    a.push_back("--");
    if (!opts.emulator.empty()) {
        a.push_back(opts.emulator);
        // No -L by default: the target's loader and libraries come from the
        // multiarch directories (/lib/ld-linux-armhf.so.3, /usr/lib/<triplet>),
        // all of one libc build. The cross toolchain's sysroot has a libc of
        // its own whose loader, mixed with the multiarch libc.so.6 the
        // libraries pull in, crashes every fork() child.
        if (!opts.sysroot.empty())
            Add(a, {"-L", opts.sysroot});
    }
    a.insert(a.end(), opts.command.begin(), opts.command.end());
    return a;
}

} // namespace hrxsim
