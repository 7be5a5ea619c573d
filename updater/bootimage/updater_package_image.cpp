#include "updater_package_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "updater_patch_dir.h"

namespace {

// As the kernel's own resolution gives up on a chain of links.
constexpr int kMaxLinks = 40;

// A directory on the way to the image, held open by its descriptor.
class Dir {
public:
    Dir(int fd, const struct stat &st, std::string name)
        : fd_(fd), dev_(st.st_dev), ino_(st.st_ino), name_(std::move(name))
    {
    }
    Dir(Dir &&o) noexcept
        : fd_(std::exchange(o.fd_, -1)), dev_(o.dev_), ino_(o.ino_), name_(std::move(o.name_))
    {
    }
    Dir &operator=(Dir &&o) noexcept
    {
        std::swap(fd_, o.fd_);
        dev_ = o.dev_;
        ino_ = o.ino_;
        name_ = std::move(o.name_);
        return *this;
    }
    ~Dir()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    int fd() const { return fd_; }
    bool Is(dev_t dev, ino_t ino) const { return dev_ == dev && ino_ == ino; }
    dev_t dev() const { return dev_; }
    ino_t ino() const { return ino_; }
    // The name it was entered by ("" for one reached by ".." or from "/").
    const std::string &name() const { return name_; }

private:
    int fd_;
    dev_t dev_;
    ino_t ino_;
    std::string name_;
};

// Opens the directory name below at without following a link; false with
// errno when it cannot.
bool Enter(int at, const char *name, std::string entered, std::vector<Dir> *stack)
{
    const int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int e = errno;
        close(fd);
        errno = e;
        return false;
    }
    stack->emplace_back(fd, st, std::move(entered));
    return true;
}

const char *Kind(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "no regular file";
}

