// The one place where the owner and mode of what others may have written is
// judged (see the trust policy in holkc/safefile.h).
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <string>
#include <utility>
#include <vector>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "holkc/log.h"
#include "holkc/safefile.h"
#include "trust_internal.h"

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
// Names tried for the directory that takes a foreign entry aside.
constexpr int kAsideAttempts = 16;
// The mode the directory that takes a foreign entry aside is made with.
constexpr mode_t kAsideMadeMode = 0700;
// Rounds lost to someone who keeps planting the kept directory's name.
constexpr int kKeptAttempts = 4;
// The mode of a mount point root keeps, whatever the umask.
constexpr mode_t kMountPointMode = 0755;
// Links followed from a program of a walked package.
constexpr int kMaxLinks = 8;

// Six characters nobody can guess in advance.
std::string RandomSuffix()
{
    static constexpr char kChars[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device rd;
    std::string s;
    for (int i = 0; i < 6; ++i) {
        s += kChars[rd() % (sizeof kChars - 1)];
    }
    return s;
}

// The parent's device: an entry on another one is a mount point.
bool OnOtherDevice(int parent, const struct stat &st)
{
    struct stat up;
    return fstat(parent, &up) != 0 || up.st_dev != st.st_dev;
}

// Removes the empty directory name of parent when it is still the one open
// on held; what someone put there meanwhile is left.
void RemoveIfStill(int parent, const char *name, int held)
{
    struct stat mine;
    struct stat there;
    if (fstat(held, &mine) == 0 && fstatat(parent, name, &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        mine.st_dev == there.st_dev && mine.st_ino == there.st_ino) {
        unlinkat(parent, name, AT_REMOVEDIR);
    }
}

// The directories the run holds (by identity): never a kept place.
std::vector<std::pair<dev_t, ino_t>> &HeldDirs()
{
    static std::vector<std::pair<dev_t, ino_t>> held;
    return held;
}

// Whether the directory open on fd (st its fstat) is recognisably one that
// root keeps: root's, not a directory the run holds, holding only root's
// entries on its own device. The reason it is not, in why.
bool RecognisedKept(int fd, const struct stat &st, const char *shown, std::string *why)
{
    if (!HOLKCTrustIsRootOwn(&st)) {
        *why = "it is owned by uid " + std::to_string(st.st_uid);
        return false;
    }
    for (const auto &[dev, ino] : HeldDirs()) {
        if (st.st_dev == dev && st.st_ino == ino) {
            *why = "it is a directory the run holds";
            return false;
        }
    }
    char reason[4096 + 128] = {};
    if (HOLKCTrustTreeHoldsOnlyRoots(fd, st.st_dev, shown, reason, sizeof reason)) {
        return true;
    }
    *why = reason;
    return false;
}

// A program's file as the policy asks of it: regular, owned by root, by
// owner or by also (each unless -1), and not writable by others unless
// othersMay.
bool ProgramFile(const char *shown, const struct stat &st, uid_t owner, uid_t also, bool othersMay,
                 char *why, size_t size)
{
    constexpr uid_t kNobody = static_cast<uid_t>(-1);
    if (!S_ISREG(st.st_mode)) {
        HOLKCTrustWhy(why, size, "%s is not a regular file", shown);
        errno = EINVAL;
        return false;
    }
    if (st.st_uid != 0 && (owner == kNobody || st.st_uid != owner) &&
        (also == kNobody || st.st_uid != also)) {
        HOLKCTrustWhy(why, size, "%s is owned by uid %u", shown, static_cast<unsigned>(st.st_uid));
        errno = EPERM;
        return false;
    }
    if ((st.st_mode & S_IWOTH) != 0 && !othersMay) {
        HOLKCTrustWhy(why, size, "%s is writable by others", shown);
        errno = EPERM;
        return false;
    }
    return true;
}

// The directories on a link's way inside the package are never the last
// name: the program follows them, and must be root's itself.
int WalkedStep(const char *walked, const struct stat *st, int, void *)
{
    return HOLKCTrustWalkedDir(walked, st, 0, nullptr, 0);
}

// A program of a walked package: a regular file of root's, or a link of
// root's inside the package leading to one.
int WalkedProgram(int dirfd, const char *name, char *why, size_t size)
{
    std::string path = name;
    for (int hop = 0; hop <= kMaxLinks; ++hop) {
        const size_t slash = path.rfind('/');
        const std::string dirPart = slash == std::string::npos ? "" : path.substr(0, slash);
        const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
        const int dir =
            HOLKCDirOpenNoFollow(dirfd, dirPart.c_str(), WalkedStep, nullptr, nullptr, 0);
        if (dir < 0) {
            const int e = errno;
            HOLKCTrustWhy(why, size,
                          "%s leads out of the package or through an untrusted directory", name);
            errno = e == ENOENT ? ENOENT : ELOOP;
            return 0;
        }
        struct stat st;
        char target[4096];
        ssize_t n = -1;
        int rc = fstatat(dir, last.c_str(), &st, AT_SYMLINK_NOFOLLOW);
        int e = errno;
        if (rc == 0 && S_ISLNK(st.st_mode)) {
            n = readlinkat(dir, last.c_str(), target, sizeof target - 1);
            e = errno;
        }
        close(dir);
        if (rc != 0) {
            HOLKCTrustWhy(why, size, "%s: %s", name, std::strerror(e));
            errno = e;
            return 0;
        }
        if (!S_ISLNK(st.st_mode)) {
            return ProgramFile(name, st, 0, 0, false, why, size) ? 1 : 0;
        }
        if (st.st_uid != 0 || n <= 0) {
            HOLKCTrustWhy(why, size, "%s is a symbolic link", name);
            errno = ELOOP;
            return 0;
        }
        target[n] = '\0';
        // Inside the package only: relative, and never climbing out.
        if (target[0] == '/') {
            HOLKCTrustWhy(why, size, "%s leads out of the package", name);
            errno = ELOOP;
            return 0;
        }
        path = dirPart.empty() ? std::string(target) : dirPart + "/" + target;
    }
    HOLKCTrustWhy(why, size, "%s: %s", name, std::strerror(ELOOP));
    errno = ELOOP;
    return 0;
}

} // namespace

int HOLKCTrustIsRootOwn(const struct stat *st)
{
    return st != nullptr && st->st_uid == 0 ? 1 : 0;
}

int HOLKCFileStatIsOwn(const struct stat *st, int flags)
{
    return HOLKCTrustIsRootOwn(st) && S_ISREG(st->st_mode) &&
                   ((flags & HOLKC_OWN_LINKED) != 0 || st->st_nlink == 1)
               ? 1
               : 0;
}

int HOLKCFileFdIsOwn(int fd, int flags)
{
    struct stat st;
    return fd >= 0 && fstat(fd, &st) == 0 ? HOLKCFileStatIsOwn(&st, flags) : 0;
}

int HOLKCTrustWalkedDir(const char *shown, const struct stat *st, int last, char *why,
                        size_t whySize)
{
    if (st == nullptr) {
        return 0;
    }
    if (st->st_uid != 0) {
        HOLKCTrustWhy(why, whySize, "%s is owned by uid %u", shown,
                      static_cast<unsigned>(st->st_uid));
        return 0;
    }
    const bool stickyAbove = last == 0 && S_ISDIR(st->st_mode) && (st->st_mode & S_ISVTX) != 0;
    if ((st->st_mode & S_IWOTH) != 0 && !stickyAbove) {
        HOLKCTrustWhy(why, whySize, "%s is writable by others", shown);
        return 0;
    }
    return 1;
}

int HOLKCEntryMoveAside(int parent, const char *name, const char *shown)
{
    if (name == nullptr || *name == '\0' || std::strchr(name, '/') != nullptr) {
        errno = EINVAL;
        return -1;
    }
    struct stat st;
    if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? 0 : -1;
    }
    if (S_ISDIR(st.st_mode) && OnOtherDevice(parent, st)) {
        HOLKC_LOG(LOG_ERR, "[%s] is a mount point: not moved", shown);
        errno = EBUSY;
        return -1;
    }
    for (int attempt = 0; attempt < kAsideAttempts; ++attempt) {
        const std::string aside = std::string(name) + ".aside." + RandomSuffix();
        if (mkdirat(parent, aside.c_str(), kAsideMadeMode) != 0) {
            if (errno == EEXIST) {
                continue;
            }
            HOLKC_LOG(LOG_ERR, "fail to make a place beside [%s] [%m]", shown);
            return -1;
        }
        // The name is open to anyone who may write parent: what it holds now
        // is used only when it is what was just made, and from then on only
        // through its descriptor. Something else there is left as it is.
        const int held = openat(parent, aside.c_str(), kDirFlags);
        if (held < 0) {
            if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) {
                continue; // taken away or replaced meanwhile
            }
            HOLKC_LOG(LOG_ERR, "fail to move [%s] aside [%m]", shown);
            return -1;
        }
        if (HOLKCDirIsJustMade(parent, held, kAsideMadeMode) != 1) {
            close(held);
            continue;
        }
        // The new directory is root's alone; what is moved in keeps its own
        // owner and mode, and its owner may look at it again.
        if (fchmod(held, 0755) != 0 || renameat(parent, name, held, name) != 0) {
            const int e = errno;
            RemoveIfStill(parent, aside.c_str(), held);
            close(held);
            if (e == ENOENT) {
                return 0; // gone meanwhile
            }
            HOLKC_LOG(LOG_ERR, "fail to move [%s] aside [%s]", shown, std::strerror(e));
            errno = e;
            return -1;
        }
        close(held);
        const std::string whereTo = std::string(shown) + aside.substr(std::strlen(name));
        HOLKC_LOG(LOG_ERR, "[%s] is not root's own: moved aside into [%s]", shown, whereTo.c_str());
        return 0;
    }
    HOLKC_LOG(LOG_ERR, "fail to make a place beside [%s]", shown);
    errno = EEXIST;
    return -1;
}

