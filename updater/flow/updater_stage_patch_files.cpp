// The staging of the system archive and its companions on the volume, and
// their removal after a failure.
//
// The volume comes from the command line and the patch directory from the
// program's own path: every command runs from an argument vector, with "--"
// before the paths, so that neither can reach a shell or be read as an option.

#include "updater_post_action.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <iterator>
#include <span>
#include <string>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "holkc/err.h"
#include "holkc/owners.h"
#include "holkc/proc.h"
#include "holkc/safefile.h"
#include "bootimage/updater_package_image.h"
#include "updater_patch_dir.h"
#include "updater_progress.h"
#include "updater_state.h"
#include "updater_sync.h"
#include "updater_util.h"
#include "holkc/log.h"

namespace {

constexpr char kArchive[] = "hda1.tgz";
constexpr char kExtracted[] = "VornUpgrade.tar";
constexpr char kMoved[] = "VornUpgrade.tar.gz";
constexpr int64_t kExtractMarginKB = 10240;
constexpr int kStagedProgress = 70;

using Path = char[4096];

// Every staged name, in removal order: its name on the volume, whether it
// is a directory (removed with rm -rf), and its name in the patch directory
// when it is moved there from.
struct Staged {
    const char *name;
    bool isDir;
    const char *source;
};
constexpr Staged kStaged[] = {
    {kExtracted, false, nullptr},
    {kMoved, false, kArchive},
    {"VornUpgradePackages", true, "packages"},
    {"VornUpgradeIndexdb.txz", false, "indexdb.txz"},
    {"VornUpgradeVornhdpackImg.txz", false, "vornhdpack_img.txz"},
};
// The archive's moved form.
constexpr const Staged &kStagedArchive = kStaged[1];
static_assert(kStagedArchive.name == kMoved);
// The companions of the archive: the staged names after its two forms.
constexpr std::span<const Staged> kCompanions(kStaged + 2, std::size(kStaged) - 2);
constexpr char kList[] = "checksum.vorn";

// What this run moved out of the patch directory to a staged name: its only
// copy is then on the volume, and a failure must put it back rather than
// remove it, so that the package can be run again. Only that object goes
// back: a share user may have put another at the staged name meanwhile,
// which must never enter the package that root runs.
struct MovedOut {
    bool moved;
    dev_t dev;
    ino_t ino;
    uid_t uid;
};
MovedOut gMovedOut[std::size(kStaged)];
// The name in the patch directory of what was moved to each staged name:
// the file a shipped link names, when the package ships one (see
// StageWhatTheLinkNames), else the staged name's source.
std::string gMovedFrom[std::size(kStaged)];

MovedOut *RecordOf(const Staged &s)
{
    return &gMovedOut[&s - kStaged];
}

// A package built by tar may ship a file to be staged as a link to a file of
// its own (indexdb.txz -> indexdb-8100.txz). Moved as it is, the link would
// name nothing on the volume and the staged file would be lost to the
// installer: the file it names inside the package is moved instead (from
// gets its path), and a failed update puts it back under its own name, where
// the link finds it again. A link to anything else is moved as it is. The
// name in the patch directory of what is moved.
std::string StageWhatTheLinkNames(const Staged &s)
{
    std::string &name = gMovedFrom[&s - kStaged];
    name = s.source;
    struct stat st;
    UPDTPackageImage own;
    if (UPDTPatchStatAt(s.source, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode) ||
        UPDTFindPackageImage(s.source, &own) != UPDTImageLookup::kFound) {
        return name;
    }
    name = own.name;
    return name;
}

// What this run placed at each staged name, open from right after its move
// (O_NOFOLLOW at the new name, checked to be the recorded object): what the
// run syncs, and what the archive's list is made from, whatever a share
// user renames at the volume's top later.
int gPlacedFd[std::size(kStaged)] = {-1, -1, -1, -1, -1};
// The list this run placed beside the archive, and its descriptor.
MovedOut gList;
int gListFd = -1;

void Forget(int &fd)
{
    if (fd >= 0) {
        close(fd);
    }
    fd = -1;
}

int &PlacedFdOf(const Staged &s)
{
    return gPlacedFd[&s - kStaged];
}

// The volume's directory, for the work at its top by descriptor.
int OpenVolume()
{
    return open(gszVolumePath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool SameObject(const MovedOut &m, const struct stat &st)
{
    return st.st_dev == m.dev && st.st_ino == m.ino && st.st_uid == m.uid;
}

// Opens what stands at name in the directory dir, a link not followed and a
// FIFO not waited on, when it is the object m records: its descriptor, else
// -1 (errno ESTALE when another object stands there).
int OpenRecorded(int dir, const char *name, const MovedOut &m)
{
    const int fd = dir < 0 || !m.moved
                       ? -1
                       : openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !SameObject(m, st))) {
        close(fd);
        errno = ESTALE;
        return -1;
    }
    return fd;
}

// Takes away whatever stands at path, a name root is about to make or
// leaves empty: a file, a link or a FIFO is unlinked (a link never
// followed), a directory is renamed aside beside it (HOLKCEntryMoveAside,
// logged) and never emptied. At the volume's top a share user may swap
// another share's directory in at the name just before, and root would
// otherwise clear that one. Failures are logged.
void RemoveStaged(const char *path, bool isDir)
{
    const char *slash = std::strrchr(path, '/');
    const std::string dir = slash == nullptr ? std::string(".")
                            : slash == path  ? std::string("/")
                                             : std::string(path, slash);
    const char *name = slash == nullptr ? path : slash + 1;
    HOLKCFd parent(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int rc = parent.get() < 0 ? -1 : unlinkat(parent.get(), name, 0);
    if (rc != 0 && errno == EISDIR) {
        rc = HOLKCEntryMoveAside(parent.get(), name, path);
    }
    if (rc != 0 && errno != ENOENT) {
        // A directory is said to be removed, anything else unlinked.
        HOLKC_LOG(LOG_ERR, "%s %s fail [%m]", isDir ? "remove" : "unlink", path);
    }
}

// Moves name (in the patch directory, run there) to the staged name to of
// s, and records what root moved out when it is gone from the package: on
// one file system mv renames, and the object at to must be the very one
// that left the package; across file systems it is mv's copy, as found
// right after. What stands at to right after the move is kept open when it
// is the recorded object.
bool MoveOut(const Staged &s, const char *name, const char *to)
{
    struct stat before;
    const bool had = UPDTPatchStatAt(name, &before, AT_SYMLINK_NOFOLLOW) == 0;
    RemoveStaged(to, false);
    const char *const argv[] = {"/bin/mv", "-f", "-T", "--", name, to, nullptr};
    char display[2 * sizeof(Path) + 16];
    std::snprintf(display, sizeof display, "/bin/mv -f %s/%s %s", gszPatchDir, name, to);
    const bool moved = UPDTPatchRun(argv, {.display = display}) == 0;
    HOLKCFd volume(OpenVolume());
    struct stat gone;
    // Also a failed move across file systems may have removed the source.
    if (moved || UPDTPatchStatAt(name, &gone, AT_SYMLINK_NOFOLLOW) != 0) {
        struct stat after;
        const bool there = fstatat(volume.get(), s.name, &after, AT_SYMLINK_NOFOLLOW) == 0;
        const struct stat &st = had && (!there || after.st_dev == before.st_dev) ? before : after;
        if (had || there) {
            *RecordOf(s) = {true, st.st_dev, st.st_ino, st.st_uid};
        }
    }
    if (moved) {
        Forget(PlacedFdOf(s));
        PlacedFdOf(s) = OpenRecorded(volume.get(), s.name, *RecordOf(s));
    }
    return moved;
}

// a + b, held at the 64-bit limits instead of overflowing.
int64_t SaturatingAdd(int64_t a, int64_t b)
{
    int64_t sum;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? INT64_MAX : INT64_MIN;
    }
    return sum;
}

constexpr int64_t kSecondNs = 1000000000LL;

// The monotonic clock in nanoseconds.
int64_t NowNs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * kSecondNs + t.tv_nsec;
}

