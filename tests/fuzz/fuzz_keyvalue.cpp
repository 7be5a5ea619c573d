// Key=value files: reading keys of an arbitrary file, and rewriting one key.
// The oracle is a model of the file format written on its own (no helper of
// the library): lines end with a line break (the last may lack it), a first
// byte "#" or ";" makes a comment, the key is the first non-empty field
// before an "=", trimmed, the value the rest of the line, trimmed; blanks are
// tab, line feed, carriage return and space, and one enclosing pair of
// double quotes goes with the trimming; nothing after the "=", or no "=",
// reads as absent; the first matching line decides. A C string ends at its
// first NUL, so the library sees a line up to an embedded NUL.
//
// Properties:
//  - every key of the file reads as the model reads it (first match, last
//    match, the length query, the comparison with "yes");
//  - the rewrite of a key without "=" or a line break to a value without
//    a line break succeeds (the file exists and is writable: there is no
//    reason to fail); a refused one leaves the file as it was;
//  - the rewritten file is the old one with the first matching line
//    replaced by "<its text before the first =>=<value>\n" (or by a line of
//    the library's choice when that text is no key: empty, or no "="),
//    later matching lines dropped and every other line byte for byte as it
//    was; with no matching line, "<key>=<value>\n" is appended, after a
//    line break when the old file's last line lacks one;
//  - for a key that can be a key and a value without a line break: the key
//    reads back as the model reads the value, and every other key keeps the
//    value it had.
//
// Input: key, value (each ended by a backslash and one more byte, as
// FuzzedDataProvider::ConsumeRandomLengthString reads them), then the file.
#include <fuzzer/FuzzedDataProvider.h>

#include <strings.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "holkc/keyvalue.h"

namespace {

constexpr size_t kBuf = 4096;

// ---- The model of the format ---------------------------------------------

bool Blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string Trim(const std::string &s)
{
    size_t b = 0, e = s.size();
    while (b < e && Blank(s[b]))
        ++b;
    while (e > b && Blank(s[e - 1]))
        --e;
    std::string t = s.substr(b, e - b);
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"')
        t = t.substr(1, t.size() - 2);
    return t;
}

// One line of the file: its text with its line break ("" for none).
struct Line {
    std::string text; // without the line break
    std::string brk;  // "\n" or ""
};

std::vector<Line> Lines(const std::string &content)
{
    std::vector<Line> out;
    size_t at = 0;
    while (at < content.size()) {
        const size_t nl = content.find('\n', at);
        if (nl == std::string::npos) {
            out.push_back({content.substr(at), ""});
            break;
        }
        out.push_back({content.substr(at, nl - at), "\n"});
        at = nl + 1;
    }
    return out;
}

// What a line says: its key (when it has one), and its value when present.
struct Parsed {
    bool hasKey = false;
    std::string key;
    std::optional<std::string> value; // trimmed
};

Parsed Parse(const Line &line)
{
    Parsed p;
    // The line as a C string: up to an embedded NUL, else with its break.
    const size_t nul = line.text.find('\0');
    const std::string text =
        nul == std::string::npos ? line.text + line.brk : line.text.substr(0, nul);
    if (text.empty() || text[0] == '#' || text[0] == ';')
        return p;
    // The first non-empty field between "=" signs is the key.
    size_t at = 0;
    while (at < text.size() && text[at] == '=')
        ++at;
    if (at == text.size())
        return p;
    const size_t eq = text.find('=', at);
    p.hasKey = true;
    p.key = Trim(text.substr(at, eq == std::string::npos ? std::string::npos : eq - at));
    if (eq == std::string::npos)
        return p; // no "=": no value
    // The rest of the line up to its break; nothing at all is no value.
    const std::string rest = text.substr(eq + 1);
    const std::string first = rest.substr(0, rest.find('\n'));
    if (!first.empty())
        p.value = Trim(first);
    return p;
}

struct Read {
    int rc; // length + 1, 0 absent, -1 too long for the buffer
    std::string value;
    bool operator==(const Read &) const = default;
};

// The value the first (or last) matching line with a value gives; nothing
// when the key is absent.
std::optional<std::string> ModelValue(const std::vector<Line> &lines, const std::string &key,
                                      bool last)
{
    std::optional<std::string> found;
    for (const Line &l : lines) {
        const Parsed p = Parse(l);
        if (!p.hasKey || p.key != key)
            continue;
        if (p.value)
            found = p.value;
        if (!last)
            break;
    }
    return found;
}

// What a read into a buffer of kBuf bytes gives.
Read ModelGet(const std::vector<Line> &lines, const std::string &key, bool last)
{
    const std::optional<std::string> found = ModelValue(lines, key, last);
    if (!found)
        return {0, {}};
    if (found->size() + 1 > kBuf)
        return {-1, {}};
    return {static_cast<int>(found->size() + 1), *found};
}

// With the last-match flag, what lines after a matching line without a
// value do is the library's choice: only keys whose matching lines all have
// values are compared.
bool AllMatchesHaveValues(const std::vector<Line> &lines, const std::string &key)
{
    for (const Line &l : lines) {
        const Parsed p = Parse(l);
        if (p.hasKey && p.key == key && !p.value)
            return false;
    }
    return true;
}

// ---- The library ------------------------------------------------------------

Read Get(const char *path, const std::string &key, unsigned flags)
{
    char buf[kBuf];
    std::memset(buf, 0, sizeof buf);
    const int rc = HOLKCFileGetKeyValue(path, key.c_str(), buf, sizeof buf, flags);
    if (rc > 0)
        return {rc, std::string(buf, strnlen(buf, sizeof buf))};
    return {rc, {}};
}

// Every key of the file reads as the model reads it.
void CheckReads(const char *path, const std::vector<Line> &lines,
                const std::vector<std::string> &keys, const char *when)
{
    for (const std::string &k : keys) {
        const std::string what = std::string(when) + " [" + k + "]";
        const Read want = ModelGet(lines, k, false);
        HRX_FUZZ_CHECK(Get(path, k, 0) == want, what);
        // The length query needs no buffer and knows no limit.
        const std::optional<std::string> v = ModelValue(lines, k, false);
        HRX_FUZZ_CHECK(HOLKCFileGetKeyValue(path, k.c_str(), nullptr, 0, 0) ==
                           (v ? static_cast<int>(v->size()) + 1 : 0),
                       what + " length");
        if (AllMatchesHaveValues(lines, k))
            HRX_FUZZ_CHECK(Get(path, k, HOLKC_KEY_LAST_MATCH) == ModelGet(lines, k, true),
                           what + " last");
        const bool yes =
            want.rc > 0 && want.rc <= 512 && strcasecmp(want.value.c_str(), "yes") == 0;
        HRX_FUZZ_CHECK(HOLKCFileCheckKeyValue(path, k.c_str(), "yes", 2) == (want.rc == 0 ? 2
                                                                             : yes        ? 1
                                                                                          : 0),
                       what + " check");
    }
}

std::string ReadAll(const std::string &path)
{
    std::string out;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        hrxfuzz::Fail("cannot read back", path);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    std::fclose(f);
    return out;
}

} // namespace

