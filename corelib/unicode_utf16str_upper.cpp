/*
 * Upper-cases a NUL-terminated UTF-16 string into the caller's buffer. When the first try does not
 * fit, it grows the buffer with realloc, so *pDst must be heap-allocated, and converts again.
 * Returns the length without the terminator, or -1 with an error code set.
 */
#include <cstdlib>
#include <unicode/ustring.h>

#include "holkc/err.h"
#include "holkc/unicode.h"

int HOLKCUnicodeUtf16StrUpper(const UChar *src, UChar **pDst, int dstCap)
{
    if (pDst == nullptr || *pDst == nullptr || dstCap <= 0 || src == nullptr) {
        HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
        return -1;
    }
    UErrorCode status = U_ZERO_ERROR;
    int32_t len = u_strToUpper(*pDst, dstCap, src, -1, "", &status);
    if (U_SUCCESS(status) && len < dstCap)
        return len;
    if (U_FAILURE(status) && status != U_BUFFER_OVERFLOW_ERROR) {
        HOLKC_ERR_SET(HOLKC_ERR_UNICODE);
        return -1;
    }
    // Too small, or filled exactly with no room left for the terminator.
    if (len >= INT32_MAX) {
        HOLKC_ERR_SET(HOLKC_ERR_NOMEM);
        return -1;
    }
    // The retry sizes the buffer to the reported length plus the terminator, so a 10-unit result
    // gets 11 units.
    const int32_t cap = len + 1;
    auto *grown =
        static_cast<UChar *>(std::realloc(*pDst, static_cast<size_t>(cap) * sizeof(UChar)));
    if (grown == nullptr) {
        HOLKC_ERR_SET(HOLKC_ERR_NOMEM);
        return -1;
    }
    *pDst = grown;
    status = U_ZERO_ERROR;
    len = u_strToUpper(*pDst, cap, src, -1, "", &status);
    if (U_FAILURE(status) || len >= cap) {
        HOLKC_ERR_SET(HOLKC_ERR_UNICODE);
        return -1;
    }
    return len;
}
