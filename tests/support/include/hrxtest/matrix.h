// Heavy matrices (every device call failed in turn, the power cut at every
// call of an update, ...) run in full in the plain native build, and as a
// spread under the target's emulator and in the sanitizer build. The
// emulated build is there to catch what differs on the 32-bit target (sizes,
// alignment, signedness, the C library), the sanitizer build what the
// sanitizers see in the code a case runs; neither is there to repeat every
// case of a matrix the native build already runs whole, at a fraction of its
// speed. A spread that still takes every class of case (each kind of call,
// each partition, each mode a matrix names) runs every path those builds
// check.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace hrxtest {

// True when this build's programs run under an emulator of the target
// (qemu-arm in the armhf build).
bool UnderEmulation();

// True when this is the sanitizer build (the build defines
// HRXTEST_SANITIZED for the tests' support library).
bool SanitizedBuild();

// True when heavy matrices run every case: in the plain native build, unless
// the environment says HRXTEST_MATRIX=spread; under emulation and in the
// sanitizer build only with HRXTEST_MATRIX=full.
bool MatrixInFull();

// The cases of a heavy matrix to run, as indices into classes, which names
// the class of each case in the matrix's order (what the case exercises:
// "erase mtd1", "fis RedBoot", ...). In full: every index. As a spread: of
// each class, perClass cases spread evenly from its first to its last (its
// middle one when perClass is 1), in the matrix's order; every class keeps
// at least one case. Prints one line that says how many cases run and why.
std::vector<size_t> MatrixCases(const std::vector<std::string> &classes, size_t perClass = 2);

} // namespace hrxtest
