// The appliance-wide state of the device layer: the state file shared by all
// processes (mapped, changed under an exclusive flock), the flash image, the
// fault configuration and the journal.
#undef _FILE_OFFSET_BITS // see simdev.h

#include "session.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

namespace simdev {
namespace {

constexpr const char kDir[] = "/run/sim/";

struct Proc {
    pid_t pid = 0;
    int state_fd = -1;
    dev_t state_dev = 0;
    ino_t state_ino = 0;
    State *st = nullptr;
    int image_fd = -1;
    int journal_fd = -1;
    dev_t journal_dev = 0;
    ino_t journal_ino = 0;
    Conf conf;
    bool conf_seen = false;
    dev_t conf_dev = 0;
    ino_t conf_ino = 0;
    off_t conf_size = 0;
    struct timespec conf_mtime = {};
};
Proc g;
bool g_cut_pending = false;
bool g_cut_half = false; // the pending cut left the first half of its call behind
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

void Path(char *out, size_t len, const char *name)
{
    snprintf(out, len, "%s%s", kDir, name);
}

// Map() tells a forked child by its pid, but a child in a pid namespace of
// its own can have its parent's pid number: fork itself says so as well.
void ForgetPid()
{
    g.pid = 0;
}
__attribute__((constructor)) void WatchForks()
{
    pthread_atfork(nullptr, nullptr, ForgetPid);
}

void Drop()
{
    if (g.st != nullptr)
        munmap(g.st, sizeof(State));
    if (g.state_fd >= 0)
        real().close(g.state_fd);
    if (g.image_fd >= 0)
        real().close(g.image_fd);
    g.st = nullptr;
    g.state_fd = -1;
    g.image_fd = -1;
    g.state_ino = 0;
}

// Maps the state file, creating it (all zeros: no flash) when the
// appliance has a /run/sim but no flash. Called with g_lock held.
bool Map()
{
    char path[64];
    Path(path, sizeof path, simflash::kStateFile);
    if (g.pid != getpid()) {
        // A forked child shares the parent's open file description, and with
        // it the parent's flock: it needs a description of its own.
        if (g.state_fd >= 0)
            real().close(g.state_fd);
        g.state_fd = -1;
        g.pid = getpid();
    }
    struct stat64 now;
    if (stat64(path, &now) == 0 && g.state_fd >= 0 &&
        (now.st_ino != g.state_ino || now.st_dev != g.state_dev)) {
        Drop(); // a new appliance flash was written over the old one
    }
    if (g.state_fd < 0) {
        int fd = real().open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0)
            return false;
        struct stat64 st;
        if (real().fstat64(fd, &st) != 0) {
            real().close(fd);
            return false;
        }
        if (st.st_size < static_cast<off64_t>(sizeof(State))) {
            flock(fd, LOCK_EX);
            // The C library's own: this library's ftruncate is a file operation.
            static auto truncate_fd =
                reinterpret_cast<int (*)(int, off64_t)>(dlsym(RTLD_NEXT, "ftruncate64"));
            if (truncate_fd == nullptr || truncate_fd(fd, sizeof(State)) != 0) {
                flock(fd, LOCK_UN);
                real().close(fd);
                return false;
            }
            flock(fd, LOCK_UN);
        }
        if (g.st == nullptr) {
            void *map = mmap(nullptr, sizeof(State), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (map == MAP_FAILED) {
                real().close(fd);
                return false;
            }
            g.st = static_cast<State *>(map);
        }
        g.state_fd = fd;
        g.state_dev = st.st_dev;
        g.state_ino = st.st_ino;
    }
    return true;
}

bool HasFlash()
{
    return g.st != nullptr && memcmp(g.st->magic, simflash::kStateMagic, sizeof g.st->magic) == 0 &&
           g.st->device_count <= static_cast<uint32_t>(simflash::kMaxDevices) &&
           g.st->erase_size != 0;
}

struct Named {
    const char *name;
    int value;
};
constexpr Named kErrnos[] = {
    {"EPERM", EPERM},         {"ENOENT", ENOENT},
    {"EINTR", EINTR},         {"EIO", EIO},
    {"ENXIO", ENXIO},         {"EBADF", EBADF},
    {"EAGAIN", EAGAIN},       {"ENOMEM", ENOMEM},
    {"EACCES", EACCES},       {"EFAULT", EFAULT},
    {"EBUSY", EBUSY},         {"EEXIST", EEXIST},
    {"ENODEV", ENODEV},       {"EINVAL", EINVAL},
    {"ENOSPC", ENOSPC},       {"EROFS", EROFS},
    {"ENOSYS", ENOSYS},       {"ENOTTY", ENOTTY},
    {"ETIMEDOUT", ETIMEDOUT}, {"EOPNOTSUPP", EOPNOTSUPP},
    {"EFBIG", EFBIG},         {"EOVERFLOW", EOVERFLOW},
    {"ESPIPE", ESPIPE},       {"ECANCELED", ECANCELED},
};

bool ParseErrno(const char *text, int *out)
{
    for (const Named &n : kErrnos) {
        if (strcmp(text, n.name) == 0) {
            *out = n.value;
            return true;
        }
    }
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || v <= 0 || v > 4095)
        return false;
    *out = static_cast<int>(v);
    return true;
}

bool ParseU32(const char *text, uint32_t *out)
{
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || v > 0xFFFFFFFFull || text[0] == '-')
        return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

bool ParseDevice(const char *text, int *out)
{
    if (strcmp(text, "any") == 0) {
        *out = -1;
        return true;
    }
    if (strcmp(text, "vornbios") == 0) {
        *out = -1; // only for its own kinds, checked by the caller
        return true;
    }
    if (strncmp(text, "mtd", 3) == 0 && text[3] >= '0' && text[3] < '0' + simflash::kMaxDevices &&
        text[4] == '\0') {
        *out = text[3] - '0';
        return true;
    }
    return false;
}

int ParseKind(const char *text)
{
    for (int k = 0; k < simflash::kKindCount; ++k) {
        if (strcmp(text, simflash::kKindNames[k]) == 0)
            return k;
    }
    return -1;
}

// "rtc SEC MIN HOUR [B3 B4 B5 B6]": the clock record of /dev/vornbios.
bool ParseRtc(char **f, int n, Conf *conf)
{
    uint8_t rec[7] = {};
    for (int i = 0; i < n; ++i) {
        uint32_t v = 0;
        if (!ParseU32(f[i], &v) || v > 0xFF)
            return false;
        rec[i] = static_cast<uint8_t>(v);
    }
    memcpy(conf->rtc, rec, sizeof rec);
    conf->rtc_set = true;
    return true;
}

// One line of the configuration; false when it is malformed.
bool ParseLine(char *line, Conf *conf)
{
    char *f[8];
    int n = 0;
    for (char *save = nullptr; n < 8;) {
        char *tok = strtok_r(n == 0 ? line : nullptr, " \t\r", &save);
        if (tok == nullptr)
            break;
        f[n++] = tok;
    }
    if (n == 0 || f[0][0] == '#')
        return true;
    if (strcmp(f[0], "fail") == 0 && (n == 5 || n == 6)) {
        if (conf->nfail == kMaxFailRules)
            return false;
        FailRule r;
        r.kind = ParseKind(f[1]);
        if (r.kind < 0 || !ParseDevice(f[2], &r.device) || !ParseU32(f[3], &r.first) ||
            r.first == 0 || !ParseErrno(f[4], &r.err)) {
            return false;
        }
        if ((r.kind == simflash::kKindSys405 || r.kind == simflash::kKindFile) && r.device != -1)
            return false;
        // The hardware control device's kinds take "vornbios" (or "any"); it is
        // counted on no device.
        const bool bios = r.kind >= simflash::kKindBiosOpen;
        if (strcmp(f[2], "vornbios") == 0 ? !bios : bios && r.device != -1)
            return false;
        r.count = 1;
        if (n == 6 && strcmp(f[5], "all") == 0) {
            r.count = 0;
        } else if (n == 6 && (!ParseU32(f[5], &r.count) || r.count == 0)) {
            return false;
        }
        conf->fail[conf->nfail++] = r;
        return true;
    }
    if (strcmp(f[0], "flip") == 0 && n == 5) {
        if (conf->nflip == simflash::kMaxFlipRules)
            return false;
        FlipRule r;
        uint32_t mask = 0;
        if (!ParseDevice(f[1], &r.device) || r.device < 0 || !ParseU32(f[2], &r.nth) ||
            r.nth == 0 || !ParseU32(f[3], &r.offset) || !ParseU32(f[4], &mask) || mask == 0 ||
            mask > 0xFF) {
            return false;
        }
        r.mask = static_cast<uint8_t>(mask);
        conf->flip[conf->nflip++] = r;
        return true;
    }
    if (strcmp(f[0], "rtc") == 0 && (n == 4 || n == 8))
        return ParseRtc(f + 1, n - 1, conf);
    if (strcmp(f[0], "cut") == 0 && (n == 2 || (n == 3 && strcmp(f[2], "half") == 0))) {
        conf->cut_half = n == 3;
        return ParseU32(f[1], &conf->cut) && conf->cut != 0;
    }
    if (strcmp(f[0], "watch") == 0 && n == 2) {
        size_t len = strlen(f[1]);
        if (conf->nwatch == kMaxWatches || f[1][0] != '/' || len >= kMaxWatchPath)
            return false;
        while (len > 1 && f[1][len - 1] == '/')
            f[1][--len] = '\0';
        memcpy(conf->watch[conf->nwatch++], f[1], len + 1);
        return true;
    }
    if (strcmp(f[0], "cut-file") == 0 && n == 2)
        return ParseU32(f[1], &conf->cut_file) && conf->cut_file != 0;
    if (strcmp(f[0], "hook-file") == 0 && n == 2) {
        if (f[1][0] != '/' || strlen(f[1]) >= kMaxWatchPath)
            return false;
        snprintf(conf->hook, sizeof conf->hook, "%s", f[1]);
        return true;
    }
    if (strcmp(f[0], "sys405") == 0 && (n == 2 || n == 3)) {
        char *end = nullptr;
        long v = strtol(f[1], &end, 0);
        if (end == f[1] || *end != '\0')
            return false;
        int err = ENOSYS;
        if (n == 3 && !ParseErrno(f[2], &err))
            return false;
        if (v >= 0 && n == 3)
            return false;
        conf->sys_result = v;
        conf->sys_errno = err;
        return true;
    }
    return false;
}

// Re-reads the configuration when the file changed. Called under the lock.
void LoadConf()
{
    char path[64];
    Path(path, sizeof path, simflash::kConfFile);
    struct stat64 st;
    if (stat64(path, &st) != 0) {
        g.conf = Conf();
        g.conf_seen = false;
        return;
    }
    if (g.conf_seen && st.st_ino == g.conf_ino && st.st_dev == g.conf_dev &&
        st.st_size == g.conf_size && st.st_mtim.tv_sec == g.conf_mtime.tv_sec &&
        st.st_mtim.tv_nsec == g.conf_mtime.tv_nsec) {
        return;
    }
    g.conf = Conf();
    g.conf_seen = true;
    g.conf_ino = st.st_ino;
    g.conf_dev = st.st_dev;
    g.conf_size = st.st_size;
    g.conf_mtime = st.st_mtim;
    static char text[65536];
    int fd = real().open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    size_t len = 0;
    for (;;) {
        ssize_t n = real().read(fd, text + len, sizeof text - 1 - len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        len += static_cast<size_t>(n);
    }
    real().close(fd);
    text[len] = '\0';
    int lineno = 0;
    for (char *save = nullptr, *line = strtok_r(text, "\n", &save); line != nullptr;
         line = strtok_r(nullptr, "\n", &save)) {
        ++lineno;
        char copy[512];
        snprintf(copy, sizeof copy, "%s", line);
        if (!ParseLine(line, &g.conf)) {
            // A test whose faults are silently ignored would pass for the wrong
            // reason: say so where the test's output shows it.
            dprintf(2, "libsimdev: %s: cannot use \"%s\"\n", path, copy);
            g.conf.bad_lines++;
        }
    }
}

// The calls a power cut is counted over: those that read or change the flash.
bool CutKind(int kind)
{
    switch (kind) {
    case simflash::kKindRead:
    case simflash::kKindWrite:
    case simflash::kKindErase:
    case simflash::kKindPart:
    case simflash::kKindFis:
    case simflash::kKindFormat:
    case simflash::kKindRepart: return true;
    default: return false;
    }
}

// Whether this process lives in a pid namespace of its own (the sandbox's):
// "NSpid:" then more than one number.
bool InOwnPidNamespace()
{
    int fd = real().open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[4096];
    ssize_t n = real().read(fd, text, sizeof text - 1);
    real().close(fd);
    if (n <= 0)
        return false;
    text[n] = '\0';
    const char *line = strstr(text, "\nNSpid:");
    if (line == nullptr)
        return false;
    int numbers = 0;
    for (const char *p = line + 7; *p != '\0' && *p != '\n'; ++p) {
        if (*p >= '0' && *p <= '9' && (p[-1] == ' ' || p[-1] == '\t'))
            ++numbers;
    }
    return numbers > 1;
}

// The power goes: every other process of the sandbox's pid namespace, then
// this one. Outside a namespace of its own only this process group goes
// (kill(-1) there would reach the whole machine).
[[noreturn]] void PowerOff()
{
    if (InOwnPidNamespace()) {
        kill(-1, SIGKILL);
    } else {
        kill(0, SIGKILL);
    }
    for (;;)
        raise(SIGKILL);
}

} // namespace

Session::Session()
{
    pthread_mutex_lock(&g_lock);
    if (!Map())
        return;
    while (flock(g.state_fd, LOCK_EX) != 0) {
        if (errno != EINTR)
            return;
    }
    locked_ = true;
    LoadConf();
    if (HasFlash() && g.image_fd < 0) {
        char path[64];
        Path(path, sizeof path, simflash::kImageFile);
        g.image_fd = real().open(path, O_RDWR | O_CLOEXEC);
    }
}

Session::~Session()
{
    if (locked_)
        flock(g.state_fd, LOCK_UN);
    pthread_mutex_unlock(&g_lock);
}

bool Session::flash() const
{
    return locked_ && HasFlash() && g.image_fd >= 0;
}
State &Session::st()
{
    return *g.st;
}
const Conf &Session::conf() const
{
    return g.conf;
}
int Session::image() const
{
    return g.image_fd;
}

bool Session::Count(int kind, int device, int *err)
{
    if (!locked_)
        return false;
    uint32_t &any = g.st->calls[kind][simflash::kMaxDevices];
    ++any;
    uint32_t mine = 0;
    if (device >= 0)
        mine = ++g.st->calls[kind][device];
    if (kind == simflash::kKindFile && g.conf.cut_file != 0 && any == g.conf.cut_file) {
        g_cut_pending = true;
        *err = EIO;
        return true;
    }
    if (g.conf.cut != 0 && CutKind(kind)) {
        uint32_t flash_calls = 0;
        for (int k = 0; k < simflash::kKindCount; ++k) {
            if (CutKind(k))
                flash_calls += g.st->calls[k][simflash::kMaxDevices];
        }
        if (flash_calls == g.conf.cut) {
            g_cut_pending = true;
            *err = EIO;
            return true;
        }
    }
    for (int i = 0; i < g.conf.nfail; ++i) {
        const FailRule &r = g.conf.fail[i];
        if (r.kind != kind)
            continue;
        uint32_t n = r.device < 0 ? any : (r.device == device ? mine : 0);
        if (n < r.first)
            continue;
        if (r.count != 0 && n - r.first >= r.count)
            continue;
        *err = r.err;
        return true;
    }
    return false;
}

bool Session::TakeHalfCut()
{
    if (!g_cut_pending || !g.conf.cut_half)
        return false;
    g_cut_half = true;
    return true;
}

void Session::Journal(const char *fmt, ...)
{
    if (!locked_)
        return;
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    size_t len = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
    len += static_cast<size_t>(
        snprintf(line + len, sizeof line - len, " [%s]\n", program_invocation_short_name));
    if (len >= sizeof line)
        len = sizeof line - 1;
    int saved = errno;
    // Kept open between calls (a flash write makes thousands). A journal that
    // was removed, as a new flash does, is opened afresh; so is one whose
    // descriptor a program closed behind our back (and may have reused).
    struct stat64 held;
    if (g.journal_fd >= 0) {
        if (real().fstat64(g.journal_fd, &held) != 0 || held.st_dev != g.journal_dev ||
            held.st_ino != g.journal_ino) {
            g.journal_fd = -1; // no longer ours to close
        } else if (held.st_nlink == 0) {
            real().close(g.journal_fd);
            g.journal_fd = -1;
        }
    }
    if (g.journal_fd < 0) {
        char path[64];
        Path(path, sizeof path, simflash::kJournalFile);
        g.journal_fd =
            real().open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (g.journal_fd >= 0 && real().fstat64(g.journal_fd, &held) == 0) {
            g.journal_dev = held.st_dev;
            g.journal_ino = held.st_ino;
        }
    }
    if (g.journal_fd >= 0) {
        ssize_t ignored = real().write(g.journal_fd, line, len);
        (void)ignored;
        if (g_cut_pending) {
            static const char kCut[] = "power cut\n";
            static const char kHalf[] = "power cut half\n";
            ignored = g_cut_half ? real().write(g.journal_fd, kHalf, sizeof kHalf - 1)
                                 : real().write(g.journal_fd, kCut, sizeof kCut - 1);
        }
    }
    if (g_cut_pending)
        PowerOff();
    errno = saved;
}

const char *ErrnoName(int err)
{
    for (const Named &n : kErrnos) {
        if (n.value == err)
            return n.name;
    }
    static char buf[16];
    snprintf(buf, sizeof buf, "E%d", err);
    return buf;
}

bool Watching()
{
    pthread_mutex_lock(&g_lock);
    LoadConf();
    const bool yes = g.conf.nwatch > 0;
    pthread_mutex_unlock(&g_lock);
    return yes;
}

bool Watched(const char *path, char *hook, size_t hook_len)
{
    pthread_mutex_lock(&g_lock);
    LoadConf();
    bool yes = false;
    for (int i = 0; i < g.conf.nwatch && !yes; ++i) {
        const char *w = g.conf.watch[i];
        const size_t len = strlen(w);
        yes = strncmp(path, w, len) == 0 &&
              (path[len] == '\0' || path[len] == '/' || strcmp(w, "/") == 0);
    }
    snprintf(hook, hook_len, "%s", yes ? g.conf.hook : "");
    pthread_mutex_unlock(&g_lock);
    return yes;
}

bool DeviceExists(int device)
{
    pthread_mutex_lock(&g_lock);
    bool yes =
        Map() && HasFlash() && device >= 0 && static_cast<uint32_t>(device) < g.st->device_count;
    pthread_mutex_unlock(&g_lock);
    return yes;
}

} // namespace simdev
