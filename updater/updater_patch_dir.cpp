#include "updater_patch_dir.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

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

int UPDTPatchDirEnter()
{
    const int dir = UPDTPatchDirFd();
    return dir < 0 ? -1 : fchdir(dir);
}

void UPDTPatchDirRelease()
{
    if (sDir >= 0) {
        close(sDir);
    }
    sDir = -1;
    sHeld = false;
    sOpenedFor.clear();
}
