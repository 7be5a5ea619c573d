// The extraction of the system archive onto the volume.

#include "updater_staging_extract.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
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
#include "updater_patch_dir.h"
#include "updater_post_action.h"
#include "updater_progress.h"
#include "updater_state.h"
#include "updater_sync.h"
#include "updater_util.h"
#include "holkc/log.h"

namespace {

constexpr int64_t kExtractMarginKB = 10240;
using Path = char[4096];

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
} // namespace

int UPDTStageDecompress(const char *source, const char *target, int64_t extractsize,
                        UPDTStagedIdentity *made, bool inPatch)
{
    HOLKC_LOG(LOG_ERR, "Decompress hda1.tgz to VornUpgrade.tar");
    // The command as a shell would read it, for the log only.
    char cmd[2 * sizeof(Path) + 32];
    std::snprintf(cmd, sizeof cmd, "/usr/bin/xz -cd %s > %s", source, target);

    WriteOut writeOut(target);
    if (made != nullptr) {
        struct stat st;
        *made = writeOut.Made(&st) ? UPDTStagedIdentity::Of(st) : UPDTStagedIdentity{};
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

int UPDTDecompressPatchImage(const char *source, const char *target, int64_t extractsize)
{
    return UPDTStageDecompress(source, target, extractsize, nullptr, false);
}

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
