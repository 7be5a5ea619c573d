// The appliance's hardware control device "/dev/vornbios": hardware events
// (or, on models with a second serial port to the board's controller, one to
// three command bytes on "/dev/ttyS1"), the automatic power-on schedule and
// the real-time clock.
//
// Records are little-endian and have no padding; both machines that build
// this code are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr char VORN_BIOS_DEVICE[] = "/dev/vornbios";
inline constexpr char VORN_UART2_DEVICE[] = "/dev/ttyS1";

// ioctl requests of the hardware control device (type 'K', read-write).
inline constexpr unsigned long VORN_BIOS_IOCTL_HW_EVENT = 0xc0884b01UL;      // HW_EVENT_REQ
inline constexpr unsigned long VORN_BIOS_IOCTL_AUTO_POWER_ON = 0xc1344b13UL; // POWER_ON_SCHEDULE
inline constexpr unsigned long VORN_BIOS_IOCTL_RTC_READ = 0xc0074b05UL;      // 7-byte clock record

// One hardware event for the device.
struct HW_EVENT_REQ {
    int32_t code;
    int32_t len;    // the number of data bytes the caller gave (may exceed what is copied)
    char data[128]; // at most 127 bytes of them; data[127] is always 0
};
static_assert(sizeof(HW_EVENT_REQ) == 136);
static_assert(offsetof(HW_EVENT_REQ, code) == 0);
static_assert(offsetof(HW_EVENT_REQ, len) == 4);
static_assert(offsetof(HW_EVENT_REQ, data) == 8);

inline constexpr int VORN_POWER_ON_MAX_ENTRIES = 100;

// One time of the power-on schedule. Bit b (0 to 6) of the weekday mask
// selects weekday b; consecutive bits are consecutive days and bit 0 follows
// bit 6. Bit 7 stands for no day.
struct POWER_ON_ENTRY {
    uint8_t minute;  // 0 to 59
    uint8_t hour;    // 0 to 23
    uint8_t weekday; // mask
};
static_assert(sizeof(POWER_ON_ENTRY) == 3);

struct POWER_ON_SCHEDULE {
    int32_t count;   // entries in use, 0 to 100
    int32_t enabled; // 0: the automatic power-on is off
    POWER_ON_ENTRY entry[VORN_POWER_ON_MAX_ENTRIES];
};
static_assert(sizeof(POWER_ON_SCHEDULE) == 308);
static_assert(offsetof(POWER_ON_SCHEDULE, count) == 0);
static_assert(offsetof(POWER_ON_SCHEDULE, enabled) == 4);
static_assert(offsetof(POWER_ON_SCHEDULE, entry) == 8);
static_assert(offsetof(POWER_ON_ENTRY, minute) == 0);
static_assert(offsetof(POWER_ON_ENTRY, hour) == 1);
static_assert(offsetof(POWER_ON_ENTRY, weekday) == 2);

// The clock record the device fills: plain numbers, not BCD.
struct VORN_RTC_TIME {
    uint8_t second;
    uint8_t minute;
    uint8_t hour;
    uint8_t rest[4]; // the device's own, not used here
};
static_assert(sizeof(VORN_RTC_TIME) == 7);

// Events that the schedule sends after the device accepted it.
inline constexpr int VORN_HW_EVENT_POWER_ON_ENABLED = 0x5700;
inline constexpr int VORN_HW_EVENT_POWER_ON_DISABLED = 0x5701;

// Opens the hardware control device read-write: the descriptor or -1. The
// caller closes it.
int VORNBiosOpen();

// 9600 baud, 8N1, no flow control, all local modes off, at once. -1 for a
// negative descriptor, otherwise 0 (whether or not the line took them).
int VORNUart2Setup(int fd);

// Sends one hardware event: through the device, or as the event's command
// bytes on the second serial port on models that have one. 0 on success (also
// for a negative len, which sends nothing), -1 on failure (len not 0 with
// null data among them); on the device path the request's own result.
int VORNHwEventNotify(int code, int len, const char *data);

// Hands the device the power-on schedule, given in local time; an enabled
// schedule reaches it in UTC, a disabled one as given. Then sends event
// 0x5700 (enabled) or 0x5701 (disabled). 0 or -1; a null schedule, a count
// outside 0 to 100 and, for an enabled schedule, a time out of range record
// 0x0D00.
int VORNExternalAutoPowerOnHwSet(const POWER_ON_SCHEDULE *schedule);
