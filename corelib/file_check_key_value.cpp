/*
 * Tests whether a key's value in a key-value file equals an expected string, ignoring case; 1 on a
 * match, otherwise 0.
 */
#include <strings.h>
#include <syslog.h>

#include "holkc/err.h"
#include "holkc/keyvalue.h"
#include "holkc/log.h"

int HOLKCFileCheckKeyValue(const char *path, const char *key, const char *expected,
                           int defaultIfAbsent)
{
    if (path == nullptr || key == nullptr || expected == nullptr) {
        HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
        return 0;
    }
    // A value needing more than 512 bytes with its terminator fails the read, which counts as no
    // match.
    char value[512] = {};
    const int r = HOLKCFileGetKeyValue(path, key, value, sizeof(value), 0);
    if (r < 0) {
        HOLKC_LOG(LOG_DEBUG, "HOLKCFileGetKeyValue(%s) failed " HOLKC_ERR_FMT, key, HOLKC_ERR_ARGS);
        return 0;
    }
    // A key absent from the file gives the caller's default instead of 0.
    if (r == 0) {
        return defaultIfAbsent;
    }
    return strcasecmp(value, expected) == 0 ? 1 : 0;
}
