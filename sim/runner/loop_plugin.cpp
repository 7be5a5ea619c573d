// Loop devices over image files, shown in the sandbox as block devices
// (/dev/sda4 over an ext4 image, /dev/mtdN over windows of a flash image).
// The runner holds each device open and attaches it with LO_FLAGS_AUTOCLEAR:
// the kernel detaches it when the last user is gone, so a run that is killed
// leaks no device. Bind mounts are nodev, hence --dev-bind.
#include "runner.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace hrxsim {

namespace {

class LoopPlugin : public Plugin {
public:
    std::vector<OptionDef> OptionDefs() const override
    {
        return {{"--loop", 2, "IMAGE DEST   a loop device over IMAGE (relative: in T) at DEST"},
                {"--loop-window", 4,
                 "IMAGE OFFSET SIZE DEST   the same over SIZE bytes of IMAGE from OFFSET"}};
    }

    bool Option(const std::string &name, const std::vector<std::string> &args,
                std::string &error) override
    {
        LoopRequest s;
        s.image = args[0];
        s.dest = args.back();
        if (name == "--loop-window" &&
            (!ParseNumber(args[1], s.offset) || !ParseSize(args[2], s.size))) {
            error = "OFFSET and SIZE are byte counts (K, M, G suffixes)";
            return false;
        }
        if (s.dest.empty() || s.dest[0] != '/') {
            error = "the destination must be an absolute path";
            return false;
        }
        requests_.push_back(s);
        return true;
    }

    bool Setup(const Options &, Launch &launch, std::string &error) override
    {
        for (const auto &s : requests_) {
            std::string image = s.image[0] == '/' ? s.image : launch.tree + "/" + s.image;
            std::string dev;
            int fd = Attach(image, s, dev, error);
            if (fd < 0)
                return false;
            launch.heldFds.push_back(fd);
            launch.bwrapArgs.insert(launch.bwrapArgs.end(), {"--dev-bind", dev, s.dest});
        }
        return true;
    }

private:
    struct LoopRequest {
        std::string image;
        unsigned long long offset = 0;
        unsigned long long size = 0; // 0: to the end of the image
        std::string dest;
    };

    static bool ParseNumber(const std::string &text, unsigned long long &v)
    {
        if (text == "0") {
            v = 0;
            return true;
        }
        return ParseSize(text, v);
    }

    // Returns the open device (held by the runner) or -1 with error set.
    static int Attach(const std::string &image, const LoopRequest &s, std::string &dev,
                      std::string &error)
    {
        int file = open(image.c_str(), O_RDWR | O_CLOEXEC);
        if (file < 0) {
            error = "--loop: " + image + ": " + std::strerror(errno);
            return -1;
        }
        int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        if (ctl < 0) {
            error = std::string("--loop: /dev/loop-control: ") + std::strerror(errno);
            close(file);
            return -1;
        }
        loop_config cfg{};
        cfg.fd = static_cast<__u32>(file);
        cfg.info.lo_offset = s.offset;
        cfg.info.lo_sizelimit = s.size;
        cfg.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        std::strncpy(reinterpret_cast<char *>(cfg.info.lo_file_name), image.c_str(),
                     LO_NAME_SIZE - 1);
        int result = -1;
        // Another run may take the free device between the two calls: retry.
        for (int attempt = 0; attempt < 100 && result < 0; ++attempt) {
            int n = ioctl(ctl, LOOP_CTL_GET_FREE);
            if (n < 0) {
                error = std::string("--loop: no free loop device: ") + std::strerror(errno);
                break;
            }
            dev = "/dev/loop" + std::to_string(n);
            int fd = open(dev.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) {
                if (errno == ENOENT || errno == ENXIO)
                    continue;
                error = "--loop: " + dev + ": " + std::strerror(errno);
                break;
            }
            if (ioctl(fd, LOOP_CONFIGURE, &cfg) == 0) {
                result = fd;
                break;
            }
            int err = errno;
            close(fd);
            if (err != EBUSY) {
                error = "--loop: " + dev + " over " + image + ": " + std::strerror(err);
                break;
            }
        }
        if (result < 0 && error.empty())
            error = "--loop: every free loop device was taken";
        close(ctl);
        close(file); // the device keeps its own reference
        return result;
    }

    std::vector<LoopRequest> requests_;
};

} // namespace

HRX_SANDBOX_PLUGIN(LoopPlugin);

} // namespace hrxsim
