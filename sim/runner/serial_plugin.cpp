// The appliance's second serial port, "/dev/ttyS1", to the board's
// controller: "--ttyS1" opens a pseudo-terminal on the host, dev-binds its
// slave at /dev/ttyS1 and hands the master to the command as an inherited
// descriptor whose number is in HRX_TTYS1_MASTER. What the appliance writes
// to the port, the test reads from the master, in order and unchanged once
// the line is raw.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "runner.h"

namespace hrxsim {
namespace {

class SerialPlugin : public Plugin {
public:
    std::vector<OptionDef> OptionDefs() const override
    {
        return {{"--ttyS1", 0,
                 "   a pseudo-terminal's slave as /dev/ttyS1, its master inherited by the command "
                 "(descriptor number in HRX_TTYS1_MASTER)"}};
    }

    bool Option(const std::string &, const std::vector<std::string> &, std::string &) override
    {
        wanted_ = true;
        return true;
    }

    bool Setup(const Options &, Launch &launch, std::string &error) override
    {
        if (!wanted_)
            return true;
        // Not close-on-exec: the command inherits it through bubblewrap.
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        char name[64];
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
            ptsname_r(master, name, sizeof name) != 0) {
            error = std::string("--ttyS1: pseudo-terminal: ") + std::strerror(errno);
            if (master >= 0)
                close(master);
            return false;
        }
        launch.heldFds.push_back(master);
        launch.bwrapArgs.insert(launch.bwrapArgs.end(), {"--dev-bind", name, "/dev/ttyS1"});
        launch.env.emplace_back("HRX_TTYS1_MASTER", std::to_string(master));
        return true;
    }

private:
    bool wanted_ = false;
};

} // namespace

HRX_SANDBOX_PLUGIN(SerialPlugin);

} // namespace hrxsim
