// hrx-flash: makes and shows the simulated appliance's flash.
//
//   hrx-flash create --dir DIR [--erase-size N] [--base ADDR]
//                    [--layout name:offset:size:datalen,...] [--unlocked]
//   hrx-flash install-layer --dir DIR [--native SO] [--armhf SO]
//   hrx-flash attach --dir DIR -- COMMAND [ARG...]
//       attaches the loop devices, runs COMMAND with every argument "@FLASH@"
//       replaced by the sandbox arguments (--dev-bind LOOP /dev/mtdN ...,
//       --setenv LD_PRELOAD ...), waits for it and exits with its status;
//       the loops detach when it ends
//   hrx-flash show --dir DIR
//
// DIR is the appliance's run/sim directory (T/run/sim).
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "simflash/flash.h"

namespace {

int Usage()
{
    std::fprintf(stderr, "usage: hrx-flash create --dir DIR [--erase-size N] [--base ADDR] "
                         "[--layout L] [--unlocked]\n"
                         "       hrx-flash install-layer --dir DIR [--native SO] [--armhf SO]\n"
                         "       hrx-flash attach --dir DIR -- COMMAND [ARG...]   (\"@FLASH@\" = "
                         "sandbox arguments)\n"
                         "       hrx-flash show --dir DIR\n");
    return 2;
}

// strtoull with base 0 takes decimal, 0x hex or leading-0 octal. Empty text, trailing characters,
// overflow and values above UINT32_MAX are all rejected. Example: "0x10000" gives 65536, while
// "64k" fails because end stops at 'k'.
bool Number(const char *text, uint32_t *out)
{
    char *end = nullptr;
    // strtoull sets errno only on overflow and never clears it, so errno is reset here; otherwise
    // a stale ERANGE would reject a good number.
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || v > UINT32_MAX)
        return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// Prints the state header, then each device's window with its count of locked blocks, then the
// directory records as ReadDirectory returns them.
int Show(const std::string &dir)
{
    simflash::State s;
    std::string err;
    if (!simflash::ReadState(dir, &s, &err)) {
        std::fprintf(stderr, "hrx-flash: %s\n", err.c_str());
        return 1;
    }
    std::printf("flash: base 0x%08x, 0x%x bytes, erase size 0x%x, directory on mtd%u\n", s.base,
                s.flash_size, s.erase_size, s.dir_device);
    for (uint32_t i = 0; i < s.device_count; ++i) {
        const simflash::Window &w = s.window[i];
        uint32_t locked = 0;
        // Visits the erase blocks from offset/erase_size up to (offset+size)/erase_size, end
        // excluded. Example: offset 0x20000, size 0x30000 and erase 0x10000 visit blocks 2, 3 and
        // 4. The lock bit of block b is bit b%8 of byte b/8, lowest bit first.
        for (uint32_t b = w.offset / s.erase_size; b < (w.offset + w.size) / s.erase_size; ++b) {
            locked += (s.locked[b / 8] >> (b % 8)) & 1u;
        }
        std::printf("mtd%u: flash 0x%08x size 0x%08x, %u of %u blocks locked\n", i,
                    s.base + w.offset, w.size, locked, w.size / s.erase_size);
    }
    for (const simflash::FisRecord &r : simflash::ReadDirectory(dir)) {
        // %-15.16s pads the name to 15 columns and prints at most 16 characters, so a name that
        // fills all 16 bytes without a NUL is not read past its field.
        std::printf("fis: %-15.16s start 0x%08x size 0x%08x datalen 0x%08x\n", r.name, r.flash_base,
                    r.size, r.data_length);
    }
    return 0;
}

// att stays alive until this function returns, which keeps the loop devices open while the child
// runs. They detach only after the child ends and att is destroyed.
int Attach(const std::string &dir, char **cmd)
{
    std::string err;
    std::optional<simflash::Attachment> att = simflash::Attach(dir, &err);
    if (!att) {
        std::fprintf(stderr, "hrx-flash: %s\n", err.c_str());
        return 1;
    }
    std::vector<std::string> args;
    for (; *cmd != nullptr; ++cmd) {
        // Every "@FLASH@" expands to the whole set of sandbox arguments. SandboxArgs returns a
        // fresh vector each call, so moving out of it is fine.
        if (std::strcmp(*cmd, "@FLASH@") == 0) {
            for (std::string &a : att->SandboxArgs())
                args.push_back(std::move(a));
        } else {
            args.emplace_back(*cmd);
        }
    }
    // These pointers point into the strings of args, so args must not change until exec.
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("hrx-flash: fork");
        return 1;
    }
    if (pid == 0) {
        // execvp searches PATH. On failure the child leaves with 127 through _exit, so it runs no
        // destructors of the parent's objects and flushes no copied stdio buffers.
        execvp(argv[0], argv.data());
        std::perror("hrx-flash: exec");
        _exit(127);
    }
    int status = 0;
    // Retried on EINTR only; any other wait error exits with 1.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return 1;
    }
    // Follows the shell convention: a child killed by signal N gives 128+N.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return Usage();
    std::string verb = argv[1];
    std::string dir, layout, native_so, armhf_so;
    uint32_t erase = simflash::kDefaultEraseSize, base = simflash::kDefaultBase;
    bool unlocked = false;
    char **rest = nullptr;
    // Every option is accepted for every verb and ignored where it has no use. "--" ends option
    // parsing and starts attach's command.
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        // An option that needs a value but comes last falls through to the final else, which
        // returns Usage.
        bool has_value = i + 1 < argc;
        if (a == "--") {
            rest = argv + i + 1;
            break;
        } else if (a == "--dir" && has_value) {
            dir = argv[++i];
        } else if (a == "--layout" && has_value) {
            layout = argv[++i];
        } else if (a == "--native" && has_value) {
            native_so = argv[++i];
        } else if (a == "--armhf" && has_value) {
            armhf_so = argv[++i];
        } else if (a == "--erase-size" && has_value) {
            if (!Number(argv[++i], &erase))
                return Usage();
        } else if (a == "--base" && has_value) {
            if (!Number(argv[++i], &base))
                return Usage();
        } else if (a == "--unlocked") {
            unlocked = true;
        } else {
            return Usage();
        }
    }
    if (dir.empty())
        return Usage();
    std::string err;
    if (verb == "create") {
        simflash::FlashConfig config = simflash::DefaultFlash(erase, base);
        config.locked = !unlocked;
        // A layout replaces DefaultFlash's six partitions. A bad layout exits with 2, like a usage
        // error, and the error is printed.
        if (!layout.empty() && !simflash::ParseLayout(layout, &config.parts, &err)) {
            std::fprintf(stderr, "hrx-flash: %s\n", err.c_str());
            return 2;
        }
        if (!simflash::CreateFlash(dir, config, &err)) {
            std::fprintf(stderr, "hrx-flash: %s\n", err.c_str());
            return 1;
        }
        return 0;
    }
    if (verb == "install-layer") {
        if (!simflash::InstallDevLayer(dir, native_so, armhf_so, &err)) {
            std::fprintf(stderr, "hrx-flash: %s\n", err.c_str());
            return 1;
        }
        return 0;
    }
    if (verb == "attach") {
        // attach needs at least a command word after "--".
        if (rest == nullptr || *rest == nullptr)
            return Usage();
        return Attach(dir, rest);
    }
    if (verb == "show")
        return Show(dir);
    return Usage();
}
