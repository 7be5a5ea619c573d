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
#include <cstdio>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "holkc/err.h"
#include "holkc/proc.h"
#include "holkc/safefile.h"
#include "updater_progress.h"
#include "updater_state.h"

namespace {

constexpr char kArchive[] = "hda1.tgz";
constexpr char kExtracted[] = "VornUpgrade.tar";
constexpr char kMoved[] = "VornUpgrade.tar.gz";
constexpr char kPackages[] = "VornUpgradePackages";
constexpr int64_t kExtractMarginKB = 10240;
constexpr int kStagedProgress = 70;

using Path = char[4096];

// One companion of the archive: its name in the patch directory, its staged
// name on the volume, and whether it is a directory (removed with rm -rf).
struct Companion {
    const char *source;
    const char *target;
    bool isDir;
};
constexpr Companion kCompanions[] = {
    {"packages", kPackages, true},
    {"indexdb.txz", "VornUpgradeIndexdb.txz", false},
    {"vornhdpack_img.txz", "VornUpgradeVornhdpackImg.txz", false},
};

// Removal order and manner of the staged names.
struct Staged {
    const char *name;
    bool isDir;
};
constexpr Staged kStaged[] = {
    {kExtracted, false},
    {kMoved, false},
    {kPackages, true},
    {"VornUpgradeIndexdb.txz", false},
    {"VornUpgradeVornhdpackImg.txz", false},
};

bool Exists(const char *path)
{
    struct stat st;
    return lstat(path, &st) == 0;
}

// Removes one staged name when it is there, whatever it is (a link is
// removed, never followed); failures are logged.
void RemoveStaged(const char *path, bool isDir)
{
    if (!Exists(path)) {
        return;
    }
    if (HOLKCFileRemoveEntry(path) != 0) {
        syslog(LOG_ERR, isDir ? "%s:%d remove %s fail [%m]" : "%s:%d unlink %s fail [%m]",
               __FILE_NAME__, __LINE__, path);
    }
}

// "/bin/mv -f -T -- from to"; true when it exited with 0. What stands at to is
// removed first, whatever a share user planted there, and -T keeps mv from
// moving into a directory (or a link to one) that appeared at to meanwhile.
bool Move(const char *from, const char *to)
{
    RemoveStaged(to, false);
    const char *const argv[] = {"/bin/mv", "-f", "-T", "--", from, to, nullptr};
    return HOLKCProcExecv(argv[0], 0, argv) == 0;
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

// Extracts source into target with xz in a child, writing the progress once a
// second meanwhile. 0 when xz exited with 0; -1 when it failed, was killed by
// a signal, or the child cannot be waited for.
int UPDTDecompressPatchImage(const char *source, const char *target, int64_t extractsize)
{
    syslog(LOG_ERR, "%s:%d Decompress hda1.tgz to VornUpgrade.tar", __FILE_NAME__, __LINE__);
    // The command as a shell would read it, for the log only.
    char cmd[2 * sizeof(Path) + 32];
    std::snprintf(cmd, sizeof cmd, "/usr/bin/xz -cd %s > %s", source, target);

    pid_t pid = HOLKCProcForkCloseIo();
    if (pid < 0) {
        const char *file = HOLKCErrFileGet();
        syslog(LOG_ERR, "%s:%d HOLKCProcFork fail[0x%04X %s:%d]", __FILE_NAME__, __LINE__,
               HOLKCErrCodeGet(), file ? file : "", HOLKCErrLineGet());
        return -1;
    }
    if (pid == 0) {
        // The target is created without following a link and truncated: a
        // partial file of an earlier run never survives into this one.
        const char *const argv[] = {"/usr/bin/xz", "-cd", "--", source, nullptr};
        if (HOLKCProcExecvToFile(target, false, argv) != 0) {
            syslog(LOG_ERR, "%s:%d UPDTExecute(%s) fail.", __FILE_NAME__, __LINE__, cmd);
            _exit(1);
        }
        _exit(0);
    }

    off_t size = 0;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (WIFEXITED(status)) {
                return WEXITSTATUS(status) == 0 ? 0 : -1;
            }
            // Killed by a signal: the archive is incomplete whatever it holds.
            syslog(LOG_ERR, "%s:%d UPDTExecute(%s) fail.", __FILE_NAME__, __LINE__, cmd);
            return -1;
        }
        if (done < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Without its status the extraction cannot count as done.
            syslog(LOG_ERR, "%s:%d waitpid(%d) fail [%m]", __FILE_NAME__, __LINE__,
                   static_cast<int>(pid));
            return -1;
        }
        struct stat st;
        if (stat(target, &st) == 0) {
            size = st.st_size;
        } else if (errno != ENOENT) {
            syslog(LOG_ERR, "%s:%d failed to stat %s, err=%m", __FILE_NAME__, __LINE__, target);
        }
        UPDTSetProgress('C', UPDTExtractProgress(size, extractsize));
        sleep(1);
    }
}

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
    syslog(LOG_ERR, "%s:%d Move hda1.tgz to %s", __FILE_NAME__, __LINE__, kMoved);
    if (!Move(source, target)) {
        syslog(LOG_ERR, "%s:%d UPDTExecute(/bin/mv -f %s/%s %s/%s) fail.", __FILE_NAME__,
               __LINE__, gszPatchDir, kArchive, gszVolumePath, kMoved);
        return -1;
    }
    return 0;
}

