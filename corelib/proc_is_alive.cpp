#include <cerrno>
#include <csignal>

#include "holkc/proc.h"

int HOLKCProcIsAlive(pid_t pid)
{
    // kill() with 0 or a negative id addresses a process group or every
    // process, which says nothing about one process.
    if (pid <= 0) {
        return 0;
    }
    if (kill(pid, 0) == 0) {
        return 1;
    }
    return errno == EPERM ? 1 : 0;
}