// Blocks SIGCHLD for its lifetime, so that the end of a child can be waited
// for with a timeout (sigtimedwait exists on every kernel the appliance runs;
// a pidfd does not).
class SigchldBlock {
public:
    SigchldBlock()
    {
        sigemptyset(&chld_);
        sigaddset(&chld_, SIGCHLD);
        sigprocmask(SIG_BLOCK, &chld_, &saved_);
    }
    ~SigchldBlock() { Unblock(); }
    SigchldBlock(const SigchldBlock &) = delete;
    SigchldBlock &operator=(const SigchldBlock &) = delete;
    // Puts the caller's mask back (also in a child, before it runs a program).
    void Unblock() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
    // Waits until a child ends or the deadline (NowNs) passes, whichever is
    // first.
    void WaitUntil(int64_t deadline) const
    {
        const int64_t ns = deadline - NowNs();
        if (ns <= 0) {
            return;
        }
        timespec left = {static_cast<time_t>(ns / kSecondNs), static_cast<long>(ns % kSecondNs)};
        sigtimedwait(&chld_, nullptr, &left);
    }

private:
    sigset_t chld_;
    sigset_t saved_;
};

// How often the extraction's written data is handed to the disk while xz
// runs.
constexpr int64_t kWriteOutNs = 50 * 1000000LL;

