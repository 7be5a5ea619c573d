#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include "holkc/proc.h"

pid_t HOLKCProcForkCloseIo()
{
    pid_t pid = fork();
    if (pid < 0) {
        syslog(LOG_ERR, "%s:%d fork error, errno=%m", __FILE_NAME__, __LINE__);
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
        if (fd > 2) {
            close(fd);
        }
    }
    return 0;
}
