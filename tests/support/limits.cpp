/*
 * Temporarily lowers the soft RLIMIT_NOFILE so that exactly one more descriptor can be opened,
 * runs the caller's function, then restores the previous limit.
 */
#include "hrxtest/support.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

namespace hrxtest {

bool WithOneDescriptorFree(const std::function<void()> &fn)
{
    // dup returns the lowest free descriptor, and closing it frees that number again. Example:
    // with 0-4 in use, probe is 5 and the limit becomes 6, so only descriptor 5 can still be
    // opened.
    int probe = dup(0);
    if (probe < 0) {
        ADD_FAILURE() << "dup(0) failed";
        return false;
    }
    close(probe);
    rlimit old{};
    if (getrlimit(RLIMIT_NOFILE, &old) != 0) {
        ADD_FAILURE() << "getrlimit failed";
        return false;
    }
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(probe) + 1;
    if (setrlimit(RLIMIT_NOFILE, &tight) != 0) {
        ADD_FAILURE() << "setrlimit failed";
        return false;
    }
    fn();
    setrlimit(RLIMIT_NOFILE, &old);
    return true;
}

} // namespace hrxtest