// Moves one companion when the patch holds it; a failure is only logged, and
// leaves no partial copy under the staged name.
void MoveCompanion(const Companion &c)
{
    Path from;
    std::snprintf(from, sizeof from, "%s/%s", gszPatchDir, c.source);
    if (access(from, F_OK) != 0) {
        return;
    }
    Path to;
    std::snprintf(to, sizeof to, "%s/%s", gszVolumePath, c.target);
    // mv would put the new directory inside one left by an earlier run
    // instead of replacing it.
    RemoveStaged(to, c.isDir);
    if (!Move(from, to)) {
        syslog(LOG_ERR, "%s:%d mv %s to %s/%s fail.", __FILE_NAME__, __LINE__, c.source,
               gszVolumePath, c.target);
        // A move across file systems copies first: what it got through is
        // not a staged file.
        RemoveStaged(to, c.isDir);
    }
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
    for (int64_t more : {patch->packageextractsize, patch->indexdbextractsize,
                         patch->vornhdpackimgextractsize}) {
        need = SaturatingAdd(need, more);
    }
    if (need < 1) {
        syslog(LOG_ERR, "%s:%d Bad parameters %lld", __FILE_NAME__, __LINE__,
               static_cast<long long>(need));
        return 0;
    }
    struct statfs sf;
    if (statfs(gszVolumePath, &sf) != 0) {
        syslog(LOG_ERR, "%s:%d Failed to statfs %s [%m]", __FILE_NAME__, __LINE__, gszVolumePath);
        return 0;
    }
    // 64-bit before the product: block size times blocks overflows 32 bits
    // on the appliance.
    const uint64_t freeKB = (static_cast<uint64_t>(sf.f_bsize) * sf.f_bavail) >> 10;
    const int64_t required = SaturatingAdd(need, kExtractMarginKB);
    if (required <= static_cast<int64_t>(freeKB)) {
        return 1;
    }
    syslog(LOG_ERR, "%s:%d Require %llu KB > free space %llu KB", __FILE_NAME__, __LINE__,
           static_cast<unsigned long long>(required), static_cast<unsigned long long>(freeKB));
    return 0;
}

int UPDTStagePatchFiles(const UPDTPatchInfo *patch, int decompressAlways)
{
    if (patch == nullptr) {
        return -1;
    }
    Path source;
    std::snprintf(source, sizeof source, "%s/%s", gszPatchDir, kArchive);
    if (access(source, F_OK) == 0) {
        Path target;
        if (PlaceArchive(patch, decompressAlways, source, target) != 0) {
            return -1;
        }
        if (!UPDTWriteChecksumFile(target)) {
            syslog(LOG_ERR, "%s:%d Failed to write checksum of %s under %s", __FILE_NAME__,
                   __LINE__, target, gszVolumePath);
            return -1;
        }
    }
    UPDTSetProgress('C', kStagedProgress);
    for (const Companion &c : kCompanions) {
        MoveCompanion(c);
    }
    return 0;
}

void UPDTRemoveStagedFiles()
{
    for (const Staged &s : kStaged) {
        Path path;
        std::snprintf(path, sizeof path, "%s/%s", gszVolumePath, s.name);
        RemoveStaged(path, s.isDir);
    }
}
