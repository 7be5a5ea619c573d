// The appliance's hardware control device "/dev/vornbios": takes hardware
// events and the power-on schedule and answers a read of the real-time
// clock. The sandbox has no such node: opening the path gives a memfd that
// stands for it, and its three requests are answered here.
//
// Every request is journaled; the records themselves are appended, byte for
// byte, to /run/sim/vornbios.events (136 bytes each) and
// /run/sim/vornbios.schedules (308 bytes each), so that tests see exactly
// what reached the device. The clock answers from "rtc" in devlayer.conf, or
// with the time of day in UTC.
#undef _FILE_OFFSET_BITS // see simdev.h

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "session.h"

namespace simdev {
namespace {

constexpr char kPath[] = "/dev/vornbios";

// Open descriptors of the device: few at a time. A slot also keeps the
// memfd's inode, so a descriptor closed behind our back and reused for
// something else is not taken for the device.
constexpr int kSlots = 16;
struct Slot {
    int fd;
    dev_t dev;
    ino64_t ino;
};
Slot g_slots[kSlots];
int g_used = 0;
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

struct Guard {
    Guard() { pthread_mutex_lock(&g_lock); }
    ~Guard() { pthread_mutex_unlock(&g_lock); }
};

int Find(int fd)
{
    for (int i = 0; i < g_used; ++i) {
        if (g_slots[i].fd == fd)
            return i;
    }
    return -1;
}

int Fail(int err)
{
    errno = err;
    return -1;
}

void Append(const char *name, const void *rec, size_t len)
{
    char path[64];
    snprintf(path, sizeof path, "%s/%s", simflash::kSandboxDir, name);
    int fd = real().open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return;
    ssize_t ignored = real().write(fd, rec, len);
    (void)ignored;
    real().close(fd);
}

// Request records, as the driver defines them (our own copy, so that the
// simulator checks the library instead of agreeing with it by construction).
struct EventReq {
    int32_t code;
    int32_t len;
    char data[128];
};
static_assert(sizeof(EventReq) == 136);
struct ScheduleReq {
    int32_t count;
    int32_t enabled;
    uint8_t entry[100][3]; // minute, hour, weekday mask
};
static_assert(sizeof(ScheduleReq) == 308);

int Event(Session &s, const EventReq *req)
{
    Append(simflash::kBiosEventsFile, req, sizeof *req);
    // The data as text: printable bytes as they are, others as \xNN.
    char data[200];
    size_t n = 0;
    for (size_t i = 0; i < sizeof req->data - 1 && req->data[i] != '\0' && n + 5 < sizeof data;
         ++i) {
        unsigned char c = static_cast<unsigned char>(req->data[i]);
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            data[n++] = static_cast<char>(c);
        } else {
            n += static_cast<size_t>(snprintf(data + n, sizeof data - n, "\\x%02x", c));
        }
    }
    data[n] = '\0';
    s.Journal("event vornbios %#x %d \"%s\" -> 0", static_cast<unsigned>(req->code), req->len,
              data);
    return 0;
}

int Schedule(Session &s, const ScheduleReq *req)
{
    if (req->count < 0 || req->count > 100) {
        s.Journal("schedule vornbios %d %d -> EINVAL", req->count, req->enabled);
        return Fail(EINVAL);
    }
    Append(simflash::kBiosSchedulesFile, req, sizeof *req);
    // The first entries in use, "hh:mm/mask".
    char text[160] = "";
    size_t n = 0;
    for (int i = 0; i < req->count && i < 8; ++i) {
        n += static_cast<size_t>(snprintf(text + n, sizeof text - n, " %02u:%02u/%#x",
                                          req->entry[i][1], req->entry[i][0], req->entry[i][2]));
    }
    s.Journal("schedule vornbios %d %d%s%s -> 0", req->count, req->enabled, text,
              req->count > 8 ? " ..." : "");
    return 0;
}

int Rtc(Session &s, uint8_t *out)
{
    const Conf &c = s.conf();
    uint8_t rec[7];
    if (c.rtc_set) {
        memcpy(rec, c.rtc, sizeof rec);
    } else {
        time_t now = time(nullptr);
        struct tm utc;
        gmtime_r(&now, &utc);
        const int fields[7] = {utc.tm_sec,  utc.tm_min,     utc.tm_hour,      utc.tm_wday,
                               utc.tm_mday, utc.tm_mon + 1, utc.tm_year % 100};
        for (int i = 0; i < 7; ++i)
            rec[i] = static_cast<uint8_t>(fields[i]);
    }
    memcpy(out, rec, sizeof rec);
    s.Journal("rtc vornbios -> 0 %02u:%02u:%02u", rec[2], rec[1], rec[0]);
    return 0;
}

} // namespace

