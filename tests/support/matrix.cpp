/*
 * Decides whether heavy matrices run every case or a spread, and picks the spread.
 * HRXTEST_MATRIX=full or =spread overrides the default, which is full only in a build that is
 * neither emulated nor sanitized. MatrixCases groups case indices by class name and marks evenly
 * spaced members of each group.
 */
#include "hrxtest/matrix.h"

#include "hrxtest/support.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string_view>

namespace hrxtest {

bool UnderEmulation()
{
    return !TargetEmulator().empty();
}

bool SanitizedBuild()
{
#ifdef HRXTEST_SANITIZED
    return true;
#else
    return false;
#endif
}

bool MatrixInFull()
{
    const char *v = std::getenv("HRXTEST_MATRIX");
    const std::string_view choice = v ? v : "";
    if (choice == "full")
        return true;
    if (choice == "spread")
        return false;
    // Any other value, or none, falls back to the build itself.
    return !UnderEmulation() && !SanitizedBuild();
}

namespace {

// Why a matrix runs as a spread, for its line in the test's output.
const char *SpreadReason()
{
    const char *v = std::getenv("HRXTEST_MATRIX");
    if (v != nullptr && std::string_view(v) == "spread")
        return "HRXTEST_MATRIX=spread";
    // Only called when MatrixInFull is false, so one of the two builds applies; a sanitized build
    // under emulation reports emulation.
    return UnderEmulation() ? "under emulation" : "sanitizer build";
}

} // namespace

std::vector<size_t> MatrixCases(const std::vector<std::string> &classes, size_t perClass)
{
    std::vector<size_t> all(classes.size());
    for (size_t i = 0; i < all.size(); ++i)
        all[i] = i;
    if (MatrixInFull()) {
        std::printf("matrix: all %zu cases\n", all.size());
        return all;
    }
    std::map<std::string, std::vector<size_t>> byClass;
    for (size_t i = 0; i < classes.size(); ++i)
        byClass[classes[i]].push_back(i);
    std::vector<bool> chosen(classes.size(), false);
    // A perClass of 0 is treated as 1, so every class still keeps one case.
    const size_t per = perClass == 0 ? 1 : perClass;
    for (const auto &[name, members] : byClass) {
        const size_t n = members.size();
        if (per == 1) {
            // Middle member, the lower one when n is even: n=4 gives member 1, n=5 gives member 2.
            chosen[members[(n - 1) / 2]] = true;
            continue;
        }
        // k*(n-1)/(per-1) runs from the first member (k=0) to the last (k=per-1). Example: n=5
        // with per=3 picks 0, 2 and 4. When per exceeds n, indices repeat and the chosen flags
        // absorb the duplicates.
        for (size_t k = 0; k < per; ++k)
            chosen[members[k * (n - 1) / (per - 1)]] = true;
    }
    // Collecting from the flags rather than the map keeps the matrix's order, since std::map
    // visits classes sorted by name.
    std::vector<size_t> out;
    for (size_t i = 0; i < chosen.size(); ++i) {
        if (chosen[i])
            out.push_back(i);
    }
    std::printf("matrix: a spread of %zu of %zu cases, %zu classes (%s)\n", out.size(), all.size(),
                byClass.size(), SpreadReason());
    return out;
}

} // namespace hrxtest
