// Loop devices that window the flash image as the sandbox's /dev/mtdN.
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "simflash/flash.h"

namespace simflash {

// Clears the source's vectors after the move, so that the moved-from object's destructor closes
// none of the descriptors now owned here.
Attachment::Attachment(Attachment &&other) noexcept
    : fds_(std::move(other.fds_)), loops_(std::move(other.loops_))
{
    other.fds_.clear();
    other.loops_.clear();
}

// Closes the descriptors this object already held before taking over the other's. The self-check
// keeps an assignment to itself from closing its own loops.
Attachment &Attachment::operator=(Attachment &&other) noexcept
{
    if (this != &other) {
        for (int fd : fds_)
            close(fd);
        fds_ = std::move(other.fds_);
        loops_ = std::move(other.loops_);
        other.fds_.clear();
        other.loops_.clear();
    }
    return *this;
}

Attachment::~Attachment()
{
    // Autoclear detaches each loop at its last close.
    for (int fd : fds_)
        close(fd);
}

// Hands the loop descriptors to the caller, who then decides when each loop detaches. loops_
// stays, so SandboxArgs still names the devices, and the destructor closes nothing.
std::vector<int> Attachment::Release()
{
    std::vector<int> out = std::move(fds_);
    fds_.clear();
    return out;
}

std::vector<std::string> Attachment::SandboxArgs() const
{
    std::vector<std::string> args;
    // The loop attached for window 0 appears in the sandbox as /dev/mtd0, window 1 as /dev/mtd1,
    // and so on in the state's order.
    for (size_t i = 0; i < loops_.size(); ++i) {
        args.insert(args.end(), {"--dev-bind", loops_[i], "/dev/mtd" + std::to_string(i)});
    }
    // libsimdev is loaded before the sanitizer runtime of an instrumented
    // program; the runtime must not refuse that order.
    std::string asan = "verify_asan_link_order=0";
    // A caller's own ASAN_OPTIONS are kept, with this option added after them.
    if (const char *have = std::getenv("ASAN_OPTIONS"); have != nullptr && *have != '\0') {
        asan = std::string(have) + ":" + asan;
    }
    args.insert(args.end(), {"--setenv", "LD_PRELOAD", kPreload, "--setenv", "ASAN_OPTIONS", asan});
    return args;
}

std::optional<Attachment> Attach(const std::string &dir, std::string *err)
{
    State state;
    if (!ReadState(dir, &state, err))
        return std::nullopt;
    std::string image = dir + "/" + kImageFile;
    int backing = open(image.c_str(), O_RDWR | O_CLOEXEC);
    if (backing < 0) {
        *err = "cannot open " + image + ": " + std::strerror(errno);
        return std::nullopt;
    }
    int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
        *err = std::string("cannot open /dev/loop-control: ") + std::strerror(errno);
        close(backing);
        return std::nullopt;
    }
    // If a later device cannot be attached, returning drops att. Its destructor closes the loops
    // configured so far, and autoclear detaches them.
    Attachment att;
    for (uint32_t i = 0; i < state.device_count; ++i) {
        // Another process may take the free device between the query and the
        // configuration (tests run in parallel): then ask again.
        int fd = -1;
        std::string path;
        for (int tries = 0; tries < 100 && fd < 0; ++tries) {
            // A failing query ends the retries at once, while a failing open of the offered device
            // only tries again.
            int n = ioctl(control, LOOP_CTL_GET_FREE);
            if (n < 0)
                break;
            path = "/dev/loop" + std::to_string(n);
            fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0)
                continue;
            // Binds the image, the window's offset and length and the autoclear flag in one call.
            // If the device was taken meanwhile, the call fails and the next try asks for another
            // free device.
            loop_config cfg;
            std::memset(&cfg, 0, sizeof cfg);
            cfg.fd = static_cast<uint32_t>(backing);
            cfg.info.lo_offset = state.window[i].offset;
            cfg.info.lo_sizelimit = state.window[i].size;
            cfg.info.lo_flags = LO_FLAGS_AUTOCLEAR;
            if (ioctl(fd, LOOP_CONFIGURE, &cfg) != 0) {
                close(fd);
                fd = -1;
            }
        }
        if (fd < 0) {
            *err = std::string("cannot attach a loop device: ") + std::strerror(errno);
            close(control);
            close(backing);
            return std::nullopt;
        }
        att.fds_.push_back(fd);
        att.loops_.push_back(path);
    }
    // The configured loops keep their own reference to the image, so neither the backing
    // descriptor nor the control device is needed any more.
    close(control);
    close(backing);
    return att;
}

} // namespace simflash
