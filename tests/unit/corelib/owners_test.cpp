// The owners keep errno as the failing call left it, so that a report made
// after the owner went out of scope still names the right error.
#include <errno.h>
#include <dirent.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "holkc/owners.h"

TEST(Owners, ReleasingKeepsErrno)
{
    struct Case {
        const char *what;
        void (*own)();
    } cases[] = {
        // Each release fails with EBADF: the descriptor underneath is
        // not open (any more).
        {"a descriptor", [] { HOLKCFd fd(1 << 20); }},
        {"a stream",
         [] {
             HOLKCFile f(std::fopen("/proc/self/status", "r"));
             ASSERT_NE(f, nullptr);
             close(fileno(f.get()));
         }},
        {"a directory stream",
         [] {
             HOLKCDir d(opendir("/"));
             ASSERT_NE(d, nullptr);
             close(dirfd(d.get()));
         }},
    };
    for (const auto &c : cases) {
        errno = ENOSPC;
        c.own();
        EXPECT_EQ(errno, ENOSPC) << c.what;
    }
    // An explicit Close() still reports close(2)'s own error.
    HOLKCFd bad(1 << 20);
    errno = 0;
    EXPECT_EQ(bad.Close(), -1);
    EXPECT_EQ(errno, EBADF);
}
