/*
 * Upper-cases a UTF-8 string by converting it to UTF-16, upper-casing that copy and converting it
 * back into a scratch UTF-8 buffer. The caller's buffer receives the text only when it fits. The
 * function returns the upper-cased byte length, or -1 with an error recorded.
 */
#include <cstdint>
#include <cstring>
#include <unicode/ustring.h>

#include "holkc/err.h"
#include "holkc/unicode.h"
#include "unicode_work.h"

int HOLKCUnicodeUtf8StrUpper(const char *src, char *out, int outSize)
{
    if (src == nullptr || outSize < 0 || (out == nullptr && outSize > 0)) {
        HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
        return -1;
    }
    // An empty source needs no conversion and returns length 0.
    if (src[0] == '\0') {
        if (outSize != 0)
            out[0] = '\0';
        return 0;
    }

    HOLKCHeapPtr<UChar> wide;
    const int m = HOLKCUnicodeUtf8ToUtf16(src, wide);
    if (m < 0)
        return -1;
    HOLKCHeapPtr<UChar> upper;
    const int u = HOLKCUnicodeUpperCopy(wide.get(), m, upper);
    if (u < 0)
        return -1;

    // Six bytes per unit is more than UTF-8 ever needs; the size is checked
    // against what ICU can be told, as the upper-cased text may have grown.
    const int64_t cap = 6 * static_cast<int64_t>(u) + 1;
    if (cap > INT32_MAX) {
        HOLKC_ERR_SET(HOLKC_ERR_NOMEM);
        return -1;
    }
    HOLKCHeapPtr<char> utf8(static_cast<char *>(std::malloc(static_cast<size_t>(cap))));
    if (!utf8) {
        HOLKC_ERR_SET(HOLKC_ERR_NOMEM);
        return -1;
    }
    UErrorCode status = U_ZERO_ERROR;
    int32_t k = 0;
    u_strToUTF8(utf8.get(), static_cast<int32_t>(cap), &k, upper.get(), -1, &status);
    if (U_FAILURE(status)) {
        HOLKC_ERR_SET(HOLKC_ERR_UNICODE);
        return -1;
    }

    // outSize 0 asks only for the length. If k is 5 and outSize is 5, there is no room for the
    // terminator, so out becomes empty but 5 is still returned.
    if (outSize != 0) {
        if (k < outSize)
            std::memcpy(out, utf8.get(), static_cast<size_t>(k) + 1);
        else
            out[0] = '\0';
    }
    return k;
}