int HOLKCDirIsOwnScratch(int parent, int fd, mode_t madeMode)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
                   (st.st_mode & 07777 & ~madeMode) == 0 && !OnOtherDevice(parent, st)
               ? 1
               : 0;
}

int HOLKCDirIsJustMade(int parent, int held, mode_t madeMode)
{
    if (HOLKCDirIsOwnScratch(parent, held, madeMode) != 1) {
        return 0;
    }
    const int copy = openat(held, ".", kDirFlags);
    DIR *d = copy >= 0 ? fdopendir(copy) : nullptr;
    if (d == nullptr) {
        if (copy >= 0) {
            close(copy);
        }
        return 0;
    }
    bool empty = true;
    while (const struct dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    closedir(d);
    return empty ? 1 : 0;
}

int HOLKCDirOpenKept(int parent, const char *name, mode_t mode, int flags, const char *shown)
{
    if (name == nullptr || *name == '\0' || std::strchr(name, '/') != nullptr) {
        errno = EINVAL;
        return -1;
    }
    for (int attempt = 0; attempt < kKeptAttempts; ++attempt) {
        const int fd = openat(parent, name, kDirFlags);
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) != 0) {
            const int e = errno;
            close(fd);
            errno = e;
            return -1;
        }
        if (fd >= 0) {
            if ((flags & HOLKC_KEPT_MOUNTED_AS_IS) != 0 && OnOtherDevice(parent, st)) {
                return fd;
            }
            std::string why;
            if (RecognisedKept(fd, st, shown, &why)) {
                // Tightened only where it differs: a read-only file system
                // refuses even a change to the same mode.
                if ((st.st_mode & 07777) == mode || fchmod(fd, mode) == 0) {
                    return fd;
                }
                const int e = errno;
                HOLKC_LOG(LOG_ERR, "fail to set the mode of [%s] [%s]", shown, std::strerror(e));
                close(fd);
                errno = e;
                return -1;
            }
            if (HOLKCTrustIsRootOwn(&st)) {
                HOLKC_LOG(LOG_ERR, "[%s] is not a kept directory of root's: %s", shown,
                          why.c_str());
            }
        }
        const int e = errno;
        if (fd >= 0) {
            close(fd);
        } else if (e == ENOENT) {
            if (mkdirat(parent, name, mode) != 0 && errno != EEXIST) {
                HOLKC_LOG(LOG_ERR, "fail to make [%s] [%m]", shown);
                return -1;
            }
            continue; // opened and checked as any other on the next round
        } else if (e != ELOOP && e != ENOTDIR) {
            HOLKC_LOG(LOG_ERR, "fail to open [%s] [%s]", shown, std::strerror(e));
            errno = e;
            return -1;
        }
        // Another user's directory, a link, or no directory at all.
        if ((flags & HOLKC_KEPT_MOVE_ASIDE) == 0) {
            HOLKC_LOG(LOG_ERR, "[%s] is not a directory of root's", shown);
            errno = EEXIST;
            return -1;
        }
        if (HOLKCEntryMoveAside(parent, name, shown) != 0) {
            return -1;
        }
    }
    HOLKC_LOG(LOG_ERR, "fail to make [%s]: it keeps being taken", shown);
    errno = EEXIST;
    return -1;
}

