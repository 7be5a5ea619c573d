// The open descriptor of an MTD device for one operation of the flash layer.
#pragma once

#include <cstdint>
#include <fcntl.h>

#include "holkc/owners.h"

namespace vorn_mtd {

// Opens path with flags and closes it when it goes out of scope.
class Device {
public:
    Device(const char *path, int flags) : fd_(open(path, flags)) {}

    bool ok() const { return fd_.get() >= 0; }
    int fd() const { return fd_.get(); }

private:
    HOLKCFd fd_;
};

// The checks the write-side operations share. Each logs its failure as
// "<caller>(<line>): ..." with the calling function's name and line, and returns
// false.

// The device opened.
bool Opened(const Device &mtd, const char *caller, int line, const char *dev);

// The device opened and MEMGETINFO told its size.
bool OpenedWithSize(const Device &mtd, const char *caller, int line, const char *dev,
                    uint32_t *size);

} // namespace vorn_mtd
