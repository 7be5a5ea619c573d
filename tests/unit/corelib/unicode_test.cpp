#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "holkc/err.h"
#include "holkc/unicode.h"

namespace {

// Upper-cases through a length query and a buffer of exactly that size.
std::string Upper(const char *s)
{
    int k = HOLKCUnicodeUtf8StrUpper(s, nullptr, 0);
    EXPECT_GE(k, 0) << s;
    if (k < 0)
        return "<fail>";
    std::string out(static_cast<size_t>(k) + 1, '\x7f');
    EXPECT_EQ(HOLKCUnicodeUtf8StrUpper(s, out.data(), k + 1), k);
    EXPECT_EQ(out[k], '\0');
    out.resize(k);
    return out;
}

} // namespace

TEST(UnicodeUpper, TextsThatGrowAndShrink)
{
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"abc", "ABC"},
        {"straße", "STRASSE"},                    // 7 bytes either way
        {"\xef\xac\x81le", "FILE"},               // U+FB01 ligature: 3 bytes -> 2
        {"\xef\xac\x83", "FFI"},                  // U+FB03
        {"ß", "SS"},                              // 2 bytes -> 2
        {"\xc5\x89", "\xca\xbcN"},                // U+0149 -> U+02BC U+004E
        {"\xce\x90", "\xce\x99\xcc\x88\xcc\x81"}, // U+0390 -> three code points, 6 bytes
        {"été Ǆ", "ÉTÉ Ǆ"},
        {"ABC 123 !", "ABC 123 !"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - &*std::begin(cases)));
        EXPECT_EQ(Upper(c.in), c.out) << c.in;
    }
}

TEST(UnicodeUpper, ResultThatDoesNotFitGivesEmptyOutAndTheLength)
{
    char out[16];
    memset(out, 'x', sizeof out);
    EXPECT_EQ(HOLKCUnicodeUtf8StrUpper("straße", out, 8), 7);
    EXPECT_STREQ(out, "STRASSE");

    memset(out, 'x', sizeof out);
    EXPECT_EQ(HOLKCUnicodeUtf8StrUpper("straße", out, 7), 7);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(out[1], 'x'); // nothing written beyond the terminator

    // U+0149 grows from 2 bytes to 3: a buffer fit for the input is not fit
    // for the result.
    memset(out, 'x', sizeof out);
    EXPECT_EQ(HOLKCUnicodeUtf8StrUpper("\xc5\x89", out, 3), 3);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(HOLKCUnicodeUtf8StrUpper("\xc5\x89", out, 4), 3);
    EXPECT_STREQ(out, "\xca\xbcN");

    memset(out, 'x', sizeof out);
    EXPECT_EQ(HOLKCUnicodeUtf8StrUpper("", out, 1), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(HOLKCUnicodeUtf8StrUpper("", nullptr, 0), 0);
}

TEST(UnicodeUpper, BadArgumentsAndInvalidText)
{
    char out[8];
    EXPECT_EQ(HOLKCUnicodeUtf8StrUpper(nullptr, out, 8), -1);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG);
    EXPECT_EQ(HOLKCUnicodeUtf8StrUpper("a", out, -1), -1);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG);
    EXPECT_EQ(HOLKCUnicodeUtf8StrUpper("a", nullptr, 4), -1);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG);

    HOLKCErrSet(0, nullptr, 0);
    EXPECT_EQ(HOLKCUnicodeUtf8StrUpper("a\xff", out, 8), -1);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_UNICODE);
    EXPECT_EQ(HOLKCUnicodeUtf8StrCaseCmp("\xc3", "a"), -2);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_UNICODE);
}

// The units of a terminated UTF-16 text (UChar is not char16_t before ICU 59,
// so no u"" literals or std::u16string here).
static std::vector<UChar> Units(const UChar *s)
{
    std::vector<UChar> v;
    for (; *s != 0; ++s)
        v.push_back(*s);
    return v;
}

TEST(UnicodeUtf16Upper, GrowsABufferThatTheResultFillsExactly)
{
    // U+0390 is one unit and upper-cases to three: the first buffer of three
    // units has no room for the terminator and must grow.
    const UChar src[] = {0x0390, 0};
    auto *buf = static_cast<UChar *>(malloc(3 * sizeof(UChar)));
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(HOLKCUnicodeUtf16StrUpper(src, &buf, 3), 3);
    EXPECT_EQ(Units(buf), (std::vector<UChar>{0x0399, 0x0308, 0x0301}));

    // A roomy buffer is used as it is.
    UChar *kept = buf;
    const UChar ab[] = {'a', 'b', 0};
    EXPECT_EQ(HOLKCUnicodeUtf16StrUpper(ab, &buf, 3), 2);
    EXPECT_EQ(buf, kept);
    EXPECT_EQ(Units(buf), (std::vector<UChar>{'A', 'B'}));
    free(buf);

    UChar *none = nullptr;
    EXPECT_EQ(HOLKCUnicodeUtf16StrUpper(src, &none, 3), -1);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG);
    EXPECT_EQ(HOLKCUnicodeUtf16StrUpper(src, nullptr, 3), -1);
    UChar one[1];
    UChar *p = one;
    EXPECT_EQ(HOLKCUnicodeUtf16StrUpper(src, &p, 0), -1);
    EXPECT_EQ(HOLKCUnicodeUtf16StrUpper(nullptr, &p, 1), -1);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG);
}

TEST(UnicodeCaseCmp, IgnoresCaseAndFollowsTheCollation)
{
    struct Case {
        const char *a, *b;
        int want;
    } cases[] = {
        {"abc", "ABC", 0},
        {"a", "B", -1},
        {"b", "A", 1},
        {"straße", "STRASSE", 0},
        {"\xef\xac\x81le", "File", 0},
        {"", "", 0},
        {"", "a", -1},
        {"Zeta", "Äpfel", 1}, // collation order, not code points: Ä sorts with A
        {"abc", "abd", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - &*std::begin(cases)));
        EXPECT_EQ(HOLKCUnicodeUtf8StrCaseCmp(c.a, c.b), c.want) << c.a << " vs " << c.b;
    }
    // strcmp disagrees where the collation puts the accented letter first.
    EXPECT_GT(strcmp("Äpfel", "Zeta"), 0);

    EXPECT_EQ(HOLKCUnicodeUtf8StrCaseCmp(nullptr, "a"), -2);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG);
    EXPECT_EQ(HOLKCUnicodeUtf8StrCaseCmp("a", nullptr), -2);
}

TEST(UnicodeCollator, OpenedOnceAndKept)
{
    UCollator *c = HOLKCUnicodeOpenCollator();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(HOLKCUnicodeOpenCollator(), c);
    EXPECT_EQ(HOLKCUnicodeUtf8StrCaseCmp("x", "X"), 0);
    EXPECT_EQ(HOLKCUnicodeOpenCollator(), c);
}
