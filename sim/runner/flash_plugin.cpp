// The appliance's NOR flash in the sandbox: "--flash CONFIG" writes a flash
// image with its directory and old images into T/run/sim unless T already
// has one (runs over the same T share their flash; CONFIG "tree": the test
// wrote it, and it must be there), installs the device layer for the
// build machine and for the target in T/run/sim/lib/<multiarch>, attaches a
// loop device per partition (held by the runner, autoclear), dev-binds them
// as /dev/mtd0.. and preloads the layer into every process of the sandbox.
// "--simdev" only installs and preloads the layer (system call 405 without
// a flash).
#include <string>
#include <vector>

#include "runner.h"
#include "simflash/flash.h"

namespace hrxsim {
namespace {

class FlashPlugin : public Plugin {
public:
    std::vector<OptionDef> OptionDefs() const override
    {
        return {{"--flash", 1,
                 "CONFIG   NOR flash as /dev/mtd0.. with the device layer; CONFIG \"default\", "
                 "\"fixed\", "
                 "\"erase=N;base=ADDR;layout=name:off:size:datalen,...;unlocked\" or \"tree\" "
                 "(T/run/sim has it)"},
                {"--simdev", 0, "   the device layer alone (system call 405), no flash"}};
    }

    bool Option(const std::string &name, const std::vector<std::string> &args,
                std::string &error) override
    {
        if (name == "--simdev") {
            layer_ = true;
            return true;
        }
        flash_ = true;
        layer_ = true;
        from_tree_ = args[0] == "tree";
        return from_tree_ || simflash::ParseConfig(args[0], &config_, &error);
    }

    bool Setup(const Options &opts, Launch &launch, std::string &error) override
    {
        if (!layer_)
            return true;
        const std::string dir = launch.tree + "/run/sim";
        if (flash_) {
            simflash::State state;
            std::string none;
            bool have = simflash::ReadState(dir, &state, &none);
            if (from_tree_ && !have) {
                error = "--flash tree: " + none;
                return false;
            }
            if (!have && !simflash::CreateFlash(dir, config_, &error))
                return false;
        }
        if (!simflash::InstallDevLayer(dir, HRX_SIMDEV_HOST_SO, HRX_SIMDEV_TARGET_SO, &error))
            return false;
        if (flash_) {
            std::optional<simflash::Attachment> att = simflash::Attach(dir, &error);
            if (!att)
                return false;
            for (size_t i = 0; i < att->loops().size(); ++i) {
                launch.bwrapArgs.insert(launch.bwrapArgs.end(), {"--dev-bind", att->loops()[i],
                                                                 "/dev/mtd" + std::to_string(i)});
            }
            for (int fd : att->Release())
                launch.heldFds.push_back(fd);
        }
        // The layer first, then what --preload asked for.
        std::string preload = simflash::kPreload;
        for (const std::string &p : opts.preload)
            preload += ":" + p;
        launch.env.emplace_back("LD_PRELOAD", preload);
        return true;
    }

private:
    bool layer_ = false;
    bool flash_ = false;
    bool from_tree_ = false;
    simflash::FlashConfig config_;
};

} // namespace

HRX_SANDBOX_PLUGIN(FlashPlugin);

} // namespace hrxsim
