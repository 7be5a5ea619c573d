// The open descriptor of an MTD device for one operation of the flash layer.
#pragma once

#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

namespace vorn_mtd {

// Opens path with flags and closes it when it goes out of scope.
class Device {
public:
    Device(const char *path, int flags) : fd_(open(path, flags)) {}
    ~Device()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }

private:
    int fd_;
};

// The checks the write-side operations share. Each logs its failure as
// "<fn>(<line>): ..." with the calling function's name and line, and returns
// false.

// The device opened.
bool Opened(const Device &mtd, const char *fn, int line, const char *dev);

// The device opened and MEMGETINFO told its size.
bool OpenedWithSize(const Device &mtd, const char *fn, int line, const char *dev, uint32_t *size);

} // namespace vorn_mtd
