// The progress spy of test binaries made with hrx_unit_test(... PROGRESS_SPY)
// (tests/CMakeLists.txt).
#pragma once

#include <vector>

namespace hrxtest {

// Every "P" value handed to the progress file's writer (UPDTSetProgress), in
// order; a test clears it before the run it looks at.
extern std::vector<int> gProgressSeen;

} // namespace hrxtest
