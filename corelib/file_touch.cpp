#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "holkc/err.h"
#include "holkc/file.h"
#include "holkc/log.h"

int HOLKCFileTouch(const char *path)
{
    if (path == nullptr) {
        HOLKC_LOG(LOG_ERR, "Bad parameters");
        HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
        return -1;
    }
    if (HOLKCFileIsRegular(path))
        return 0;

    // Root makes fixed names in world-writable /tmp: refuse a planted link,
    // do not block on a planted FIFO, keep what an existing file holds.
    const int fd =
        open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        HOLKC_LOG(LOG_ERR, "file exist: %s, errno=%m", path);
        return -1;
    }
    struct stat st;
    int err = 0;
    if (fstat(fd, &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = EEXIST; // something other than a file already stands there
    close(fd);
    if (err != 0) {
        errno = err;
        HOLKC_LOG(LOG_ERR, "file exist: %s, errno=%m", path);
        return -1;
    }
    return 0;
}