// The extracted archive must be on the medium before the run may report
// success. Its data is handed to the disk while xz still writes it, a piece
// every kWriteOutNs, so that the final fsync finds little left to write
// instead of the whole archive. The target is made here, afresh, before the
// child opens it; when that fails (something appeared at the name meanwhile)
// the child deals with the name as before and only the head start is lost.
// The write-out starts are a head start only: their failures do not matter,
// the fsync of the staging decides.
class WriteOut {
public:
    explicit WriteOut(const char *target)
        : fd_(open(target, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666))
    {
    }
    void Start() const { UPDTStartWriteOut(fd_.get()); }
    // The fstat of the file made, into st; false when none was made.
    bool Made(struct stat *st) const { return fd_.get() >= 0 && fstat(fd_.get(), st) == 0; }

private:
    HOLKCFd fd_;
};

// Extracts source into target with xz in a child, writing the progress once a
// second meanwhile. 0 when xz exited with 0; -1 when it failed, was killed by
// a signal, or the child cannot be waited for. made (may be null) gets what
// the extraction was given to write: the file made at target before the
// child started (moved = false when none could be made). With inPatch,
// xz reads the archive as source's base name in the checked patch
// directory (source is its path for messages).
int Decompress(const char *source, const char *target, int64_t extractsize, MovedOut *made,
               bool inPatch = false)
{
    HOLKC_LOG(LOG_ERR, "Decompress hda1.tgz to VornUpgrade.tar");
    // The command as a shell would read it, for the log only.
    char cmd[2 * sizeof(Path) + 32];
    std::snprintf(cmd, sizeof cmd, "/usr/bin/xz -cd %s > %s", source, target);

    WriteOut writeOut(target);
    if (made != nullptr) {
        struct stat st;
        *made = writeOut.Made(&st) ? MovedOut{true, st.st_dev, st.st_ino, st.st_uid} : MovedOut{};
    }
    // Blocked before the fork, so that an end that comes early is not missed:
    // the run goes on as soon as xz ends instead of at the next whole second.
    SigchldBlock sigchld;
    pid_t pid = HOLKCProcForkCloseIo();
    if (pid < 0) {
        HOLKC_LOG(LOG_ERR, "HOLKCProcFork fail" HOLKC_ERR_FMT, HOLKC_ERR_ARGS);
        return -1;
    }
    if (pid == 0) {
        sigchld.Unblock();
        // The target is created without following a link and truncated: a
        // partial file of an earlier run never survives into this one.
        const char *slash = std::strrchr(source, '/');
        const char *read = inPatch && slash != nullptr ? slash + 1 : source;
        if (inPatch && UPDTPatchDirEnter() != 0) {
            HOLKC_LOG(LOG_ERR, "UPDTExecute(%s) fail.", cmd);
            _exit(1);
        }
        const char *const argv[] = {"/usr/bin/xz", "-cd", "--", read, nullptr};
        if (UPDTRun(argv, {.display = cmd, .outPath = target}) != 0) {
            HOLKC_LOG(LOG_ERR, "UPDTExecute(%s) fail.", cmd);
            _exit(1);
        }
        _exit(0);
    }

    off_t size = 0;
    int64_t nextProgress = NowNs();
    int64_t nextWriteOut = nextProgress + kWriteOutNs;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (WIFEXITED(status)) {
                if (WEXITSTATUS(status) != 0) {
                    return -1;
                }
                // The rest goes to the disk while the list is made.
                writeOut.Start();
                return 0;
            }
            // Killed by a signal: the archive is incomplete whatever it holds.
            HOLKC_LOG(LOG_ERR, "UPDTExecute(%s) fail.", cmd);
            return -1;
        }
        if (done < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Without its status the extraction cannot count as done.
            HOLKC_LOG(LOG_ERR, "waitpid(%d) fail [%m]", static_cast<int>(pid));
            return -1;
        }
        const int64_t now = NowNs();
        if (now >= nextWriteOut) {
            writeOut.Start();
            nextWriteOut = now + kWriteOutNs;
        }
        if (now >= nextProgress) {
            struct stat st;
            if (stat(target, &st) == 0) {
                size = st.st_size;
            } else if (errno != ENOENT) {
                HOLKC_LOG(LOG_ERR, "failed to stat %s, err=%m", target);
            }
            UPDTSetProgress('C', UPDTExtractProgress(size, extractsize));
            nextProgress = now + kSecondNs;
        }
        sigchld.WaitUntil(std::min(nextProgress, nextWriteOut));
    }
}

} // namespace

