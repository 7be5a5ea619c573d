// Owners of what the libraries and the updater open and allocate: each
// closes or frees what it holds on every way out of a function, and keeps
// errno as it was, so that a failure is reported with its own error even
// when the owner goes out of scope between the failing call and the report.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "holkc/list.h"
#include "holkc/popen.h"

// Runs a release step of an owner with errno kept as it was.
template <typename F> void HOLKCKeepErrno(F step)
{
    const int saved = errno;
    step();
    errno = saved;
}

// An open descriptor, closed when the owner goes out of scope; -1 holds none.
class HOLKCFd {
public:
    explicit HOLKCFd(int fd) : fd_(fd) {}
    HOLKCFd(const HOLKCFd &) = delete;
    HOLKCFd &operator=(const HOLKCFd &) = delete;
    ~HOLKCFd()
    {
        HOLKCKeepErrno([this] { Close(); });
    }
    int get() const { return fd_; }
    // Hands the descriptor over (to a stream, say) without closing it.
    int Release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // The result of close(2), with its errno; 0 when already closed.
    int Close()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd >= 0 ? close(fd) : 0;
    }

private:
    int fd_;
};

struct HOLKCFileCloser {
    void operator()(FILE *fp) const
    {
        HOLKCKeepErrno([fp] { std::fclose(fp); });
    }
};
// A stream from fopen or fdopen.
using HOLKCFile = std::unique_ptr<FILE, HOLKCFileCloser>;

struct HOLKCPipeCloser {
    void operator()(FILE *fp) const
    {
        HOLKCKeepErrno([fp] { HOLKCProcPclose(fp); });
    }
};
// A stream from the core library's popen helpers (never closed by fclose).
using HOLKCPipe = std::unique_ptr<FILE, HOLKCPipeCloser>;

struct HOLKCDirCloser {
    void operator()(DIR *d) const
    {
        HOLKCKeepErrno([d] { closedir(d); });
    }
};
// A directory stream from opendir.
using HOLKCDir = std::unique_ptr<DIR, HOLKCDirCloser>;

struct HOLKCFreeDeleter {
    void operator()(void *p) const
    {
        HOLKCKeepErrno([p] { std::free(p); });
    }
};
// A block from malloc, calloc or strdup.
template <typename T> using HOLKCHeapPtr = std::unique_ptr<T, HOLKCFreeDeleter>;

struct HOLKCListDeleter {
    void operator()(STR_LIST *list) const
    {
        HOLKCKeepErrno([list] { HOLKCListFree(list); });
    }
};
// A list from HOLKCListAlloc. Functions that may replace the list take
// its address: pass a raw pointer obtained with release() and reset() with
// the result, or work on a raw pointer and hand it over afterwards.
using HOLKCListPtr = std::unique_ptr<STR_LIST, HOLKCListDeleter>;

// Runs a function on every way out of the scope, unless dismissed.
template <typename F> class HOLKCScopeExit {
public:
    explicit HOLKCScopeExit(F fn) : fn_(std::move(fn)) {}
    HOLKCScopeExit(const HOLKCScopeExit &) = delete;
    HOLKCScopeExit &operator=(const HOLKCScopeExit &) = delete;
    ~HOLKCScopeExit()
    {
        if (armed_)
            fn_();
    }
    void Dismiss() { armed_ = false; }

private:
    F fn_;
    bool armed_ = true;
};
