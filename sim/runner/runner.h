// hrx-sandbox: runs one command in a simulated appliance (a bubblewrap
// sandbox laid over a fixture tree T). See sim/README.md for the picture.
#pragma once

#include <csignal>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace hrxsim {

// Exit status of the runner when it fails before the command could run.
inline constexpr int kRunnerFailure = 125;

struct Mount {
    std::string kind; // "--bind", "--ro-bind" or "--dev-bind" (bwrap's options)
    std::string src;  // host path
    std::string dst;  // path inside the sandbox
};

struct Volume {
    std::string path;        // inside the sandbox, e.g. /volume1
    unsigned long long size; // bytes
};

struct Options {
    std::string tree;            // --tree: use this T and keep it
    bool keep = false;           // --keep: keep the T made for this run
    bool initrd = false;         // --initrd: the installed system
    bool echoSyslog = false;     // --echo-syslog: copy each message to stderr
    std::vector<Mount> mounts;   // --bind / --ro-bind / --dev-bind, in order
    std::vector<Volume> volumes; // --tmpfs-volume
    std::vector<std::pair<std::string, std::string>> env; // --setenv
    std::vector<std::string> unsetEnv;                    // --unsetenv
    std::vector<std::string> preload;                     // --preload, joined into LD_PRELOAD
    std::string emulator;                                 // --emulator, e.g. qemu-arm
    std::string sysroot;            // --sysroot, the emulator's -L (none by default)
    std::string chdir;              // --chdir, default: the caller's cwd
    std::vector<std::string> setup; // --setup: host programs run with T first
    std::vector<std::string> command;
};

// What a run hands to bubblewrap. Plug-ins add to it in Setup().
struct Launch {
    std::string tree;                   // host path of T
    std::vector<std::string> bwrapArgs; // added after the layout and the user's mounts
    std::vector<std::pair<std::string, std::string>> env; // set inside the sandbox
    std::vector<int> heldFds; // closed by the runner once the sandbox is gone
};

// A plug-in adds options and prepares T or the host before the sandbox starts
// (for instance: attach loop devices over images in T, held open by the runner
// so that nothing outlives the run, and dev-bind them into the sandbox).
// Register one with HRX_SANDBOX_PLUGIN(ClassName) in its own source file in
// sim/runner/ (the directory is globbed).
class Plugin {
public:
    struct OptionDef {
        std::string name; // e.g. "--loop"
        int args;         // number of arguments that follow it
        std::string help; // one line for the usage text, arguments first
    };
    virtual ~Plugin() = default;
    virtual std::vector<OptionDef> OptionDefs() const = 0;
    // One occurrence of one of its options. On false, error says why.
    virtual bool Option(const std::string &name, const std::vector<std::string> &args,
                        std::string &error) = 0;
    // After T exists and before the sandbox starts. On false the run is
    // abandoned with kRunnerFailure.
    virtual bool Setup(const Options &, Launch &, std::string &) { return true; }
    // After the sandbox has ended (also after a failed Setup of any plug-in).
    virtual void Teardown() {}
};

std::vector<std::unique_ptr<Plugin>> &Plugins();
bool RegisterPlugin(std::unique_ptr<Plugin> plugin);

#define HRX_SANDBOX_PLUGIN(cls)                                                                    \
    static const bool cls##_registered = ::hrxsim::RegisterPlugin(std::make_unique<cls>())

// Options parsing. Returns false (message on stderr) on a usage error.
bool ParseOptions(int argc, char **argv, Options &opts);
void PrintUsage();
bool ParseSize(const std::string &text, unsigned long long &bytes);

// The fixture tree.
bool MakeTree(std::string &tree);           // new T under $TMPDIR or /tmp
bool EnsureLayout(const std::string &tree); // the fixed directories of T
void RemoveTree(const std::string &tree);   // does not cross mount points

// Runs each --setup program on the host with T as its argument and mask as
// its blocked signals (the runner's caller's, not the runner's own).
bool RunSetup(const Options &opts, const std::string &tree, const sigset_t &mask);

// bubblewrap's argument vector (without the program name) for a run.
std::vector<std::string> BwrapArgs(const Options &opts, const Launch &launch,
                                   const std::string &cwd);

// Prints "hrx-sandbox: " and the message on stderr.
void Complain(const std::string &message);

} // namespace hrxsim