HRX_FUZZ_SANDBOX_ONLY()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider fdp(data, size);
    const std::string key = hrxfuzz::CText(fdp.ConsumeRandomLengthString(256));
    const std::string value = hrxfuzz::CText(fdp.ConsumeRandomLengthString(1024));
    const std::string content = fdp.ConsumeRemainingBytesAsString();

    const std::string path = hrxfuzz::WorkDir() + "/kv.conf";
    hrxfuzz::WriteFile(path, content);
    const std::vector<Line> lines = Lines(content);

    // The keys the file names (the first lines: enough to see those around
    // the rewritten one), and the key to set.
    std::vector<std::string> keys;
    for (const Line &l : lines) {
        const Parsed p = Parse(l);
        if (p.hasKey && p.key.find('\0') == std::string::npos && keys.size() < 32)
            keys.push_back(p.key);
    }
    std::vector<std::string> all = keys;
    all.push_back(key);
    CheckReads(path.c_str(), lines, all, "before");

    // A key with "=" or a line break, or a value with a line break, would
    // write other lines than one for the key: the library may refuse it.
    // Anything else it must write.
    const bool oneLine =
        key.find_first_of("=\n") == std::string::npos && value.find('\n') == std::string::npos;
    const int set = HOLKCFileSetKeyValue(path.c_str(), key.c_str(), value.c_str(), nullptr);
    if (set != 1) {
        HRX_FUZZ_CHECK(!oneLine, "the rewrite failed [" + key + "=" + value + "]");
        HRX_FUZZ_CHECK(set == -1 && ReadAll(path) == content, "a refused rewrite changed the file");
        return 0;
    }

    // The file as the rewrite must leave it: before, the rewritten line
    // (when one matched), after.
    std::string before, after;
    std::optional<std::string> keyText; // the matching line's text before its first "="
    bool matched = false;
    for (const Line &l : lines) {
        const Parsed p = Parse(l);
        const bool match = p.hasKey && p.key == key;
        if (match && !matched) {
            matched = true;
            // Its text before the first "=", as the file holds it.
            const std::string text = l.text.substr(0, l.text.find('\0'));
            const size_t eq = text.find('=');
            if (eq != std::string::npos && eq > 0)
                keyText = text.substr(0, eq);
            continue;
        }
        if (match)
            continue;
        (matched ? after : before) += l.text + l.brk;
    }
    const std::string now = ReadAll(path);
    if (!matched) {
        const std::string sep = !content.empty() && content.back() != '\n' ? "\n" : "";
        HRX_FUZZ_CHECK(now == content + sep + key + "=" + value + "\n", "appended [" + key + "]");
    } else {
        HRX_FUZZ_CHECK(now.size() >= before.size() + after.size() && now.starts_with(before) &&
                           now.ends_with(after),
                       "the other lines changed [" + key + "]");
        const std::string line =
            now.substr(before.size(), now.size() - before.size() - after.size());
        if (keyText)
            HRX_FUZZ_CHECK(line == *keyText + "=" + value + "\n", "rewritten line [" + line + "]");
    }

    const bool canBeKey = !key.empty() && key.find_first_of("=\n") == std::string::npos &&
                          key[0] != '#' && key[0] != ';' && Trim(key) == key;
    if (!canBeKey || value.find('\n') != std::string::npos)
        return 0;
    const std::vector<Line> rewritten = Lines(now);
    const Read want =
        value.empty() ? Read{0, {}} : Read{static_cast<int>(Trim(value).size() + 1), Trim(value)};
    HRX_FUZZ_CHECK(ModelGet(rewritten, key, false) == want,
                   "set [" + key + "=" + value + "] reads back otherwise");
    for (const std::string &k : keys) {
        if (k != key)
            HRX_FUZZ_CHECK(ModelGet(rewritten, k, false) == ModelGet(lines, k, false),
                           "[" + k + "] changed");
    }
    CheckReads(path.c_str(), rewritten, all, "after");
    return 0;
}
