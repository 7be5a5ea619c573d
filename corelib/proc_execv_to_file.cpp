#include <cstdarg>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "holkc/err.h"
#include "holkc/proc.h"
#include "proc_internal.h"

namespace {

// Opened in the parent, so that a bad target fails before any fork; close-on-
// exec keeps it out of programs started later, the child gets it as its
// standard output through dup2. Only a regular file is written: a FIFO
// planted at the name is not waited on, and a file with other links (which
// names some other file too) is not cut. An empty file is not truncated:
// on ext4 a truncation to zero marks the file for a flush of all its data at
// its last close (the guard for programs that rewrite a file in place), which
// would hold the caller up for the whole of a large output's write-out there
// and then, ahead of the caller's own fsync.
int OpenOutput(const char *outPath, bool append)
{
    const int fd = open(outPath,
                        O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                            (append ? O_APPEND : 0),
                        0666);
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (!append && st.st_nlink != 1) ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 ||
        (!append && st.st_size != 0 && ftruncate(fd, 0) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

int RunToFile(const char *outPath, bool append, const char *path, const char *const argv[],
              va_list *args)
{
    if (outPath == nullptr || path == nullptr) {
        HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
        return -1;
    }
    int fd = OpenOutput(outPath, append);
    if (fd < 0) {
        HOLKC_ERR_SET(HOLKC_ERR_OPEN);
        return -1;
    }
    int rc = holkc_proc::ExecAndWait(path, 0, argv, args, fd);
    close(fd);
    return rc;
}

} // namespace

int HOLKCProcExecvToFile(const char *outPath, bool append, const char *const argv[])
{
    if (argv == nullptr) {
        HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
        return -1;
    }
    return RunToFile(outPath, append, argv[0], argv, nullptr);
}

int HOLKCProcExeclToFile(const char *outPath, bool append, const char *path, ...)
{
    va_list args;
    va_start(args, path);
    int rc = RunToFile(outPath, append, path, nullptr, &args);
    va_end(args);
    return rc;
}
