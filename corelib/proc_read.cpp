#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include "holkc/err.h"
#include "holkc/proc.h"

namespace {

constexpr int kAttempts = 3;

// One scheme for the three wrappers: up to kAttempts calls while interrupted;
// errno is restored after a success and left to the last attempt after a
// failure.
template <typename Call, typename Failed> auto Retry(Call call, Failed failed)
{
    int saved = errno;
    decltype(call()) rc{};
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        errno = 0;
        rc = call();
        if (!failed(rc)) {
            errno = saved;
            return rc;
        }
        if (errno != EINTR) {
            break;
        }
    }
    return rc;
}

} // namespace

ssize_t HOLKCProcRead(int fd, void *buf, size_t count)
{
    if (fd < 0 || buf == nullptr || count == 0) {
        int saved = errno;
        HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
        errno = saved;
        return -1;
    }
    return Retry([&] { return read(fd, buf, count); }, [](ssize_t rc) { return rc < 0; });
}

ssize_t HOLKCProcWrite(int fd, const void *buf, size_t count)
{
    if (fd < 0 || buf == nullptr || count == 0) {
        int saved = errno;
        HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
        errno = saved;
        return -1;
    }
    return Retry([&] { return write(fd, buf, count); }, [](ssize_t rc) { return rc < 0; });
}

char *HOLKCProcFgets(char *buf, int size, FILE *fp)
{
    if (buf == nullptr || fp == nullptr || size <= 0) {
        int saved = errno;
        HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
        errno = saved;
        return nullptr;
    }
    // A null result is a failure, so at end of file errno is left at 0.
    return Retry([&] { return fgets(buf, size, fp); }, [](char *rc) { return rc == nullptr; });
}
