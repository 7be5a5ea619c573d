// Heavy matrices (every device call failed in turn, the power cut at every
// call of an update, ...) run in full on the build machine and as a spread
// under the target's emulator. The emulated build is there to catch what
// differs on the 32-bit target (sizes, alignment, signedness, the C
// library), not to repeat every case at a tenth of the speed: a spread that
// still takes every class of case (each kind of call, each partition, each
// mode a matrix names) finds that.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace hrxtest {

// True when this build's programs run under an emulator of the target
// (qemu-arm in the armhf build).
bool UnderEmulation();

// True when heavy matrices run every case: natively, unless the environment
// says HRXTEST_MATRIX=spread; under emulation only with HRXTEST_MATRIX=full.
bool MatrixInFull();

// The cases of a heavy matrix to run, as indices into classes, which names
// the class of each case in the matrix's order (what the case exercises:
// "erase mtd1", "fis RedBoot", ...). In full: every index. As a spread: of
// each class, perClass cases spread evenly from its first to its last (its
// middle one when perClass is 1), in the matrix's order; every class keeps
// at least one case. Prints one line that says how many cases run and why.
std::vector<size_t> MatrixCases(const std::vector<std::string> &classes, size_t perClass = 2);

} // namespace hrxtest
