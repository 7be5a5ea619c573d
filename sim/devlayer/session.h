// The device layer's hold on the appliance-wide state for one emulated call.
#pragma once

#include <errno.h>
#include <pthread.h>

#include "simdev.h"

namespace simdev {

inline constexpr int kMaxFailRules = 64;
inline constexpr int kMaxWatches = 8;
inline constexpr int kMaxWatchPath = 256;

// "fail KIND DEVICE N ERRNO [COUNT]": calls N .. N+COUNT-1 of KIND on
// DEVICE (or on any device) fail with ERRNO; COUNT 0 means every call from N.
struct FailRule {
    int kind = 0;
    int device = -1; // -1: any
    uint32_t first = 0;
    uint32_t count = 1;
    int err = 0;
};

// "flip DEVICE N OFFSET MASK": the Nth read of DEVICE that covers byte
// OFFSET returns that byte XOR MASK (the flash itself keeps its content).
struct FlipRule {
    int device = 0;
    uint32_t nth = 0;
    uint32_t offset = 0;
    uint8_t mask = 0;
};

// "cut N [half]": the Nth call that reads or changes the flash (read, write,
// erase, part, fis, format, repart on any device) cuts the power: it is
// journaled as failed, followed by the line "power cut", then every process
// of the sandbox is killed. Without "half" the call never reaches the flash.
// With "half" the power goes half-way through it, and the line is "power cut
// half" where that leaves a trace: a write programs the first half of its
// bytes (rounded down); an erase clears the first half of its erase blocks
// (rounded down, so a one-block erase clears none); a directory-entry request
// leaves the directory's erase block erased and programmed only with the first
// half of its new records (see FisEntry). A read returns nothing, and the
// partition and fixed-layout requests change the driver's own tables, which
// the power takes with it: for them a half-way cut is the whole call not
// reached, journaled as "power cut".
struct Conf {
    FailRule fail[kMaxFailRules];
    int nfail = 0;
    FlipRule flip[simflash::kMaxFlipRules];
    int nflip = 0;
    long sys_result = -1; // "sys405 RESULT [ERRNO]"
    int sys_errno = ENOSYS;
    bool rtc_set = false; // "rtc SEC MIN HOUR [B3 B4 B5 B6]"
    uint8_t rtc[7] = {};
    uint32_t cut = 0; // 0: no power cut
    bool cut_half = false;
    // "watch PATH": operations that change PATH or what lies below it are
    // file operations (fileops.cpp), counted as kind "file" and journaled.
    char watch[kMaxWatches][kMaxWatchPath] = {};
    int nwatch = 0;
    uint32_t cut_file = 0;         // "cut-file N": the power goes at the Nth file operation
    char hook[kMaxWatchPath] = {}; // "hook-file PROGRAM": run before each file operation
    int bad_lines = 0;
};

// Holds the process lock and the exclusive flock of the state file for its
// lifetime; every emulated call runs inside one.
class Session {
public:
    Session();
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    bool ok() const { return locked_; }
    bool flash() const; // a flash with its image is configured
    State &st();
    const Conf &conf() const;
    int image() const;
    // Counts a call of `kind` on `device` (-1: a call without device) and
    // tells whether the configuration fails it, with which errno.
    bool Count(int kind, int device, int *err);
    // After Count: whether the power cut it reported lands half-way through
    // the call. The caller then does the first half of the call's work before
    // it journals the call, and the journal says "power cut half". Only calls
    // that leave a trace half-way ask.
    bool TakeHalfCut();
    // Appends one line (and the program's name) to the journal; after the line
    // of a call that cuts the power, ends the sandbox.
    void Journal(const char *fmt, ...) __attribute__((format(printf, 2, 3)));

private:
    bool locked_ = false;
};

const char *ErrnoName(int err);

// File operations (fileops.cpp): whether the configuration watches any
// path, and whether it watches path (an absolute path, compared by whole
// components); *hook receives the hook program ("" when none).
bool Watching();
bool Watched(const char *path, char *hook, size_t hook_len);

} // namespace simdev