bool IsBiosPath(const char *path)
{
    return path != nullptr && strcmp(path, kPath) == 0;
}

int EmuBiosOpen(int flags)
{
    Session s;
    if (!s.ok())
        return Fail(ENOENT);
    int err = 0;
    const int accmode = flags & O_ACCMODE;
    const char *mode = accmode == O_RDONLY   ? "O_RDONLY"
                       : accmode == O_WRONLY ? "O_WRONLY"
                                             : "O_RDWR";
    if (s.Count(simflash::kKindBiosOpen, -1, &err)) {
        s.Journal("open vornbios %s -> %s injected", mode, ErrnoName(err));
        return Fail(err);
    }
    int fd = memfd_create("vornbios", (flags & O_CLOEXEC) != 0 ? MFD_CLOEXEC : 0);
    struct stat64 st;
    if (fd < 0 || real().fstat64(fd, &st) != 0) {
        err = errno;
        if (fd >= 0)
            real().close(fd);
        s.Journal("open vornbios %s -> %s", mode, ErrnoName(err));
        return Fail(err);
    }
    {
        Guard guard;
        int i = Find(fd);
        if (i < 0 && g_used < kSlots)
            i = g_used++;
        if (i < 0) {
            real().close(fd);
            return Fail(EMFILE);
        }
        g_slots[i] = Slot{fd, st.st_dev, st.st_ino};
    }
    s.Journal("open vornbios %s -> 0", mode);
    return fd;
}

bool IsBiosFd(int fd)
{
    if (__atomic_load_n(&g_used, __ATOMIC_RELAXED) == 0)
        return false;
    Slot slot;
    {
        Guard guard;
        int i = Find(fd);
        if (i < 0)
            return false;
        slot = g_slots[i];
    }
    struct stat64 st;
    int saved = errno;
    bool same = real().fstat64(fd, &st) == 0 && st.st_dev == slot.dev && st.st_ino == slot.ino;
    errno = saved;
    if (!same)
        UntrackBios(fd);
    return same;
}

void UntrackBios(int fd)
{
    if (__atomic_load_n(&g_used, __ATOMIC_RELAXED) == 0)
        return;
    Guard guard;
    int i = Find(fd);
    if (i < 0)
        return;
    g_slots[i] = g_slots[g_used - 1];
    --g_used;
}

int EmuBiosIoctl(int fd, unsigned long request, void *arg)
{
    (void)fd;
    Session s;
    int kind = -1;
    const char *name = nullptr;
    switch (request) {
    case simflash::kReqBiosEvent:
        kind = simflash::kKindBiosEvent;
        name = "event";
        break;
    case simflash::kReqBiosSchedule:
        kind = simflash::kKindBiosSchedule;
        name = "schedule";
        break;
    case simflash::kReqBiosRtc:
        kind = simflash::kKindBiosRtc;
        name = "rtc";
        break;
    default: s.Journal("ioctl vornbios %#lx -> ENOTTY", request); return Fail(ENOTTY);
    }
    int err = 0;
    if (s.Count(kind, -1, &err)) {
        s.Journal("%s vornbios -> %s injected", name, ErrnoName(err));
        return Fail(err);
    }
    if (arg == nullptr) {
        s.Journal("%s vornbios -> EFAULT", name);
        return Fail(EFAULT);
    }
    switch (kind) {
    case simflash::kKindBiosEvent: return Event(s, static_cast<const EventReq *>(arg));
    case simflash::kKindBiosSchedule: return Schedule(s, static_cast<const ScheduleReq *>(arg));
    default: return Rtc(s, static_cast<uint8_t *>(arg));
    }
}

} // namespace simdev
