/*
 * Joins the list's strings into buf with sep between neighbours and returns the joined length. The
 * running length is checked before each copy, so buf always stays terminated.
 */
#include <cstring>
#include <syslog.h>

#include "holkc/err.h"
#include "holkc/list.h"
#include "holkc/log.h"

int HOLKCListDump2Str(const STR_LIST *list, const char *sep, char *buf, int size)
{
    if (list == nullptr || sep == nullptr || buf == nullptr || size <= 0) {
        HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
        HOLKC_LOG(LOG_ERR, "Parameter error");
        return -1;
    }
    std::memset(buf, 0, static_cast<size_t>(size));
    const size_t sepLen = std::strlen(sep);
    int64_t total = 0; // the separator is the caller's and may be long
    char *end = buf;
    for (int32_t i = 0; i < list->count; i++) {
        const char *item = HOLKCListGet(list, i);
        const size_t len = std::strlen(item);
        const size_t lead = i > 0 ? sepLen : 0;
        total += static_cast<int64_t>(len + lead);
        // The terminator needs a byte, so total must stay below size. For example, items "ab" and
        // "c" with sep "," give a total of 4, which fits only when size is at least 5.
        if (total >= size) {
            HOLKC_ERR_SET(HOLKC_ERR_JOIN_TOO_LONG);
            return -1; // buf holds what was joined so far, terminated
        }
        std::memcpy(end, sep, lead);
        end += lead;
        std::memcpy(end, item, len);
        end += len;
    }
    return static_cast<int>(total);
}
