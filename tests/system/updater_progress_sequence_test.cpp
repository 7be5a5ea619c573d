// Every write of the progress file in whole runs, in order, as the user
// interface could see it: a recorder preloaded into the updater appends the
// file's line after each write (tests/system/probe/recorder.cpp).
#include <gtest/gtest.h>

#include <sstream>

#include "updater_box.h"

using updtest::kPatchDir;
using updtest::UpdaterBox;

namespace {

// An installed RAID model (its system partition /dev/md0 measured directly)
// whose runs are recorded.
void Record(UpdaterBox &u)
{
    u.system.info.Set("supportraid", "yes");
    u.BlockDevice("/dev/md0", 64ull << 20);
    u.box.options.insert(u.box.options.end(), {"--preload", HRXTEST_RECORDER_PRELOAD});
}

// The recorded lines that begin with prefix, without it.
std::vector<std::string> Recorded(const UpdaterBox &u, const std::string &prefix)
{
    std::istringstream in(u.box.Read("/run/sim/record"));
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0) {
            out.push_back(line.substr(prefix.size()));
        }
    }
    return out;
}

} // namespace

TEST(UpdaterProgressSequence, Dump)
{
    UpdaterBox u;
    Record(u);
    ASSERT_NO_FATAL_FAILURE(u.Build());
    hrxtest::RunResult r = u.Run({});
    ASSERT_EQ(r.status, 0) << updtest::Dump(r);
    for (auto &l : Recorded(u, "")) std::cerr << l << "\n";
}
