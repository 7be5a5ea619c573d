// Rooms of the staging at the volume's top.

#include "updater_staging_room.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "holkc/safefile.h"
#include "updater_fd.h"
#include "updater_state.h"
#include "holkc/log.h"

UPDTRoom::UPDTRoom(int volume, const char *name) : volume_(volume)
{
    std::snprintf(path_, sizeof path_, "%s/%s.XXXXXX", gszVolumePath, name);
    if (volume < 0 || mkdtemp(path_) == nullptr) {
        // On failure path_ is emptied and fd_ stays -1, so the destructor leaves the volume alone.
        path_[0] = '\0';
        return;
    }
    name_ = std::strrchr(path_, '/') + 1;
    fd_ = openat(volume, name_, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    // Still the one just made: the name is open to share users meanwhile.
    if (fd_ >= 0 && HOLKCDirIsJustMade(volume, fd_, 0700) == 1 && fstat(fd_, &st) == 0) {
        // The device and inode are kept so that the destructor removes this very directory, not
        // whatever a share user later renames to its name.
        dev_ = st.st_dev;
        ino_ = st.st_ino;
        return;
    }
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    // Reached only when the made directory cannot be opened or checked as just made.
    errno = EEXIST;
}

UPDTRoom::~UPDTRoom()
{
    if (fd_ < 0) {
        return;
    }
    struct stat st;
    // AT_REMOVEDIR fails on a non-empty directory, so a room still holding something stays on the
    // volume.
    if (fstatat(volume_, name_, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev_ &&
        st.st_ino == ino_) {
        unlinkat(volume_, name_, AT_REMOVEDIR);
    }
    close(fd_);
}

int UPDTRoom::Run(const char *const argv[], const UPDTRunOptions &options) const
{
    return InRoom([&] { return UPDTRun(argv, options); });
}

int UPDTRoom::Clear(const char *name) const
{
    return InRoom([&] { return HOLKCFileRemoveEntry(name); });
}

int UPDTRoom::InRoom(const std::function<int()> &fn) const
{
    bool back = true;
    const int rc = UPDTInDir(fd_, fn, &back);
    if (!back) {
        // errno is saved around the log line so that the caller still sees the errno fn left.
        const int e = errno;
        HOLKC_LOG(LOG_ERR, "fail to return to the working directory [%m]");
        errno = e;
    }
    return rc;
}
