/*
 * Holds the runner's shared helpers: messages on stderr, the plug-in registry, size parsing and
 * the command-line parser that fills Options. Plug-ins add themselves to the registry, and both
 * PrintUsage and ParseOptions walk it, so a plug-in's options are known only once it has
 * registered. Parsing reads options from argv[1] until "--" or the first word that does not start
 * with "--", and everything after that is the command, which must not be empty.
 */
#include "runner.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace hrxsim {

void Complain(const std::string &message)
{
    std::fprintf(stderr, "hrx-sandbox: %s\n", message.c_str());
}

// A function-local static is built on first use, so a plug-in that registers from another file's
// static initializer finds it ready, whatever order those initializers run in.
std::vector<std::unique_ptr<Plugin>> &Plugins()
{
    static std::vector<std::unique_ptr<Plugin>> plugins;
    return plugins;
}

bool RegisterPlugin(std::unique_ptr<Plugin> plugin)
{
    Plugins().push_back(std::move(plugin));
    return true;
}

void PrintUsage()
{
    std::fprintf(
        stderr,
        "usage: hrx-sandbox [OPTION...] [--] COMMAND [ARG...]\n"
        "Runs COMMAND as root in a simulated appliance laid over a fixture tree T.\n"
        "  --tree DIR              use DIR as T (missing directories are made; DIR is kept)\n"
        "  --keep                  keep the T made for this run (its path goes to stderr)\n"
        "  --initrd                create /initrd (an installed system, not a network install)\n"
        "  --bind SRC DST          bind host SRC read-write at DST\n"
        "  --ro-bind SRC DST       bind host SRC read-only at DST\n"
        "  --dev-bind SRC DST      bind host SRC at DST with device access\n"
        "  --tmpfs-volume PATH SIZE  a tmpfs of SIZE bytes (K, M, G suffixes) at PATH\n"
        "  --setenv KEY VALUE      set an environment variable inside\n"
        "  --unsetenv KEY          remove an environment variable inside\n"
        "  --preload LIB           add LIB to LD_PRELOAD inside\n"
        "  --emulator PROG         run COMMAND as PROG COMMAND (e.g. qemu-arm)\n"
        "  --sysroot DIR           run it as PROG -L DIR COMMAND\n"
        "  --chdir DIR             working directory inside (default: the caller's)\n"
        "  --echo-syslog           copy each syslog message to stderr as well\n"
        "  --setup PROG            run PROG T on the host before the sandbox starts\n"
        "                          (fills T: fixtures, images); non-zero fails the run\n");
    for (const auto &p : Plugins())
        for (const auto &o : p->OptionDefs())
            std::fprintf(stderr, "  %s %s\n", o.name.c_str(), o.help.c_str());
    std::fprintf(stderr,
                 "Exit status: the command's (128+N when signal N ended it), %d when the\n"
                 "runner itself fails.\n",
                 kRunnerFailure);
}

// Accepts a decimal count with at most one K, M or G suffix in either case, taken as binary
// multiples: "64M" gives 64 << 20 = 67108864.
bool ParseSize(const std::string &text, unsigned long long &bytes)
{
    // strtoull would accept leading spaces and a sign, so the first character must be a digit.
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (errno)
        return false;
    unsigned shift = 0;
    if (*end) {
        switch (*end) {
        case 'k':
        case 'K': shift = 10; break;
        case 'm':
        case 'M': shift = 20; break;
        case 'g':
        case 'G': shift = 30; break;
        default: return false;
        }
        // Anything after the suffix, as in "64MB", is rejected.
        if (end[1])
            return false;
    }
    // Shifting would drop high bits: with G (shift 30), any count above 2^34 - 1 fails.
    if (v > (~0ULL >> shift))
        return false;
    bytes = v << shift;
    // Zero is refused, which is why the loop plug-in's ParseNumber handles "0" itself.
    return bytes > 0;
}