int UPDTDecompressPatchImage(const char *source, const char *target, int64_t extractsize)
{
    return Decompress(source, target, extractsize, nullptr);
}

namespace {

// Places the archive; its target path goes to target and what was placed
// there to placed. -1 on failure (logged).
int PlaceArchive(const UPDTPatchInfo *patch, int decompressAlways, const char *source, Path &target,
                 const Staged **placed)
{
    bool extract = decompressAlways || UPDTCheckDecompressSpace(patch);

    // The other form of the archive, left by an earlier run, would lie beside
    // this one and contradict the list that now describes this one.
    Path other;
    std::snprintf(other, sizeof other, "%s/%s", gszVolumePath, extract ? kMoved : kExtracted);
    RemoveStaged(other, false);

    if (extract) {
        std::snprintf(target, sizeof target, "%s/%s", gszVolumePath, kExtracted);
        // Made afresh: a hard link planted at the name would be cut, a FIFO
        // would hold the run.
        RemoveStaged(target, false);
        // Recorded apart from what was moved out: the extracted archive
        // never goes into the package.
        static MovedOut extracted;
        *placed = &kStaged[0];
        if (Decompress(source, target, patch->extractsize, &extracted, true) != 0) {
            return -1;
        }
        HOLKCFd volume(OpenVolume());
        Forget(PlacedFdOf(kStaged[0]));
        PlacedFdOf(kStaged[0]) = OpenRecorded(volume.get(), kExtracted, extracted);
        return 0;
    }
    std::snprintf(target, sizeof target, "%s/%s", gszVolumePath, kMoved);
    HOLKC_LOG(LOG_ERR, "Move hda1.tgz to %s", kMoved);
    *placed = &kStagedArchive;
    const std::string from = StageWhatTheLinkNames(kStagedArchive);
    if (!MoveOut(kStagedArchive, from.c_str(), target)) {
        HOLKC_LOG(LOG_ERR, "UPDTExecute(/bin/mv -f %s/%s %s/%s) fail.", gszPatchDir, kArchive,
                  gszVolumePath, kMoved);
        return -1;
    }
    return 0;
}

// A directory of root's own making beside the staged names, for the move of
// one directory: mv puts it there first, and it is renamed into place from
// there. Across file systems mv copies, and what a failed copy got through
// is cleared inside this room, which only root can enter (0700) and which is
// reached through its descriptor, never by name: a directory at a staged
// name on the volume may be another share's, swapped in by a share user,
// and is never removed. The room goes with its holder when it is empty.
class Room {
public:
    // A new room "<name>.XXXXXX" in the volume's directory, open as volume.
    Room(int volume, const char *name) : volume_(volume)
    {
        std::snprintf(path_, sizeof path_, "%s/%s.XXXXXX", gszVolumePath, name);
        if (volume < 0 || mkdtemp(path_) == nullptr) {
            path_[0] = '\0';
            return;
        }
        name_ = std::strrchr(path_, '/') + 1;
        fd_ = openat(volume, name_, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        // Still the one just made: root's and empty.
        if (fd_ >= 0 && fstat(fd_, &st) == 0 && HOLKCTrustIsRootOwn(&st) && st.st_nlink == 2) {
            dev_ = st.st_dev;
            ino_ = st.st_ino;
            return;
        }
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
        errno = EEXIST;
    }
    ~Room()
    {
        if (fd_ < 0) {
            return;
        }
        struct stat st;
        if (fstatat(volume_, name_, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev_ &&
            st.st_ino == ino_) {
            unlinkat(volume_, name_, AT_REMOVEDIR);
        }
        close(fd_);
    }
    Room(const Room &) = delete;
    Room &operator=(const Room &) = delete;

    int fd() const { return fd_; }
    const char *path() const { return path_; }

    // Runs argv with the room as the working directory, so that a relative
    // name in it is the room's whatever becomes of the room's name:
    // UPDTRun's result, or -1 when the room cannot be entered.
    int Run(const char *const argv[], const UPDTRunOptions &options) const
    {
        return InRoom([&] { return UPDTRun(argv, options); });
    }
    // Removes the tree at name in the room (of root's own making, and out of
    // anyone else's reach). 0, or -1 with errno.
    int Clear(const char *name) const
    {
        return InRoom([&] { return HOLKCFileRemoveEntry(name); });
    }

private:
    template <typename Fn> int InRoom(Fn fn) const
    {
        HOLKCFd back(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (back.get() < 0 || fchdir(fd_) != 0) {
            return -1;
        }
        const int rc = fn();
        const int e = errno;
        if (fchdir(back.get()) != 0) {
            HOLKC_LOG(LOG_ERR, "fail to return to the working directory [%m]");
        }
        errno = e;
        return rc;
    }

    int volume_;
    int fd_ = -1;
    char path_[sizeof(Path) + 16] = {};
    const char *name_ = path_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

// Moves the directory from (in the patch directory) to the staged name of c
// through a room (see Room), and records what root moved out when it is gone
// from the package. What a failed move leaves in the room is cleared when
// the package still has its source, and put back into the package when it
// does not (the only copy). false when it is not staged.
bool MoveDirectoryOut(const Staged &c, const char *name, const char *to)
{
    HOLKCFd volume(OpenVolume());
    Room room(volume.get(), c.name);
    if (room.fd() < 0) {
        HOLKC_LOG(LOG_ERR, "fail to make a place for %s [%m]", to);
        return false;
    }
    struct stat before;
    const bool had = UPDTPatchStatAt(name, &before, AT_SYMLINK_NOFOLLOW) == 0;
    // mv reaches the source through the checked patch directory, by a copy
    // of its descriptor that it inherits.
    const int patchDir = UPDTPatchDirFd();
    HOLKCFd inherited(patchDir < 0 ? -1 : fcntl(patchDir, F_DUPFD, 3));
    if (inherited.get() < 0) {
        HOLKC_LOG(LOG_ERR, "fail to reach %s/%s [%m]", gszPatchDir, name);
        return false;
    }
    const std::string fromFd = UPDTProcFdPath(inherited.get(), name);
    const char *from = fromFd.c_str();
    char display[2 * sizeof(Path) + 16];
    std::snprintf(display, sizeof display, "/bin/mv -f %s/%s %s", gszPatchDir, name, to);
    const char *const out[] = {"/bin/mv", "-f", "-T", "--", from, c.name, nullptr};
    const bool ran = room.Run(out, {.display = display}) == 0;
    struct stat there;
    const bool copied = fstatat(room.fd(), c.name, &there, AT_SYMLINK_NOFOLLOW) == 0;
    bool moved = false;
    if (ran && copied) {
        RemoveStaged(to, c.isDir);
        moved = renameat(room.fd(), c.name, volume.get(), c.name) == 0;
        if (!moved) {
            HOLKC_LOG(LOG_ERR, "rename %s/%s to %s fail [%m]", room.path(), c.name, to);
        }
    }
    // On one file system mv renames, and the object is the very one that
    // left the package; across file systems it is mv's copy.
    struct stat left;
    const bool kept = UPDTPatchStatAt(name, &left, AT_SYMLINK_NOFOLLOW) == 0;
    if (copied && !kept) {
        const struct stat &st = had && there.st_dev == before.st_dev ? before : there;
        *RecordOf(c) = {true, st.st_dev, st.st_ino, st.st_uid};
    }
    if (moved) {
        Forget(PlacedFdOf(c));
        PlacedFdOf(c) = OpenRecorded(volume.get(), c.name, *RecordOf(c));
    }
    if (moved || !copied) {
        return moved;
    }
    // Not staged: what the room holds is a partial copy while the package
    // has its source, else the only one, which goes back.
    if (kept) {
        if (room.Clear(c.name) != 0) {
            HOLKC_LOG(LOG_ERR, "remove %s/%s fail [%m]", room.path(), c.name);
        }
        return false;
    }
    const char *const back[] = {"/bin/mv", "-f", "-T", "--", c.name, from, nullptr};
    if (room.Run(back, {.logAs = nullptr}) != 0) {
        HOLKC_LOG(LOG_ERR, "fail to move %s/%s back to %s/%s, it stays", room.path(), c.name,
                  gszPatchDir, name);
        return false;
    }
    RecordOf(c)->moved = false;
    return false;
}

// Moves one companion when the patch holds it; a failure is only logged, and
// leaves no partial copy under the staged name.
void MoveCompanion(const Staged &c)
{
    struct stat st;
    if (UPDTPatchStatAt(c.source, &st, 0) != 0) {
        return;
    }
    const std::string name = StageWhatTheLinkNames(c);
    const char *from = name.c_str();
    if (UPDTPatchStatAt(from, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return;
    }
    Path to;
    std::snprintf(to, sizeof to, "%s/%s", gszVolumePath, c.name);
    // mv would put the new directory inside one left by an earlier run
    // instead of replacing it.
    RemoveStaged(to, c.isDir);
    if (S_ISDIR(st.st_mode) ? MoveDirectoryOut(c, from, to) : MoveOut(c, from, to)) {
        return;
    }
    HOLKC_LOG(LOG_ERR, "mv %s to %s/%s fail.", c.source, gszVolumePath, c.name);
    // A move across file systems copies first: what it got through is not a
    // staged file (the source stays until the copy is complete).
    if (!S_ISDIR(st.st_mode)) {
        RemoveStaged(to, c.isDir);
    }
}

// Takes what stands at name in the package (the directory pkg) out again:
// it is not what root moved out, but what a share user swapped in at the
// staged name while it was moved back. A directory is moved aside there
// (HOLKCEntryMoveAside, never emptied), anything else unlinked. shown is its
// path for messages.
void TakeOut(int pkg, const char *name, const char *shown)
{
    int rc = unlinkat(pkg, name, 0);
    if (rc != 0 && errno == EISDIR) {
        rc = HOLKCEntryMoveAside(pkg, name, shown);
    }
    if (rc != 0 && errno != ENOENT) {
        HOLKC_LOG(LOG_ERR, "fail to take %s out of the package [%m]", shown);
    }
}

// MoveBack across file systems, where mv copies: the staged object is first
// renamed into a room of root's on the volume (see Room) and checked there,
// where nobody else can put anything at its name, and mv copies it from
// there (reached through an inherited copy of the room's descriptor) into
// the patch directory. What is not the recorded object, and ours when the
// copy fails, goes back to the staged name.
void CopyBack(int volume, const Staged &s, const char *name, const char *path, const char *source)
{
    MovedOut &m = *RecordOf(s);
    Room room(volume, s.name);
    if (room.fd() < 0 || renameat(volume, s.name, room.fd(), s.name) != 0) {
        HOLKC_LOG(LOG_ERR, "fail to move %s back to %s, it stays", path, source);
        return;
    }
    struct stat st;
    const bool ours =
        fstatat(room.fd(), s.name, &st, AT_SYMLINK_NOFOLLOW) == 0 && SameObject(m, st);
    HOLKCFd inherited(ours ? fcntl(room.fd(), F_DUPFD, 3) : -1);
    if (inherited.get() >= 0) {
        const std::string from = UPDTProcFdPath(inherited.get(), s.name);
        const char *const argv[] = {"/bin/mv", "-f", "-T", "--", from.c_str(), name, nullptr};
        if (UPDTPatchRun(argv, {.logAs = nullptr}) == 0) {
            m.moved = false;
            HOLKC_LOG(LOG_ERR, "%s moved back to %s", path, source);
            return;
        }
    }
    if (ours) {
        HOLKC_LOG(LOG_ERR, "fail to move %s back to %s, it stays", path, source);
    } else {
        HOLKC_LOG(LOG_ERR, "%s is not what was moved out of %s, it stays", path, source);
    }
    // A partial copy in the package goes; the object goes back to its name.
    const int pkg = UPDTPatchDirFd();
    struct stat left;
    if (ours && pkg >= 0 && fstatat(pkg, name, &left, AT_SYMLINK_NOFOLLOW) == 0 &&
        UPDTPatchRemoveEntry(name) != 0) {
        HOLKC_LOG(LOG_ERR, "remove %s fail [%m]", source);
    }
    if (renameat(room.fd(), s.name, volume, s.name) != 0) {
        HOLKC_LOG(LOG_ERR, "rename %s/%s to %s fail [%m]", room.path(), s.name, path);
    }
}

// Puts what this run moved out of the patch directory back there. What
// stands at the staged name otherwise (a share user's) stays, and so does
// ours when it cannot be moved back (the only copy): both logged, and the
// record kept, so that nothing removes them later. On one file system it
// goes back with one rename, from the volume's directory into the checked
// patch directory, and is checked there afterwards, where only root can
// write: an object swapped in at the staged name after the look before the
// rename is taken out again. Across file systems mv copies it back.
void MoveBack(const Staged &s, const char *path)
{
    MovedOut &m = *RecordOf(s);
    Forget(PlacedFdOf(s));
    const std::string &moved = gMovedFrom[&s - kStaged];
    const char *name = moved.empty() ? s.source : moved.c_str();
    Path source;
    std::snprintf(source, sizeof source, "%s/%s", gszPatchDir, name);
    HOLKCFd volume(OpenVolume());
    const int pkg = UPDTPatchDirFd();
    struct stat st;
    if (volume.get() < 0 || fstatat(volume.get(), s.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        m.moved = false;
        return;
    }
    if (!SameObject(m, st)) {
        HOLKC_LOG(LOG_ERR, "%s is not what was moved out of %s, it stays", path, source);
        return;
    }
    if (pkg >= 0 && fstatat(pkg, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // The package has it still: what is here is a copy.
        RemoveStaged(path, s.isDir);
        m.moved = false;
        return;
    }
    const bool back = pkg >= 0 && renameat(volume.get(), s.name, pkg, name) == 0;
    if (!back && pkg >= 0 && errno == EXDEV) {
        CopyBack(volume.get(), s, name, path, source);
        return;
    }
    if (!back) {
        HOLKC_LOG(LOG_ERR, "fail to move %s back to %s, it stays", path, source);
        return;
    }
    if (fstatat(pkg, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && SameObject(m, st)) {
        m.moved = false;
        HOLKC_LOG(LOG_ERR, "%s moved back to %s", path, source);
        return;
    }
    HOLKC_LOG(LOG_ERR, "%s is not what was moved out of %s, it is taken out again", path, source);
    TakeOut(pkg, name, source);
}

// Whether the object open at fd holds data of its own to make durable: a
// regular file (or, with dirs, a directory of them). A link moved as the
// package shipped it holds none (and is not open), and a FIFO or device
// cannot be synced.
bool HoldsData(int fd, bool dirs)
{
    struct stat st;
    return fd >= 0 && fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || (dirs && S_ISDIR(st.st_mode)));
}

// What this run staged, the archive's list and the volume's directory, on
// the medium: the appliance restarts as soon as the run reports success.
// archive is the placed archive's record (null when the package has none).
// Each is synced through the descriptor taken right after its move, never
// by its name again. Only data this run placed is synced: a staged name
// that this run did not place (a companion the package lacks) is an earlier
// run's or a share user's, and not this run's to vouch for. A companion that
// cannot be synced is not staged: as after a failed move, it goes back into
// the package and the update goes on without it. -1 (logged) when the
// archive, its list or the volume's directory cannot be synced.
int SyncStaged(const Staged *archive)
{
    if (archive != nullptr) {
        Path path;
        std::snprintf(path, sizeof path, "%s/%s", gszVolumePath, archive->name);
        const int fd = PlacedFdOf(*archive);
        if (HoldsData(fd, false) && UPDTSyncTreeAt(fd, path) != 0) {
            return -1;
        }
    }
    for (const Staged &c : kCompanions) {
        Path path;
        std::snprintf(path, sizeof path, "%s/%s", gszVolumePath, c.name);
        const int fd = PlacedFdOf(c);
        if (RecordOf(c)->moved && HoldsData(fd, true) && UPDTSyncTreeAt(fd, path) != 0) {
            MoveBack(c, path);
        }
    }
    if (archive != nullptr) {
        Path list;
        std::snprintf(list, sizeof list, "%s/%s", gszVolumePath, kList);
        if (gListFd < 0 || UPDTSyncTreeAt(gListFd, list) != 0) {
            return -1;
        }
    }
    return UPDTSyncPath(gszVolumePath);
}

// Writes the archive's list beside it, from the object this run placed at
// target (its descriptor fd): the object is linked under its base name into
// a room of root's (see Room), where nobody else can put anything at the
// name while it is summed, the list is made there and renamed to its name on
// the volume. What a share user renames at target meanwhile never enters
// the list. The list is recorded in gList and kept open in gListFd. false
// when it is not placed (logged; an earlier list stays as it was).
bool StageList(int volume, int fd, const char *target)
{
    const char *base = std::strrchr(target, '/') + 1;
    Room room(volume, kList);
    if (room.fd() < 0) {
        HOLKC_LOG(LOG_ERR, "fail to make a place for %s/%s [%m]", gszVolumePath, kList);
        return false;
    }
    const std::string own = UPDTProcFdPath(fd);
    if (linkat(AT_FDCWD, own.c_str(), room.fd(), base, AT_SYMLINK_FOLLOW) != 0) {
        HOLKC_LOG(LOG_ERR, "link %s fail [%m]", target);
        return false;
    }
    const bool written = UPDTWriteChecksumFileAt(room.fd(), target) != 0;
    unlinkat(room.fd(), base, 0);
    Path list;
    std::snprintf(list, sizeof list, "%s/%s", gszVolumePath, kList);
    HOLKCFd listFd(written ? openat(room.fd(), kList, O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1);
    struct stat st;
    if (listFd.get() < 0 || fstat(listFd.get(), &st) != 0 ||
        renameat(room.fd(), kList, volume, kList) != 0) {
        if (written) {
            HOLKC_LOG(LOG_ERR, "rename %s fail [%m]", list);
        }
        unlinkat(room.fd(), kList, 0);
        return false;
    }
    gList = {true, st.st_dev, st.st_ino, st.st_uid};
    Forget(gListFd);
    gListFd = listFd.Release();
    HOLKC_LOG(LOG_ERR, "checksum of %s is written", target);
    return true;
}

// Removes the list this run placed, when it still stands at its name: a
// failed staging leaves no list naming what it did not place.
void RemoveOwnList()
{
    Forget(gListFd);
    HOLKCFd volume(OpenVolume());
    struct stat st;
    if (gList.moved && fstatat(volume.get(), kList, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameObject(gList, st) && unlinkat(volume.get(), kList, 0) != 0) {
        HOLKC_LOG(LOG_ERR, "unlink %s/%s fail [%m]", gszVolumePath, kList);
    }
    gList = {};
}

// Places the list of the archive placed at target as s: only when what was
// placed there is open (checked at its move to be the recorded object) and
// still stands at the name. false when it is not placed (logged).
bool PlaceList(const Staged &s, const char *target)
{
    HOLKCFd volume(OpenVolume());
    const int fd = PlacedFdOf(s);
    struct stat st;
    struct stat now;
    const bool ours = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                      fstatat(volume.get(), s.name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                      now.st_dev == st.st_dev && now.st_ino == st.st_ino;
    if (!ours) {
        HOLKC_LOG(LOG_ERR, "%s is not what this run placed there", target);
        return false;
    }
    if (!StageList(volume.get(), fd, target)) {
        return false;
    }
    // Still there once the list is: else the list describes a file that is
    // gone from its name.
    if (fstatat(volume.get(), s.name, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev ||
        now.st_ino != st.st_ino) {
        HOLKC_LOG(LOG_ERR, "%s is not what this run placed there", target);
        RemoveOwnList();
        return false;
    }
    return true;
}

} // namespace

int UPDTExtractProgress(int64_t bytes, int64_t extractsize)
{
    if (extractsize <= 0 || bytes <= 0) {
        return 0;
    }
    int64_t q = bytes / 1024 * 100 / extractsize;
    // Anything from 143 on is written as 100 anyway; the bound keeps the
    // value within an int.
    q = std::min<int64_t>(q, 1000);
    return static_cast<int>(static_cast<int>(q) * 0.7);
}

int UPDTCheckDecompressSpace(const UPDTPatchInfo *patch)
{
    int64_t need = patch->extractsize;
    for (int64_t more :
         {patch->packageextractsize, patch->indexdbextractsize, patch->vornhdpackimgextractsize}) {
        need = SaturatingAdd(need, more);
    }
    if (need < 1) {
        HOLKC_LOG(LOG_ERR, "Bad parameters %lld", static_cast<long long>(need));
        return 0;
    }
    struct statfs sf;
    if (statfs(gszVolumePath, &sf) != 0) {
        HOLKC_LOG(LOG_ERR, "Failed to statfs %s [%m]", gszVolumePath);
        return 0;
    }
    // 64-bit before the product: block size times blocks overflows 32 bits
    // on the appliance.
    const uint64_t freeKB = (static_cast<uint64_t>(sf.f_bsize) * sf.f_bavail) >> 10;
    const int64_t required = SaturatingAdd(need, kExtractMarginKB);
    if (required <= static_cast<int64_t>(freeKB)) {
        return 1;
    }
    HOLKC_LOG(LOG_ERR, "Require %llu KB > free space %llu KB",
              static_cast<unsigned long long>(required), static_cast<unsigned long long>(freeKB));
    return 0;
}

int UPDTStagePatchFiles(const UPDTPatchInfo *patch, int decompressAlways)
{
    if (patch == nullptr) {
        return -1;
    }
    std::fill(std::begin(gMovedOut), std::end(gMovedOut), MovedOut{});
    for (int &fd : gPlacedFd) {
        Forget(fd);
    }
    Forget(gListFd);
    gList = {};
    Path source;
    std::snprintf(source, sizeof source, "%s/%s", gszPatchDir, kArchive);
    struct stat st;
    const bool archive = UPDTPatchStatAt(kArchive, &st, 0) == 0;
    Path target;
    const Staged *placed = nullptr;
    if (archive) {
        if (PlaceArchive(patch, decompressAlways, source, target, &placed) != 0) {
            return -1;
        }
        if (!PlaceList(*placed, target)) {
            HOLKC_LOG(LOG_ERR, "Failed to write checksum of %s under %s", target, gszVolumePath);
            return -1;
        }
    }
    UPDTSetProgress('C', kStagedProgress);
    for (const Staged &c : kCompanions) {
        MoveCompanion(c);
    }
    if (SyncStaged(placed) != 0) {
        RemoveOwnList();
        return -1;
    }
    return 0;
}

void UPDTRemoveStagedFiles()
{
    for (size_t i = 0; i < std::size(kStaged); ++i) {
        const Staged &s = kStaged[i];
        Path path;
        std::snprintf(path, sizeof path, "%s/%s", gszVolumePath, s.name);
        if (gMovedOut[i].moved) {
            MoveBack(s, path);
            continue;
        }
        Forget(gPlacedFd[i]);
        RemoveStaged(path, s.isDir);
    }
}
