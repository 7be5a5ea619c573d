#include <strings.h>
#include <syslog.h>

#include "holkc/err.h"
#include "holkc/keyvalue.h"

int HOLKCFileCheckKeyValue(const char *path, const char *key, const char *expected, int defaultIfAbsent)
{
    if (path == nullptr || key == nullptr || expected == nullptr) {
        HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
        return 0;
    }
    char value[512] = {};
    const int r = HOLKCFileGetKeyValue(path, key, value, sizeof(value), 0);
    if (r < 0) {
        syslog(LOG_DEBUG, "%s:%d HOLKCFileGetKeyValue(%s) failed [0x%04X %s:%d]", __FILE_NAME__, __LINE__, key,
               HOLKCErrCodeGet(), HOLKCErrFileGet(), HOLKCErrLineGet());
        return 0;
    }
    if (r == 0) {
        return defaultIfAbsent;
    }
    return strcasecmp(value, expected) == 0 ? 1 : 0;
}
