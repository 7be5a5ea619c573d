// Writing an appliance's flash: the image, the layer's state, the layer's
// libraries and its configuration file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <strings.h>

#include "simflash/flash.h"

namespace simflash {
namespace {

// Owns one descriptor and closes it on every return path, including the early failures in the
// helpers below.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

// Reports errno as it stands, so it must be called before anything else can change errno.
bool Fail(std::string *err, const std::string &what)
{
    *err = what + ": " + std::strerror(errno);
    return false;
}

// Replaces `path` with `len` bytes of `data` (written to a temporary name in
// the same directory first, so that a reader never sees half a file).
bool WriteWhole(const std::string &path, const void *data, size_t len, mode_t mode,
                std::string *err)
{
    std::string tmp = path + ".new";
    {
        Fd f(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
        if (f.fd < 0)
            return Fail(err, "cannot create " + tmp);
        const char *p = static_cast<const char *>(data);
        // Loops over partial writes and retries after a signal. A write of zero bytes counts as a
        // failure, so the loop cannot spin.
        while (len > 0) {
            ssize_t n = write(f.fd, p, len);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return Fail(err, "cannot write " + tmp);
            p += n;
            len -= static_cast<size_t>(n);
        }
    }
    // The rename replaces the target in one step, since the temporary name lies in the same
    // directory.
    if (rename(tmp.c_str(), path.c_str()) != 0)
        return Fail(err, "cannot rename " + tmp);
    return true;
}

bool CopyFile(const std::string &from, const std::string &to, std::string *err)
{
    Fd in(open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0)
        return Fail(err, "cannot open " + from);
    std::vector<char> data;
    char buf[65536];
    for (;;) {
        ssize_t n = read(in.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Fail(err, "cannot read " + from);
        if (n == 0)
            break;
        data.insert(data.end(), buf, buf + n);
    }
    // The whole file is read into memory, then written as a new file with mode 0755.
    return WriteWhole(to, data.data(), data.size(), 0755, err);
}

bool MakeDirs(const std::string &path, std::string *err)
{
    // Creates every prefix that ends before a '/', then the whole path. Starting at index 1 keeps
    // a leading '/' from being taken as an empty name. "a/b/c" makes a, a/b and a/b/c, and
    // existing directories are accepted.
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/')
            continue;
        std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return Fail(err, "cannot create " + part);
    }
    return true;
}

} // namespace

// Each 32-byte step holds one line: the name padded or cut to 15 characters, " old ", eight hex
// digits of the offset and " ..\n". That is 15 + 5 + 8 + 4 = 32 bytes, so line[33] also has room
// for the NUL. The last line is cut to the bytes left.
std::vector<uint8_t> OldImage(std::string_view name, uint32_t len)
{
    std::vector<uint8_t> out(len);
    char line[33];
    for (uint32_t at = 0; at < len; at += 32) {
        std::snprintf(line, sizeof line, "%-15.15s old %08x ..\n", std::string(name).c_str(), at);
        std::memcpy(out.data() + at, line, std::min<uint32_t>(32, len - at));
    }
    return out;
}

bool CreateFlash(const std::string &dir, const FlashConfig &config, std::string *err)
{
    if (!CheckConfig(config, err))
        return false;
    if (!MakeDirs(dir, err))
        return false;
    uint32_t flash_size = 0;
    for (const Partition &p : config.parts)
        flash_size = std::max(flash_size, p.offset + p.size);
    // A fixed-layout flash can reach past its last partition, up to its usable blocks.
    const bool fixed = config.fixed_blocks != 0;
    if (fixed)
        flash_size = std::max(flash_size, config.fixed_blocks * config.erase_size);

    // The fixed-layout flash has no directory: no device holds one.
    const int dir_dev = fixed ? kMaxDevices : DirectoryDevice(config);
    // Starts with every byte at 0xFF, as erased flash reads, so the bytes past each partition's
    // data and any gaps read as erased.
    std::vector<uint8_t> image(flash_size, 0xFF);
    for (size_t i = 0; i < config.parts.size(); ++i) {
        const Partition &p = config.parts[i];
        if (static_cast<int>(i) == dir_dev)
            continue;
        std::vector<uint8_t> old = OldImage(p.name, p.datalen);
        std::copy(old.begin(), old.end(), image.begin() + p.offset);
    }
    std::vector<FisRecord> records = fixed ? std::vector<FisRecord>() : DirectoryFor(config);
    uint8_t *at = fixed ? nullptr : image.data() + config.parts[dir_dev].offset;
    // CheckConfig has made sure these records fit the directory partition. For a fixed flash,
    // records is empty and at is never used.
    for (const FisRecord &r : records) {
        std::memcpy(at, &r, sizeof r);
        at += sizeof r;
    }
    // When the end marker is wanted, nothing is written after the records, and the first following
    // 0xFF byte marks the end for readers.
    if (!fixed && !config.directory_end_marker) {
        // No erased record follows: fill the rest of the partition with copies
        // of a record that is not an end marker.
        const uint8_t *end =
            image.data() + config.parts[dir_dev].offset + config.parts[dir_dev].size;
        FisRecord filler = MakeRecord("filler", 0, 0, 0);
        while (at + sizeof filler <= end) {
            std::memcpy(at, &filler, sizeof filler);
            at += sizeof filler;
        }
    }
    if (!WriteWhole(dir + "/" + kImageFile, image.data(), image.size(), 0644, err))
        return false;

    // The state is zeroed whole because it is written to disk byte for byte, and the names copied
    // below carry no NUL of their own.
    auto state = std::make_unique<State>();
    std::memset(state.get(), 0, sizeof(State));
    std::memcpy(state->magic, kStateMagic, sizeof state->magic);
    state->erase_size = config.erase_size;
    state->base = config.base;
    state->flash_size = flash_size;
    state->device_count = static_cast<uint32_t>(config.parts.size());
    state->dir_device = static_cast<uint32_t>(dir_dev);
    state->fixed_blocks = config.fixed_blocks;
    for (size_t i = 0; i < config.parts.size(); ++i) {
        state->window[i] = {config.parts[i].offset, config.parts[i].size};
        std::memcpy(state->name[i], config.parts[i].name.c_str(), config.parts[i].name.size());
    }
    if (config.locked) {
        // Block b is bit b % 8 of byte b / 8, so block 10 is bit 2 of byte 1.
        for (uint32_t b = 0; b < flash_size / config.erase_size; ++b)
            state->locked[b / 8] |= uint8_t(1u << (b % 8));
    }
    if (!WriteWhole(dir + "/" + kStateFile, state.get(), sizeof(State), 0644, err))
        return false;
    // A new flash starts with no journal. A journal that is already absent is fine.
    if (unlink((dir + "/" + kJournalFile).c_str()) != 0 && errno != ENOENT) {
        return Fail(err, "cannot remove the old journal");
    }
    return true;
}

bool RebootWindows(const std::string &dir, const FlashConfig &factory, std::string *err)
{
    auto st = std::make_unique<State>();
    if (!ReadState(dir, st.get(), err))
        return false;
    if (st->fixed_blocks != 0)
        return true; // that driver keeps its layout itself
    if (factory.parts.size() != st->device_count || st->dir_device >= st->device_count) {
        *err = "the factory layout does not match the flash in " + dir;
        return false;
    }
    // The directory is read where the factory layout put it, before any window has moved.
    const Partition &dp = factory.parts[st->dir_device];
    const std::vector<uint8_t> bytes = ReadImage(dir, dp.offset, dp.size);
    const uint32_t e = st->erase_size;
    for (uint32_t d = 0; d < st->device_count; ++d) {
        Window w{factory.parts[d].offset, factory.parts[d].size};
        // Scans records until one begins with 0xFF. The first record whose name matches the
        // device's, ignoring case, decides, and a later record of the same name is never looked
        // at.
        for (size_t at = 0; at + sizeof(FisRecord) <= bytes.size() && bytes[at] != 0xFF;
             at += sizeof(FisRecord)) {
            FisRecord r;
            std::memcpy(&r, bytes.data() + at, sizeof r);
            if (strncasecmp(r.name, st->name[d], sizeof r.name) != 0)
                continue;
            // A record the kernel cannot use (torn, outside the flash) leaves the
            // device as the factory laid it out.
            const uint64_t off = uint64_t{r.flash_base} - st->base;
            // The first test keeps a flash_base below the base from wrapping into a valid offset.
            // With base 0x50000000 and e 0x10000, a flash_base of 0x50020000 gives offset 0x20000.
            if (r.flash_base >= st->base && off % e == 0 && r.size != 0 && r.size % e == 0 &&
                off + r.size <= st->flash_size) {
                w = Window{static_cast<uint32_t>(off), r.size};
            }
            break;
        }
        st->window[d] = w;
    }
    return WriteWhole(dir + "/" + kStateFile, st.get(), sizeof(State), 0644, err);
}

bool InstallDevLayer(const std::string &dir, const std::string &native_so,
                     const std::string &armhf_so, std::string *err)
{
    const std::pair<const std::string *, const char *> copies[] = {
        {&native_so, "lib/x86_64-linux-gnu"},
        {&armhf_so, "lib/arm-linux-gnueabihf"},
    };
    for (const auto &[from, sub] : copies) {
        // An empty path skips that architecture's library.
        if (from->empty())
            continue;
        std::string to = dir + "/" + sub;
        if (!MakeDirs(to, err) || !CopyFile(*from, to + "/libsimdev.so", err))
            return false;
    }
    return true;
}

bool WriteConf(const std::string &dir, std::string_view text, std::string *err)
{
    return WriteWhole(dir + "/" + kConfFile, text.data(), text.size(), 0644, err);
}

} // namespace simflash
