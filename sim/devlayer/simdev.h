// Internals of libsimdev, the device layer of the simulated appliance: a
// library loaded with LD_PRELOAD into every process of the sandbox that
// stands in for the appliance's MTD flash driver on /dev/mtdN (loop devices
// windowing the flash image) and answers system call 405.
//
// Every source of the layer is compiled without _FILE_OFFSET_BITS=64 so that
// it can define both the 32-bit-offset and the 64-bit-offset entry points of
// the C library under their own names.
#pragma once

#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "simflash/records.h"

namespace simdev {

using simflash::State;

// The C library's own functions, found after this library in lookup order.
struct Real {
    int (*open)(const char *, int, ...);
    int (*openat)(int, const char *, int, ...);
    int (*close)(int);
    ssize_t (*read)(int, void *, size_t);
    ssize_t (*write)(int, const void *, size_t);
    ssize_t (*pread64)(int, void *, size_t, off64_t);
    ssize_t (*pwrite64)(int, const void *, size_t, off64_t);
    off64_t (*lseek64)(int, off64_t, int);
    int (*ioctl)(int, unsigned long, ...);
    long (*syscall)(long, ...);
    int (*dup)(int);
    int (*dup2)(int, int);
    int (*dup3)(int, int, int);
    int (*fcntl)(int, int, ...);
    int (*fstat64)(int, struct stat64 *);
};
const Real &real();

// False inside qemu-user processes (the guest's own copy of the layer does
// the work there) and when resolving the C library failed.
bool Active();

// Device index of "/dev/mtdN" (N one digit), or -1.
int MtdIndexOfPath(const char *path);

// Descriptors of emulated devices. Tracking keeps the device index, the
// access mode and the node's device number; a lookup drops an entry whose
// descriptor now names something else.
struct Tracked {
    int device;
    int accmode; // O_RDONLY, O_WRONLY or O_RDWR
};
bool AnyTracked();
void Track(int fd, int device, int accmode, dev_t rdev);
bool Lookup(int fd, Tracked *out);
bool Untrack(int fd); // true when it was tracked
void CopyTracking(int from, int to);
void AdoptInherited(); // descriptors inherited across exec

// Emulated calls. Each returns like the C library call it replaces (with
// errno set on failure) and writes one journal line.
int EmuOpen(int device, int dirfd, const char *path, int flags, mode_t mode, bool at);
int EmuOpenProcMtd(int flags);
int EmuClose(int fd, const Tracked &t);
ssize_t EmuRead(int fd, const Tracked &t, void *buf, size_t count, off64_t off, bool positioned);
ssize_t EmuWrite(int fd, const Tracked &t, const void *buf, size_t count, off64_t off,
                 bool positioned);
off64_t EmuSeek(int fd, const Tracked &t, off64_t off, int whence);
int EmuIoctl(int fd, const Tracked &t, unsigned long request, void *arg);
long EmuSys405(long arg);
// Makes `st` describe an MTD character device (major 90, minor 2N).
void FakeCharDevice(int device, struct stat64 *st);
void FakeCharDevice(int device, struct stat *st);
// The hardware control device /dev/vornbios (vornbios.cpp): every process
// with the layer has one.
bool IsBiosPath(const char *path);
int EmuBiosOpen(int flags);
bool IsBiosFd(int fd);
void UntrackBios(int fd);
int EmuBiosIoctl(int fd, unsigned long request, void *arg);
// File operations on watched paths (fileops.cpp): whether an open with
// these flags may change the file system, and the open and the writes that
// go through the count, the journal and the faults when their path is
// watched (straight to the C library otherwise).
bool ChangingOpen(int flags);
int FileOpen(int dirfd, const char *path, int flags, mode_t mode, bool at);
ssize_t FileWrite(int fd, const void *buf, size_t count, off64_t off, bool positioned);
// True when the appliance has a flash with this device.
bool DeviceExists(int device);

} // namespace simdev
