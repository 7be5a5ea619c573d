// The automatic power-on schedule: callers think in local time, the board's
// clock runs in UTC.
#include <cstring>
#include <ctime>
#include <sys/ioctl.h>
#include <unistd.h>

#include "holkc/err.h"
#include "holkc/owners.h"
#include "vorn/hw.h"

namespace {

// Weekday mask rotation: T[d + b] is the bit of weekday b after moving it by
// d - 1 days (d 0: one day back, 1: same day, 2: one day forward).
constexpr uint8_t kWeekdayShift[9] = {0x40, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x01};

// Seconds to add to a local time to get UTC, for the present moment.
long UtcOffsetNow()
{
    tzset();
    time_t now = time(nullptr);
    struct tm local;
    long dst = 0;
    if (localtime_r(&now, &local) != nullptr && local.tm_isdst == 1) {
        local.tm_isdst = 0;
        dst = static_cast<long>(mktime(&local) - now);
    }
    return static_cast<long>(timezone) - dst;
}

bool EntryInRange(const POWER_ON_ENTRY &e)
{
    return e.minute <= 59 && e.hour <= 23;
}

// Real zones lie within 15 hours of UTC; a TZ string may say up to 24 or
// more, where a time could move by two days, past the rotation table.
bool OffsetUsable(long off)
{
    return off > -24 * 3600 && off < 24 * 3600;
}

POWER_ON_ENTRY ToUtc(const POWER_ON_ENTRY &e, int hOff, int mOff)
{
    int m = e.minute + mOff;
    int carry = m < 0 ? -1 : (m > 59 ? 1 : 0);
    int h = e.hour + carry + hOff + 24; // 0 to 71 for a usable offset
    int d = h / 24;                     // 0 the day before, 1 the same day, 2 the day after
    uint8_t mask = 0;
    for (int b = 0; b < 7; ++b) {
        if ((e.weekday >> b) & 1)
            mask |= kWeekdayShift[d + b];
    }
    return POWER_ON_ENTRY{static_cast<uint8_t>((m + 60) % 60), static_cast<uint8_t>(h % 24), mask};
}

} // namespace

int VORNExternalAutoPowerOnHwSet(const POWER_ON_SCHEDULE *schedule)
{
    // The record holds 100 entries: a larger count would read past it.
    if (schedule == nullptr || schedule->count < 0 || schedule->count > VORN_POWER_ON_MAX_ENTRIES) {
        HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
        return -1;
    }
    if (schedule->enabled != 0) {
        for (int i = 0; i < schedule->count; ++i) {
            if (!EntryInRange(schedule->entry[i])) {
                HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
                return -1;
            }
        }
    }
    HOLKCFd fd(VORNBiosOpen());
    if (fd.get() < 0)
        return -1;

    POWER_ON_SCHEDULE utc;
    memset(&utc, 0, sizeof utc);
    utc.count = schedule->count;
    utc.enabled = schedule->enabled;
    const POWER_ON_SCHEDULE *send = schedule;
    if (schedule->enabled != 0) {
        long off = UtcOffsetNow();
        if (!OffsetUsable(off)) {
            return -1;
        }
        // Both carry the sign of off (division truncates toward zero).
        int hOff = static_cast<int>(off / 3600);
        int mOff = static_cast<int>((off % 3600) / 60);
        for (int i = 0; i < schedule->count; ++i)
            utc.entry[i] = ToUtc(schedule->entry[i], hOff, mOff);
        send = &utc;
    }
    // The driver takes a writable record; hand it a copy of the caller's.
    POWER_ON_SCHEDULE req = *send;
    if (ioctl(fd.get(), VORN_BIOS_IOCTL_AUTO_POWER_ON, &req) < 0) {
        return -1;
    }
    (void)VORNHwEventNotify(schedule->enabled != 0 ? VORN_HW_EVENT_POWER_ON_ENABLED
                                                   : VORN_HW_EVENT_POWER_ON_DISABLED,
                            0, nullptr);
    return 0;
}
