// Helpers shared by the fuzz targets. Every target runs inside the simulated
// appliance (a fresh tree over /tmp, /run, /etc.defaults, ...), so files it
// lays out for the code under test live there and vanish with the sandbox.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace hrxfuzz {

// A fuzz target's property does not hold: print why and abort, so that
// libFuzzer keeps the input as a crash.
[[noreturn]] inline void Fail(const char *what, std::string_view detail = {})
{
    std::fprintf(stderr, "property violated: %s [%.*s]\n", what, static_cast<int>(detail.size()),
                 detail.data());
    std::abort();
}

#define HRX_FUZZ_CHECK(cond, detail)                                                               \
    do {                                                                                           \
        if (!(cond))                                                                               \
            ::hrxfuzz::Fail(#cond, (detail));                                                      \
    } while (0)

// A text for a C interface: what precedes the first NUL.
inline std::string CText(std::string s)
{
    s.resize(std::char_traits<char>::length(s.c_str()));
    return s;
}

// Replaces the file at path with exactly data (made afresh each time).
inline void WriteFile(const std::string &path, std::string_view data)
{
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        Fail("cannot create fixture file", path);
    size_t done = 0;
    while (done < data.size()) {
        ssize_t w = write(fd, data.data() + done, data.size() - done);
        if (w <= 0)
            Fail("cannot write fixture file", path);
        done += static_cast<size_t>(w);
    }
    close(fd);
}

// A fresh private directory below /tmp, made once per process.
inline const std::string &WorkDir()
{
    static const std::string dir = [] {
        char tmpl[] = "/tmp/hrxfuzz.XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            Fail("mkdtemp");
        return std::string(tmpl);
    }();
    return dir;
}

// Makes sure the fuzz target runs where it may touch the appliance's fixed
// paths: in the simulated appliance, never on the build machine itself.
inline void RequireSandbox()
{
    const char *s = std::getenv("HRX_SANDBOX");
    if (s == nullptr || std::string_view(s) != "1") {
        std::fprintf(stderr, "run this fuzz target through its wrapper (hrx-sandbox), "
                             "not on the build machine\n");
        std::exit(2);
    }
}

} // namespace hrxfuzz

// The start-up of a target that needs nothing laid out: only the check that
// it runs in the simulated appliance.
#define HRX_FUZZ_SANDBOX_ONLY()                                                                    \
    extern "C" int LLVMFuzzerInitialize(int *, char ***)                                           \
    {                                                                                              \
        ::hrxfuzz::RequireSandbox();                                                               \
        return 0;                                                                                  \
    }
