#include <syslog.h>
#include <unistd.h>

#include "holkc/conf.h"
#include "holkc/file.h"
#include "holkc/keyvalue.h"

// -1 until the first call of the process has found the answer.
static int gDualHead = -1;

int HOLKCConfSupportDualHead()
{
    if (gDualHead != -1)
        return gDualHead;

    int answer;
    if (access(HOLKC_CONF_DUALHEAD_MARKER, F_OK) == 0) {
        answer = 1;
    } else if (access(HOLKC_CONF_NOT_DUALHEAD_MARKER, F_OK) == 0) {
        answer = 0;
    } else {
        answer = HOLKCFileCheckKeyValue(HOLKC_CONF_SYSINFO_PATH, "support_dual_head", "yes", 0) == 1 ? 1 : 0;
        // Later runs answer from the marker without reading the file.
        const char *marker = answer ? HOLKC_CONF_DUALHEAD_MARKER : HOLKC_CONF_NOT_DUALHEAD_MARKER;
        if (HOLKCFileTouch(marker) != 0)
            syslog(LOG_ERR, "%s:%d Failed to touch '%s'", __FILE_NAME__, __LINE__, marker);
    }
    gDualHead = answer;
    return answer;
}
