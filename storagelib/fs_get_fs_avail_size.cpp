/*
 * Reports the bytes free to unprivileged users on path's file system, as available blocks times
 * block size, or 0 on failure.
 */
#include <cstdint>
#include <sys/statfs.h>
#include <syslog.h>

#include "vorn/fs.h"

uint64_t VORNFSGetFSAvailSize(const char *path)
{
    if (path == nullptr) {
        syslog(LOG_ERR, "%s(%d)bad parameter", __FILE_NAME__, __LINE__);
        return 0;
    }
    struct statfs st;
    if (statfs(path, &st) != 0) {
        return 0;
    }
    return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize);
}
