/*
 * Tests three string helpers: trimming blanks plus one pair of enclosing quotes, splitting that
 * skips empty tokens, and matching a key against the first field of a config-style line. Each test
 * checks the return value, how the buffer is cut or rewritten, and the shared error code read
 * through HOLKCErrCodeGet. HOLKCErrSet(0, nullptr, 0) clears that code before checks that must see
 * a fresh value.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "holkc/err.h"
#include "holkc/keyvalue.h"
#include "holkc/str.h"

namespace {

struct TrimCase {
    const char *in;
    const char *out;
};

// Only tab, line feed, carriage return and space are blanks; then one pair of
// enclosing quotes goes, and what was inside them is kept as it is.
constexpr TrimCase kTrimCases[] = {
    {"  \"a b\"  ", "a b"},
    {"\"a", "\"a"},
    {"\"", "\""},
    {"\" \"", " "},
    {"\"\"", ""},
    {"\t\r\n  \n", ""},
    {"", ""},
    {"\va\f", "\va\f"},
    {" \" x \" ", " x "},
    {"\"a\"b\"", "a\"b"},
    {"\"\"x\"\"", "\"x\""},
    {"a\"", "a\""},
    {"\r\nvalue\r\n", "value"},
};

} // namespace

TEST(StringTrimSpace, TableInPlaceIntoAnotherBufferAndIntoItself)
{
    for (const TrimCase &c : kTrimCases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
        // The expected return is the trimmed length, without the terminator; for "  \"a b\"  "
        // that is 3.
        const int want = static_cast<int>(strlen(c.out));

        std::string s = c.in;
        EXPECT_EQ(HOLKCStringTrimSpace(s.data(), nullptr), want);
        EXPECT_STREQ(s.c_str(), c.out);

        std::string src = c.in;
        char out[64];
        // Filling with 'Z' makes the string check prove that a terminator was written.
        memset(out, 'Z', sizeof(out));
        EXPECT_EQ(HOLKCStringTrimSpace(src.data(), out), want);
        EXPECT_STREQ(out, c.out);
        EXPECT_EQ(src, c.in); // the input is left alone

        std::string same = c.in;
        EXPECT_EQ(HOLKCStringTrimSpace(same.data(), same.data()), want);
        EXPECT_STREQ(same.c_str(), c.out);
    }
}

TEST(StringTrimSpace, OutputOverlappingInputFromBefore)
{
    char buf[] = "xx  \"ab\" ";
    // An output that starts before the input is accepted: buf + 2 holds "  \"ab\" ", which trims
    // to "ab", length 2, copied to the front of buf.
    EXPECT_EQ(HOLKCStringTrimSpace(buf + 2, buf), 2);
    EXPECT_STREQ(buf, "ab");
}

TEST(StringTrimSpace, RefusesNullAndAnOutInsideTheInput)
{
    EXPECT_EQ(HOLKCStringTrimSpace(nullptr, nullptr), -1);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG);

    char s[] = " ab ";
    // Outputs after the start of the input, up to and including its terminator, are refused, and
    // the input stays unchanged.
    for (char *out : {s + 1, s + 3, s + strlen(s)}) {
        HOLKCErrSet(0, nullptr, 0);
        EXPECT_EQ(HOLKCStringTrimSpace(s, out), -1);
        EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG);
        EXPECT_STREQ(s, " ab ");
    }
}

TEST(StrSepNonEmpty, SkipsEmptyTokensAndCutsInPlace)
{
    char s[] = "==a==bc=";
    char *cursor = s;
    // Both leading "=" are skipped, "a" is cut by a '\0' at s[3], and the cursor moves to s + 4.
    EXPECT_STREQ(HOLKCStrSepNonEmpty(&cursor, "="), "a");
    EXPECT_EQ(cursor, s + 4);
    EXPECT_EQ(s[3], '\0');
    EXPECT_STREQ(HOLKCStrSepNonEmpty(&cursor, "="), "bc");
    // The trailing "=" gives only an empty token, so the result is null and the cursor becomes
    // null; later calls keep returning null.
    EXPECT_EQ(HOLKCStrSepNonEmpty(&cursor, "="), nullptr);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(HOLKCStrSepNonEmpty(&cursor, "="), nullptr);

    char t[] = "k=v\n";
    cursor = t;
    EXPECT_STREQ(HOLKCStrSepNonEmpty(&cursor, "="), "k");
    // The delimiter set may change from call to call on the same cursor.
    EXPECT_STREQ(HOLKCStrSepNonEmpty(&cursor, "\n"), "v");
    EXPECT_EQ(HOLKCStrSepNonEmpty(&cursor, "\n"), nullptr);

    HOLKCErrSet(0, nullptr, 0);
    EXPECT_EQ(HOLKCStrSepNonEmpty(nullptr, "="), nullptr);
    cursor = t;
    EXPECT_EQ(HOLKCStrSepNonEmpty(&cursor, nullptr), nullptr);
    EXPECT_EQ(HOLKCErrCodeGet(), 0); // records nothing
}

TEST(FileLineKeyMatch, MatchesTheTrimmedFirstFieldAndCutsTheLine)
{
    // The match is case-sensitive and covers the whole field. Leading "=" are skipped. Lines
    // starting with "#" or ";" never match, but after a blank "#a" is an ordinary key.
    struct {
        const char *line;
        const char *key;
        int match;
    } const cases[] = {
        {"a=1\n", "a", 1},         {"  a  = 1", "a", 1}, {"\"a\"=1", "a", 1}, {"==a=1", "a", 1},
        {"a\n", "a", 1},           {"#a=1", "a", 0},     {";a=1", "a", 0},    {" #a=1", "#a", 1},
        {"Unique=1", "unique", 0}, {"ab=1", "a", 0},     {"=", "a", 0},       {"", "a", 0},
        {"b=a", "a", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        std::string line = c.line;
        EXPECT_EQ(HOLKCFileLineKeyMatch(line.data(), c.key), c.match);
    }

    char line[] = "a = 1=2\n";
    EXPECT_EQ(HOLKCFileLineKeyMatch(line, "a"), 1);
    EXPECT_STREQ(line, "a "); // cut at the "=" that ends the key

    // Unlike StrSepNonEmpty, a null line or key sets HOLKC_ERR_BAD_ARG.
    EXPECT_EQ(HOLKCFileLineKeyMatch(nullptr, "a"), 0);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG);
    HOLKCErrSet(0, nullptr, 0);
    EXPECT_EQ(HOLKCFileLineKeyMatch(line, nullptr), 0);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG);
}
