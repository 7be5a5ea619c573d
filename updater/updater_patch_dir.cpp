#include "updater_patch_dir.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "holkc/owners.h"
#include "holkc/proc.h"
#include "holkc/safefile.h"
#include "updater_fd.h"
#include "updater_state.h"

namespace {

int sDir = -1;
// The path sDir was opened for when this module opened it itself; empty
// when the road handed it over.
std::string sOpenedFor;
bool sHeld = false;

} // namespace

void UPDTPatchDirHold(int dirFd)
{
    UPDTPatchDirRelease();
    sDir = dirFd;
    sHeld = dirFd >= 0;
    // Wherever it is renamed to meanwhile, the package is never taken for a
    // directory the updater keeps.
    if (sHeld) {
        HOLKCTrustHoldDir(sDir);
    }
}

int UPDTPatchDirFd()
{
    if (sHeld) {
        return sDir;
    }
    if (sDir >= 0 && sOpenedFor == gszPatchDir) {
        return sDir;
    }
    UPDTPatchDirRelease();
    if (gszPatchDir[0] == '\0') {
        errno = ENOENT;
        return -1;
    }
    sDir = open(gszPatchDir, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (sDir >= 0) {
        sOpenedFor = gszPatchDir;
        HOLKCTrustHoldDir(sDir);
    }
    return sDir;
}

int UPDTPatchOpenAt(const char *name, int flags, mode_t mode)
{
    if (name == nullptr || *name == '\0' || name[0] == '/') {
        errno = EINVAL;
        return -1;
    }
    const int dir = UPDTPatchDirFd();
    return dir < 0 ? -1 : openat(dir, name, flags | O_CLOEXEC, mode);
}

int UPDTPatchStatAt(const char *name, struct stat *st, int flags)
{
    if (name == nullptr || *name == '\0' || name[0] == '/') {
        errno = EINVAL;
        return -1;
    }
    const int dir = UPDTPatchDirFd();
    return dir < 0 ? -1 : fstatat(dir, name, st, flags);
}

int UPDTPatchOpenRegular(const char *name, int flags, struct stat *st)
{
    if (name == nullptr || *name == '\0' || name[0] == '/') {
        errno = EINVAL;
        return -1;
    }
    const int dir = UPDTPatchDirFd();
    return dir < 0 ? -1 : HOLKCFileOpenRegularAt(dir, name, flags & (O_ACCMODE | O_NOFOLLOW), st);
}

std::string UPDTProcFdPath(int fd, const char *name)
{
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (name != nullptr) {
        path += '/';
        path += name;
    }
    return path;
}

int UPDTPatchDirEnter()
{
    const int dir = UPDTPatchDirFd();
    return dir < 0 ? -1 : fchdir(dir);
}

namespace {

// fn()'s result, called with the patch directory as the working directory;
// -1 when it cannot be entered. The caller goes back to where it was.
int InPatchDir(const std::function<int()> &fn)
{
    const int dir = UPDTPatchDirFd();
    return dir < 0 ? -1 : UPDTInDir(dir, fn);
}

} // namespace

int UPDTPatchRun(const char *const argv[], UPDTRunOptions options)
{
    options.flags &= ~HOLKC_FORK_CHDIR_ROOT;
    return InPatchDir([&] { return UPDTRun(argv, options); });
}

int UPDTPatchRemoveEntry(const char *name)
{
    if (name == nullptr || *name == '\0' || name[0] == '/') {
        errno = EINVAL;
        return -1;
    }
    return InPatchDir([&] { return HOLKCFileRemoveEntry(name); });
}

int UPDTPatchRunProgram(const char *name, const char *const argv[], int flags)
{
    const int dir = UPDTPatchDirFd();
    if (dir < 0 || name == nullptr || *name == '\0' || name[0] == '/') {
        if (dir >= 0) {
            errno = EINVAL;
        }
        return -1;
    }
    // A copy without close-on-exec: the kernel resolves the path in the
    // child, and the shell that runs a script opens it once more by the
    // same path.
    HOLKCFd inherited(fcntl(dir, F_DUPFD, 3));
    if (inherited.get() < 0) {
        return -1;
    }
    const std::string path = UPDTProcFdPath(inherited.get(), name);
    return HOLKCProcExecv(path.c_str(), flags, argv);
}

void UPDTPatchDirRelease()
{
    if (sDir >= 0) {
        HOLKCTrustReleaseDir(sDir);
        close(sDir);
    }
    sDir = -1;
    sHeld = false;
    sOpenedFor.clear();
}