// The components of path, put before or after those still to walk.
void Split(std::string_view path, std::deque<std::string> *parts, bool before)
{
    std::vector<std::string> pieces;
    for (size_t at = 0; at <= path.size();) {
        const size_t slash = std::min(path.find('/', at), path.size());
        pieces.emplace_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    parts->insert(before ? parts->begin() : parts->end(), pieces.begin(), pieces.end());
}

UPDTImageLookup Unusable(UPDTPackageImage *out, std::string why)
{
    out->why = std::move(why);
    return UPDTImageLookup::kUnusable;
}

UPDTImageLookup Failed(UPDTPackageImage *out, const char *what)
{
    return Unusable(out, std::string(what) + " (" + std::strerror(errno) + ")");
}

// What opens is the file just examined at name below at: not followed, not
// waited on, and a regular file (else what it is, after links links).
UPDTImageLookup OpenFile(int at, const char *name, std::string found, int links,
                         UPDTPackageImage *out)
{
    const int fd = openat(at, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return Failed(out, "an entry that cannot be opened");
    struct stat st;
    const bool opened =
        fstat(fd, &st) == 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0;
    const int e = errno;
    if (!opened || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = e;
        if (!opened)
            return Failed(out, "an entry that cannot be opened");
        return Unusable(out,
                        (links > 0 ? std::string("a link to ") : std::string()) + Kind(st.st_mode));
    }
    out->fd = fd;
    out->st = st;
    out->name = std::move(found);
    return UPDTImageLookup::kFound;
}

} // namespace

UPDTImageLookup UPDTFindPackageImage(const char *file, UPDTPackageImage *out)
{
    if (out->fd >= 0)
        close(out->fd);
    out->fd = -1;
    out->st = {};
    out->name.clear();
    out->why.clear();
    if (file == nullptr || *file == '\0')
        return UPDTImageLookup::kMissing;

    // The patch directory the run holds, whatever is at its path by now.
    const int patch = UPDTPatchDirFd();
    if (patch < 0)
        return Failed(out, "an entry of a patch directory that cannot be opened");
    struct stat st;
    if (std::strchr(file, '/') == nullptr) {
        if (fstatat(patch, file, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                return UPDTImageLookup::kMissing;
            return Failed(out, "an entry that cannot be examined");
        }
        // The usual image, a file of the patch directory itself, is opened
        // at once (one descriptor); a link is walked below. A device is
        // never opened.
        if (S_ISREG(st.st_mode))
            return OpenFile(patch, file, file, 0, out);
        if (!S_ISLNK(st.st_mode))
            return Unusable(out, Kind(st.st_mode));
    }

    // The walk holds the directories on its way, from the patch directory
    // (or from "/" after an absolute link, or from a parent after ".."). A
    // file counts as inside when the patch directory is on that way.
    std::vector<Dir> way;
    if (!Enter(patch, ".", "", &way))
        return Failed(out, "an entry of a patch directory that cannot be opened");
    const dev_t patchDev = way[0].dev();
    const ino_t patchIno = way[0].ino();
    constexpr size_t kNone = static_cast<size_t>(-1);
    size_t inside = 0; // index in way of the patch directory, or kNone

    if (fstatat(way[0].fd(), file, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return UPDTImageLookup::kMissing;
        return Failed(out, "an entry that cannot be examined");
    }

    std::deque<std::string> parts;
    Split(file, &parts, false);
    int links = 0;
    const auto what = [&](const char *kind) {
        return links > 0 ? std::string("a link to ") + kind : std::string(kind);
    };
    // A new base of the way: inside again only when it is the patch directory.
    const auto rebase = [&](std::vector<Dir> &&base) {
        way.swap(base);
        inside = way[0].Is(patchDev, patchIno) ? 0 : kNone;
    };
    while (!parts.empty()) {
        const std::string part = std::move(parts.front());
        parts.pop_front();
        if (part.empty() || part == ".")
            continue;
        const int cur = way.back().fd();
        if (part == "..") {
            if (way.size() > 1) {
                way.pop_back();
                if (inside != kNone && inside >= way.size())
                    inside = kNone;
                continue;
            }
            std::vector<Dir> up;
            if (!Enter(cur, "..", "", &up))
                return Failed(out, "an entry that cannot be examined");
            rebase(std::move(up));
            continue;
        }
        if (fstatat(cur, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // A link to nothing names no file, wherever it points: the
            // package does not include that image, as when the name itself
            // is missing. Nothing is opened, so nothing outside is read.
            if (errno == ENOENT)
                return UPDTImageLookup::kMissing;
            return Failed(out, "an entry that cannot be examined");
        }
        if (S_ISLNK(st.st_mode)) {
            if (++links > kMaxLinks)
                return Unusable(out, "a chain of too many links");
            char target[PATH_MAX];
            const ssize_t len = readlinkat(cur, part.c_str(), target, sizeof target);
            if (len < 0 || static_cast<size_t>(len) >= sizeof target)
                return Failed(out, "a link that cannot be read");
            const std::string_view to(target, static_cast<size_t>(len));
            if (to.starts_with('/')) {
                std::vector<Dir> top;
                if (!Enter(AT_FDCWD, "/", "", &top))
                    return Failed(out, "an entry that cannot be examined");
                rebase(std::move(top));
            }
            Split(to, &parts, true);
            continue;
        }
        // Only empty parts or "." left (a trailing "/"): the name ends here.
        const bool last = std::all_of(parts.begin(), parts.end(),
                                      [](const std::string &p) { return p.empty() || p == "."; });
        if (S_ISDIR(st.st_mode)) {
            if (!Enter(cur, part.c_str(), part, &way))
                return Failed(out, "an entry that cannot be examined");
            if (inside == kNone && way.back().Is(patchDev, patchIno))
                inside = way.size() - 1;
            continue;
        }
        if (!last)
            return Unusable(out, what(Kind(st.st_mode)) + " on the way");
        if (!S_ISREG(st.st_mode))
            return Unusable(out, what(Kind(st.st_mode)));
        if (inside == kNone)
            return Unusable(out, "a link leading out of the patch directory");
        std::string name;
        for (size_t k = inside + 1; k < way.size(); ++k)
            name += way[k].name() + "/";
        return OpenFile(cur, part.c_str(), name + part, links, out);
    }
    return Unusable(out, what("a directory"));
}
