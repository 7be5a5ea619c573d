#include "unicode_work.h"

#include <climits>
#include <cstring>
#include <type_traits>
#include <unicode/ustring.h>

#include "holkc/err.h"
#include "holkc/unicode.h"

// The public interface speaks char16_t; ICU must mean the same by UChar.
static_assert(std::is_same_v<UChar, char16_t>);

int HOLKCUnicodeUtf8ToUtf16(const char *src, HOLKCHeapPtr<char16_t> &out)
{
    // ICU counts in 32-bit units: a text whose buffer cannot be described
    // that way cannot be worked on either.
    const size_t n = std::strlen(src);
    if (n > (INT32_MAX - 1) / 2) {
        HOLKC_ERR_SET(HOLKC_ERR_NOMEM);
        return -1;
    }
    const int cap = static_cast<int>(2 * n + 1);
    out.reset(static_cast<char16_t *>(std::malloc(cap * sizeof(char16_t))));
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

int HOLKCUnicodeUpperCopy(const char16_t *src, int m, HOLKCHeapPtr<char16_t> &out)
{
    const int cap = 2 * m + 1; // m <= the UTF-8 length, which fits this
    char16_t *buf = static_cast<char16_t *>(std::malloc(cap * sizeof(char16_t)));
    if (buf == nullptr) {
        HOLKC_ERR_SET(HOLKC_ERR_NOMEM);
        return -1;
    }
    const int u = HOLKCUnicodeUtf16StrUpper(src, &buf, cap);
    out.reset(buf); // possibly grown; ours to free either way
    return u;
}