int HOLKCProgramIsTrusted(int dirfd, const char *name, int where, const struct stat *runner,
                          char *why, size_t whySize)
{
    if (name == nullptr || *name == '\0' || name[0] == '/') {
        HOLKCTrustWhy(why, whySize, "%s is not a name in the package",
                      name != nullptr ? name : "(null)");
        errno = EINVAL;
        return 0;
    }
    if (where == HOLKC_PROGRAM_WALKED_DIR) {
        return WalkedProgram(dirfd, name, why, whySize);
    }
    struct stat dir;
    struct stat st;
    if (fstat(dirfd, &dir) != 0 || fstatat(dirfd, name, &st, 0) != 0) {
        const int e = errno;
        HOLKCTrustWhy(why, whySize, "%s: %s", name, std::strerror(e));
        errno = e;
        return 0;
    }
    // Whoever could rewrite the running updater chose what root runs
    // already: a program they could rewrite gives them nothing more.
    const uid_t runnerOwner = runner != nullptr ? runner->st_uid : static_cast<uid_t>(-1);
    const bool othersMay = runner != nullptr && (runner->st_mode & S_IWOTH) != 0;
    return ProgramFile(name, st, dir.st_uid, runnerOwner, othersMay, why, whySize) ? 1 : 0;
}

int HOLKCMountPointIsRoots(const char *path)
{
    if (path == nullptr) {
        return 0;
    }
    // The forms "mkdir -p" takes: trailing slashes, and "." components at
    // the end, name the same directory.
    std::string parent = path;
    for (;;) {
        while (parent.size() > 1 && parent.back() == '/') {
            parent.pop_back();
        }
        if (parent.size() > 2 && parent.ends_with("/.")) {
            parent.resize(parent.size() - 2);
            continue;
        }
        break;
    }
    const size_t slash = parent.rfind('/');
    const std::string name = slash == std::string::npos ? parent : parent.substr(slash + 1);
    parent = slash == std::string::npos ? "." : slash == 0 ? "/" : parent.substr(0, slash);
    if (name.empty() || name == "." || name == "..") {
        return 0;
    }
    const int up = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (up < 0) {
        return 0;
    }
    const int kept =
        HOLKCDirOpenKept(up, name.c_str(), kMountPointMode, HOLKC_KEPT_MOUNTED_AS_IS, path);
    close(up);
    if (kept < 0) {
        return 0;
    }
    close(kept);
    return 1;
}

int HOLKCTrustHoldDir(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return -1;
    }
    HeldDirs().emplace_back(st.st_dev, st.st_ino);
    return 0;
}

void HOLKCTrustReleaseDir(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return;
    }
    auto &held = HeldDirs();
    for (auto it = held.begin(); it != held.end(); ++it) {
        if (it->first == st.st_dev && it->second == st.st_ino) {
            held.erase(it);
            return;
        }
    }
}

void HOLKCTrustWhy(char *why, size_t size, const char *fmt, ...)
{
    if (why == nullptr || size == 0) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(why, size, fmt, ap);
    va_end(ap);
}