bool ParseOptions(int argc, char **argv, Options &opts)
{
    // Core names are looked up first, so a plug-in option with the same name is never reached; the
    // value is how many words follow the option.
    std::map<std::string, int> core = {
        {"--tree", 1},     {"--keep", 0},        {"--initrd", 0},       {"--bind", 2},
        {"--ro-bind", 2},  {"--dev-bind", 2},    {"--tmpfs-volume", 2}, {"--setenv", 2},
        {"--unsetenv", 1}, {"--preload", 1},     {"--emulator", 1},     {"--sysroot", 1},
        {"--chdir", 1},    {"--echo-syslog", 0}, {"--setup", 1},        {"--help", 0},
    };
    int i = 1;
    for (; i < argc; ++i) {
        std::string name = argv[i];
        if (name == "--") {
            ++i;
            break;
        }
        if (name.rfind("--", 0) != 0)
            break;
        Plugin *owner = nullptr;
        int nargs = -1;
        if (auto it = core.find(name); it != core.end()) {
            nargs = it->second;
        } else {
            // When several plug-ins define the same name, the last one in the registry owns it.
            for (const auto &p : Plugins())
                for (const auto &o : p->OptionDefs())
                    if (o.name == name) {
                        owner = p.get();
                        nargs = o.args;
                    }
        }
        if (nargs < 0) {
            Complain("unknown option " + name);
            PrintUsage();
            return false;
        }
        // The option's words must all lie before argc: with argc 3, "--bind" at i = 1 needs
        // argv[2] and argv[3], and 1 + 2 >= 3 rejects it.
        if (i + nargs >= argc) {
            Complain(name + " needs " + std::to_string(nargs) + " argument(s)");
            return false;
        }
        // a holds exactly nargs words, so a[0] and a[1] below are always in range for their
        // options.
        std::vector<std::string> a(argv + i + 1, argv + i + 1 + nargs);
        i += nargs;
        if (owner) {
            std::string error;
            if (!owner->Option(name, a, error)) {
                Complain(name + ": " + error);
                return false;
            }
        } else if (name == "--help") {
            PrintUsage();
            // Help ends the process at once with status 0, before any tree is made.
            std::exit(0);
        } else if (name == "--tree") {
            opts.tree = a[0];
        } else if (name == "--keep") {
            opts.keep = true;
        } else if (name == "--initrd") {
            opts.initrd = true;
        } else if (name == "--echo-syslog") {
            opts.echoSyslog = true;
        } else if (name == "--bind" || name == "--ro-bind" || name == "--dev-bind") {
            // Only the destination is checked; the host source is passed to bubblewrap as given.
            if (a[1].empty() || a[1][0] != '/') {
                Complain(name + ": the destination must be an absolute path");
                return false;
            }
            opts.mounts.push_back({name, a[0], a[1]});
        } else if (name == "--tmpfs-volume") {
            unsigned long long size = 0;
            if (a[0].empty() || a[0][0] != '/' || !ParseSize(a[1], size)) {
                Complain("--tmpfs-volume needs an absolute path and a size like 64M");
                return false;
            }
            opts.volumes.push_back({a[0], size});
        } else if (name == "--setenv") {
            opts.env.emplace_back(a[0], a[1]);
        } else if (name == "--unsetenv") {
            opts.unsetEnv.push_back(a[0]);
        } else if (name == "--preload") {
            opts.preload.push_back(a[0]);
        } else if (name == "--emulator") {
            opts.emulator = a[0];
        } else if (name == "--sysroot") {
            opts.sysroot = a[0];
        } else if (name == "--setup") {
            opts.setup.push_back(a[0]);
        } else if (name == "--chdir") {
            opts.chdir = a[0];
        }
    }
    // Whatever is left is the command: for "--keep ls -l", parsing stops at "ls", and the command
    // is "ls -l".
    opts.command.assign(argv + i, argv + argc);
    if (opts.command.empty()) {
        Complain("no command given");
        PrintUsage();
        return false;
    }
    return true;
}

} // namespace hrxsim
