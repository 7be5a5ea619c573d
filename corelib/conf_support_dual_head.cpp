#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "holkc/conf.h"
#include "holkc/file.h"
#include "holkc/keyvalue.h"
#include "holkc/safefile.h"
#include "holkc/log.h"

// -1 until the first call of the process has found the answer.
static int gDualHead = -1;

// The markers lie in world-writable /tmp: only one that root made counts
// (a regular file of root's with one link), never a name that any local user
// could have put there, a hard link to some file of root's included.
static bool MarkerStands(const char *path)
{
    struct stat st;
    return lstat(path, &st) == 0 && HOLKCFileStatIsOwn(&st) == 1;
}

// Leaves root's own empty marker at path, replacing whatever else stands there.
static int MakeMarker(const char *path)
{
    const int fd = HOLKCFileOpenOwn(path, O_WRONLY, 0666, 0);
    return fd >= 0 && close(fd) == 0 ? 0 : -1;
}

int HOLKCConfSupportDualHead()
{
    if (gDualHead != -1)
        return gDualHead;

    int answer;
    if (MarkerStands(HOLKC_CONF_DUALHEAD_MARKER)) {
        answer = 1;
    } else if (MarkerStands(HOLKC_CONF_NOT_DUALHEAD_MARKER)) {
        answer = 0;
    } else {
        answer = HOLKCFileCheckKeyValue(HOLKC_CONF_SYSINFO_PATH, "support_dual_head", "yes", 0) == 1
                     ? 1
                     : 0;
        // Later runs answer from the marker without reading the file.
        const char *marker = answer ? HOLKC_CONF_DUALHEAD_MARKER : HOLKC_CONF_NOT_DUALHEAD_MARKER;
        if (MakeMarker(marker) != 0)
            HOLKC_LOG(LOG_ERR, "Failed to touch '%s'", marker);
    }
    gDualHead = answer;
    return answer;
}
