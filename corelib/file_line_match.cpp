#include <cstdlib>
#include <cstring>
#include <string_view>

#include "holkc/err.h"
#include "holkc/file.h"
#include "holkc/unicode.h"
#include "unicode_work.h"

namespace {

// The upper-cased form of s in a buffer sized by asking for its length
// first: upper-casing may lengthen a text ("ß" -> "SS"), and a form cut off
// as empty would make a pattern match every text.
bool UpperForm(const char *s, HOLKCHeapPtr<char> &out)
{
    const int k = HOLKCUnicodeUtf8StrUpper(s, nullptr, 0);
    if (k < 0)
        return false;
    out.reset(static_cast<char *>(std::malloc(static_cast<size_t>(k) + 1)));
    if (!out) {
        HOLKC_ERR_SET(HOLKC_ERR_NOMEM);
        return false;
    }
    return HOLKCUnicodeUtf8StrUpper(s, out.get(), k + 1) == k;
}

} // namespace

int HOLKCFileLineMatch(const char *text, const char *pattern, unsigned flags)
{
    if (text == nullptr || pattern == nullptr || (flags & 0x80000000u) != 0) {
        HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
        return 0;
    }
    if (text[0] == '#' || text[0] == ';')
        return 0;

    HOLKCHeapPtr<char> upperText, upperPattern;
    std::string_view t = text, p = pattern;
    if (flags & HOLKC_MATCH_NOCASE) {
        if (!UpperForm(text, upperText) || !UpperForm(pattern, upperPattern))
            return 0;
        t = upperText.get();
        p = upperPattern.get();
    }

    if (flags & HOLKC_MATCH_PREFIX)
        return t.starts_with(p) ? 1 : 0;
    if (flags & HOLKC_MATCH_SUFFIX) {
        const size_t nl = t.rfind('\n');
        return t.substr(0, nl).ends_with(p) ? 1 : 0; // npos: the whole text
    }
    return t.find(p) != std::string_view::npos ? 1 : 0;
}
