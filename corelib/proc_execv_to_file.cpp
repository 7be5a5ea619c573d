#include <cstdarg>
#include <fcntl.h>
#include <unistd.h>

#include "holkc/err.h"
#include "holkc/proc.h"
#include "proc_internal.h"

namespace {

// Opened in the parent, so that a bad target fails before any fork; close-on-
// exec keeps it out of programs started later, the child gets it as its
// standard output through dup2.
int OpenOutput(const char *outPath, bool append)
{
    int mode = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    return open(outPath, mode, 0666);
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
