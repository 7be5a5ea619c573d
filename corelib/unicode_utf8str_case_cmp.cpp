/*
 * Compares two UTF-8 strings without regard to case by upper-casing both into UTF-16 and ordering
 * them with the shared default collator. Returns -1, 0 or 1, or -2 on bad input or failure.
 */
#include <unicode/ucol.h>

#include "holkc/err.h"
#include "holkc/unicode.h"
#include "unicode_work.h"

namespace {

// The upper-cased UTF-16 form of one side, or false with the code recorded.
bool UpperForm(const char *s, HOLKCHeapPtr<UChar> &upper)
{
    HOLKCHeapPtr<UChar> wide;
    const int m = HOLKCUnicodeUtf8ToUtf16(s, wide);
    return m >= 0 && HOLKCUnicodeUpperCopy(wide.get(), m, upper) >= 0;
}

} // namespace

int HOLKCUnicodeUtf8StrCaseCmp(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr) {
        HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
        return -2;
    }
    UCollator *coll = HOLKCUnicodeOpenCollator();
    if (coll == nullptr)
        return -2;
    HOLKCHeapPtr<UChar> ua, ub;
    if (!UpperForm(a, ua) || !UpperForm(b, ub))
        return -2;
    // Any result other than less or equal maps to 1.
    switch (ucol_strcoll(coll, ua.get(), -1, ub.get(), -1)) {
    case UCOL_LESS: return -1;
    case UCOL_EQUAL: return 0;
    default: return 1;
    }
}
