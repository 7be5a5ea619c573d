/*
 * Forks a child whose three standard descriptors point at /dev/null; the parent gets the child's
 * id, the child 0.
 */
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include "holkc/proc.h"
#include "holkc/log.h"

pid_t HOLKCProcForkCloseIo()
{
    pid_t pid = fork();
    if (pid < 0) {
        HOLKC_LOG(LOG_ERR, "fork error, errno=%m");
        return -1;
    }
    if (pid > 0) {
        return pid;
    }
    int fd = open("/dev/null", O_RDWR);
    if (fd >= 0) {
        dup2(fd, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        // At 0 to 2 it is itself a standard descriptor, so it stays open.
        if (fd > 2) {
            close(fd);
        }
    }
    return 0;
}
