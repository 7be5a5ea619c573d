// Owners of descriptors, streams and heap blocks inside the updater: each
// closes or frees what it holds on every way out of a function.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "holkc/popen.h"

// Writes all len bytes, again after an interrupted or short write; false on
// an error or a write that makes no progress.
bool UPDTWriteAll(int fd, const char *data, size_t len);

// An open descriptor, closed when the owner goes out of scope; -1 holds none.
class UPDTFd {
public:
    explicit UPDTFd(int fd) : fd_(fd) {}
    UPDTFd(const UPDTFd &) = delete;
    UPDTFd &operator=(const UPDTFd &) = delete;
    ~UPDTFd() { Close(); }
    int get() const { return fd_; }
    // Hands the descriptor over (to a stream, say) without closing it.
    int Release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // The result of close(2); 0 when already closed.
    int Close()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd >= 0 ? close(fd) : 0;
    }

private:
    int fd_;
};

struct UPDTFileCloser {
    void operator()(FILE *fp) const { std::fclose(fp); }
};
// A stream from fopen or fdopen.
using UPDTFile = std::unique_ptr<FILE, UPDTFileCloser>;

struct UPDTPipeCloser {
    void operator()(FILE *fp) const { HOLKCProcPclose(fp); }
};
// A stream from the core library's popen helpers (never closed by fclose).
using UPDTPipe = std::unique_ptr<FILE, UPDTPipeCloser>;

struct UPDTFreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
// A block from malloc, calloc or strdup.
template <typename T> using UPDTHeapPtr = std::unique_ptr<T, UPDTFreeDeleter>;
