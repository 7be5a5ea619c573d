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
// the link finds it again. A link to anything else is moved as it is.
void StageWhatTheLinkNames(const Staged &s, Path &from)
{
    std::string &name = gMovedFrom[&s - kStaged];
    name = s.source;
    struct stat st;
    UPDTPackageImage own;
    if (lstat(from, &st) != 0 || !S_ISLNK(st.st_mode) ||
        UPDTFindPackageImage(s.source, &own) != UPDTImageLookup::kFound) {
        return;
    }
    name = own.name;
    std::snprintf(from, sizeof from, "%s/%s", gszPatchDir, own.name.c_str());
}

bool SameObject(const MovedOut &m, const struct stat &st)
{
    return st.st_dev == m.dev && st.st_ino == m.ino && st.st_uid == m.uid;
}

bool Exists(const char *path)
{
    struct stat st;
    return lstat(path, &st) == 0;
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

// "/bin/mv -f -T -- from to"; true when it exited with 0. What stands at to is
// taken away first, whatever a share user planted there, and -T keeps mv from
// moving into a directory (or a link to one) that appeared at to meanwhile. A
// failure of the staging's own moves is logged as the update driver logs a
// failed command ("/bin/mv -f from to"); a caller with words of its own
// passes caller null.
bool Move(const char *from, const char *to, const char *caller = "UPDTExecute")
{
    RemoveStaged(to, false);
    const char *const argv[] = {"/bin/mv", "-f", "-T", "--", from, to, nullptr};
    char display[2 * sizeof(Path) + 16];
    std::snprintf(display, sizeof display, "/bin/mv -f %s %s", from, to);
    return UPDTRun(argv, {.display = display, .logAs = caller}) == 0;
}

// Moves from (in the patch directory) to the staged name to of s, and
// records what root moved out when it is gone from the package: on one file
// system mv renames, and the object at to must be the very one that left
// the package; across file systems it is mv's copy, as found right after.
bool MoveOut(const Staged &s, const char *from, const char *to)
{
    struct stat before;
    const bool had = lstat(from, &before) == 0;
    const bool moved = Move(from, to);
    // Also a failed move across file systems may have removed the source.
    if (moved || access(from, F_OK) != 0) {
        struct stat after;
        const bool there = lstat(to, &after) == 0;
        const struct stat &st = had && (!there || after.st_dev == before.st_dev) ? before : after;
        if (had || there) {
            *RecordOf(s) = {true, st.st_dev, st.st_ino, st.st_uid};
        }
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

private:
    HOLKCFd fd_;
};

} // namespace

// Extracts source into target with xz in a child, writing the progress once a
// second meanwhile. 0 when xz exited with 0; -1 when it failed, was killed by
// a signal, or the child cannot be waited for.
int UPDTDecompressPatchImage(const char *source, const char *target, int64_t extractsize)
{
    HOLKC_LOG(LOG_ERR, "Decompress hda1.tgz to VornUpgrade.tar");
    // The command as a shell would read it, for the log only.
    char cmd[2 * sizeof(Path) + 32];
    std::snprintf(cmd, sizeof cmd, "/usr/bin/xz -cd %s > %s", source, target);

    WriteOut writeOut(target);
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
        const char *const argv[] = {"/usr/bin/xz", "-cd", "--", source, nullptr};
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

namespace {

// Places the archive; its target path goes to target. -1 on failure (logged).
int PlaceArchive(const UPDTPatchInfo *patch, int decompressAlways, const char *source, Path &target)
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
        return UPDTDecompressPatchImage(source, target, patch->extractsize);
    }
    std::snprintf(target, sizeof target, "%s/%s", gszVolumePath, kMoved);
    HOLKC_LOG(LOG_ERR, "Move hda1.tgz to %s", kMoved);
    Path from;
    std::snprintf(from, sizeof from, "%s", source);
    StageWhatTheLinkNames(kStagedArchive, from);
    if (!MoveOut(kStagedArchive, from, target)) {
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
bool MoveDirectoryOut(const Staged &c, const char *from, const char *to)
{
    HOLKCFd volume(open(gszVolumePath, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Room room(volume.get(), c.name);
    if (room.fd() < 0) {
        HOLKC_LOG(LOG_ERR, "fail to make a place for %s [%m]", to);
        return false;
    }
    struct stat before;
    const bool had = lstat(from, &before) == 0;
    char display[2 * sizeof(Path) + 16];
    std::snprintf(display, sizeof display, "/bin/mv -f %s %s", from, to);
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
    if (copied && access(from, F_OK) != 0) {
        const struct stat &st = had && there.st_dev == before.st_dev ? before : there;
        *RecordOf(c) = {true, st.st_dev, st.st_ino, st.st_uid};
    }
    if (moved || !copied) {
        return moved;
    }
    // Not staged: what the room holds is a partial copy while the package
    // has its source, else the only one, which goes back.
    if (access(from, F_OK) == 0) {
        if (room.Clear(c.name) != 0) {
            HOLKC_LOG(LOG_ERR, "remove %s/%s fail [%m]", room.path(), c.name);
        }
        return false;
    }
    const char *const back[] = {"/bin/mv", "-f", "-T", "--", c.name, from, nullptr};
    if (room.Run(back, {.logAs = nullptr}) != 0) {
        HOLKC_LOG(LOG_ERR, "fail to move %s/%s back to %s, it stays", room.path(), c.name, from);
        return false;
    }
    RecordOf(c)->moved = false;
    return false;
}

// Moves one companion when the patch holds it; a failure is only logged, and
// leaves no partial copy under the staged name.
void MoveCompanion(const Staged &c)
{
    Path from;
    std::snprintf(from, sizeof from, "%s/%s", gszPatchDir, c.source);
    struct stat st;
    if (access(from, F_OK) != 0) {
        return;
    }
    StageWhatTheLinkNames(c, from);
    if (lstat(from, &st) != 0) {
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

// Puts what this run moved out of the patch directory back there. What
// stands at the staged name otherwise (a share user's) stays, and so does
// ours when it cannot be moved back (the only copy): both logged, and the
// record kept, so that nothing removes them later.
void MoveBack(const Staged &s, const char *path)
{
    MovedOut &m = *RecordOf(s);
    const std::string &name = gMovedFrom[&s - kStaged];
    Path source;
    std::snprintf(source, sizeof source, "%s/%s", gszPatchDir,
                  name.empty() ? s.source : name.c_str());
    struct stat st;
    if (lstat(path, &st) != 0) {
        m.moved = false;
        return;
    }
    if (!SameObject(m, st)) {
        HOLKC_LOG(LOG_ERR, "%s is not what was moved out of %s, it stays", path, source);
        return;
    }
    if (Exists(source)) { // the package has it still: what is here is a copy
        RemoveStaged(path, s.isDir);
        m.moved = false;
        return;
    }
    if (!Move(path, source, nullptr)) {
        HOLKC_LOG(LOG_ERR, "fail to move %s back to %s, it stays", path, source);
        return;
    }
    m.moved = false;
    HOLKC_LOG(LOG_ERR, "%s moved back to %s", path, source);
}

// Whether what stands at path holds data of its own to make durable: a
// regular file (or, with dirs, a directory of them). A link moved as the
// package shipped it holds none, and a FIFO or device cannot be synced.
bool HoldsData(const char *path, bool dirs, struct stat *st)
{
    return lstat(path, st) == 0 && (S_ISREG(st->st_mode) || (dirs && S_ISDIR(st->st_mode)));
}

// What this run staged, the archive's list and the volume's directory, on
// the medium: the appliance restarts as soon as the run reports success.
// archive is the placed archive (null when the package has none). Only data
// this run placed is synced: a staged name that this run did not place (a
// companion the package lacks) is an earlier run's or a share user's, and
// not this run's to vouch for. A companion that cannot be synced is not
// staged: as after a failed move, it goes back into the package and the
// update goes on without it. -1 (logged) when the archive, its list or the
// volume's directory cannot be synced.
int SyncStaged(const char *archive)
{
    struct stat st;
    if (archive != nullptr && HoldsData(archive, false, &st) && UPDTSyncTree(archive) != 0) {
        return -1;
    }
    for (const Staged &c : kCompanions) {
        Path path;
        std::snprintf(path, sizeof path, "%s/%s", gszVolumePath, c.name);
        const MovedOut &m = *RecordOf(c);
        if (m.moved && HoldsData(path, true, &st) && SameObject(m, st) && UPDTSyncTree(path) != 0) {
            MoveBack(c, path);
        }
    }
    if (archive != nullptr) {
        Path list;
        std::snprintf(list, sizeof list, "%s/%s", gszVolumePath, kList);
        if (UPDTSyncPath(list) != 0) {
            return -1;
        }
    }
    return UPDTSyncPath(gszVolumePath);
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
    Path source;
    std::snprintf(source, sizeof source, "%s/%s", gszPatchDir, kArchive);
    const bool archive = access(source, F_OK) == 0;
    Path target;
    if (archive) {
        if (PlaceArchive(patch, decompressAlways, source, target) != 0) {
            return -1;
        }
        if (!UPDTWriteChecksumFile(target)) {
            HOLKC_LOG(LOG_ERR, "Failed to write checksum of %s under %s", target, gszVolumePath);
            return -1;
        }
    }
    UPDTSetProgress('C', kStagedProgress);
    for (const Staged &c : kCompanions) {
        MoveCompanion(c);
    }
    return SyncStaged(archive ? target : nullptr);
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
        RemoveStaged(path, s.isDir);
    }
}
