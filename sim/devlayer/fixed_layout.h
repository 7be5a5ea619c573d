// The fixed-layout flash driver: a flash whose eight partitions the driver
// itself holds (no FIS directory), formatted, cut and reported through three
// requests on /dev/mtd0.
#pragma once

#include "session.h"

namespace simdev {

// True for the driver's three requests (format, partition, read layout).
bool IsFixedLayoutRequest(unsigned long request);

// Emulates one of them on an emulated descriptor; returns like ioctl and
// writes one journal line. A flash without the driver answers ENOTTY, as it
// does for every request it does not know.
int FixedLayoutIoctl(Session &s, int fd, const Tracked &t, unsigned long request, void *arg);

// True when the driver erases as it writes: a write then replaces the bytes
// instead of programming them over the old ones.
inline bool ErasesOnWrite(const State &st)
{
    return st.fixed_blocks != 0;
}

} // namespace simdev
