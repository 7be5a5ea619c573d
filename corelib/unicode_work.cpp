#include "unicode_work.h"

#include <climits>
#include <cstring>
#include <unicode/ustring.h>

#include "holkc/err.h"
#include "holkc/unicode.h"

int HOLKCUnicodeUtf8ToUtf16(const char *src, HOLKCHeapPtr<UChar> &out)
{
    // ICU counts in 32-bit units: a text whose buffer cannot be described
    // that way cannot be worked on either.
    const size_t n = std::strlen(src);
    if (n > (INT32_MAX - 1) / 2) {
        HOLKC_ERR_SET(HOLKC_ERR_NOMEM);
        return -1;
    }
    const int cap = static_cast<int>(2 * n + 1);
    out.reset(static_cast<UChar *>(std::malloc(cap * sizeof(UChar))));
    if (!out) {
        HOLKC_ERR_SET(HOLKC_ERR_NOMEM);
        return -1;
    }
    UErrorCode status = U_ZERO_ERROR;
    int32_t len = 0;
    u_strFromUTF8(out.get(), cap, &len, src, -1, &status);
    if (U_FAILURE(status)) {
        HOLKC_ERR_SET(HOLKC_ERR_UNICODE);
        return -1;
    }
    return len;
}

int HOLKCUnicodeUpperCopy(const UChar *src, int m, HOLKCHeapPtr<UChar> &out)
{
    const int cap = 2 * m + 1; // m <= the UTF-8 length, which fits this
    UChar *buf = static_cast<UChar *>(std::malloc(cap * sizeof(UChar)));
    if (buf == nullptr) {
        HOLKC_ERR_SET(HOLKC_ERR_NOMEM);
        return -1;
    }
    const int u = HOLKCUnicodeUtf16StrUpper(src, &buf, cap);
    out.reset(buf); // possibly grown; ours to free either way
    return u;
}
