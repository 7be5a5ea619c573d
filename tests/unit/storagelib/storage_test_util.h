// Helpers of the storage library's tests. Every test case runs as root in a
// sandbox of its own (see tests/CMakeLists.txt for what it holds), so a test
// may mount and unmount freely: nothing outlives the case.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <vector>

#include "holkc/list.h"
#include "holkc/owners.h"
#include "hrxtest/support.h"

namespace storagetest {

// mount(2), with the reason on failure for the assertion message.
inline ::testing::AssertionResult Mount(const std::string &src, const std::string &dir,
                                        const char *type, unsigned long flags = 0,
                                        const char *data = nullptr)
{
    mkdir(dir.c_str(), 0755);
    if (mount(src.c_str(), dir.c_str(), type, flags, data) != 0) {
        return ::testing::AssertionFailure()
               << "mount " << src << " on " << dir << " (" << (type ? type : "-")
               << "): " << std::strerror(errno);
    }
    return ::testing::AssertionSuccess();
}

// A tmpfs of its own at dir, with mount options such as "size=1m".
inline ::testing::AssertionResult MountTmpfs(const std::string &dir,
                                             const char *options = "size=1m",
                                             const std::string &source = "hrxtest")
{
    return Mount(source, dir, "tmpfs", 0, options);
}

// Every message text that contains needle.
inline std::vector<std::string> LoggedContaining(std::string_view needle)
{
    std::vector<std::string> found;
    for (const std::string &t : hrxtest::SyslogTexts()) {
        if (t.find(needle) != std::string::npos) {
            found.push_back(t);
        }
    }
    return found;
}

// A string list freed on scope exit.
using List = HOLKCListPtr;

// A list holding items, in order.
inline List ListOf(const std::vector<std::string> &items = {})
{
    STR_LIST *l = HOLKCListAlloc(0);
    for (const std::string &s : items) {
        EXPECT_GE(HOLKCListAppend(&l, s.c_str()), 0);
    }
    return List(l);
}

// The items of a list, in order.
inline std::vector<std::string> Items(const STR_LIST *l)
{
    std::vector<std::string> v;
    for (int i = 0; i < l->count; ++i) {
        v.emplace_back(HOLKCListGet(l, i));
    }
    return v;
}

} // namespace storagetest
