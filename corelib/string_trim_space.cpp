#include <cstring>

#include "holkc/err.h"
#include "holkc/str.h"

namespace {

// Only these four count as blanks: a vertical tab or a form feed is text.
constexpr bool IsBlank(char c)
{
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

} // namespace

int HOLKCStringTrimSpace(char *s, char *out)
{
    if (s == nullptr) {
        HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
        return -1;
    }
    const size_t len = strlen(s);
    // An out that starts inside s after its first byte would be overwritten
    // while it is still being read from.
    if (out != nullptr && out > s && out <= s + len) {
        HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
        return -1;
    }
    char *dest = out != nullptr ? out : s;

    const char *begin = s;
    const char *end = s + len; // one past the last kept byte
    while (begin < end && IsBlank(*begin)) {
        ++begin;
    }
    while (end > begin && IsBlank(end[-1])) {
        --end;
    }
    if (end - begin >= 2 && *begin == '"' && end[-1] == '"') {
        ++begin;
        --end;
    }
    const size_t kept = static_cast<size_t>(end - begin);
    memmove(dest, begin, kept);
    dest[kept] = '\0';
    return static_cast<int>(kept);
}
