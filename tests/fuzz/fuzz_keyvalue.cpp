// Key=value files: reading every key of an arbitrary file, and rewriting one
// key. Property: what was set reads back (trimmed, as the reader trims), and
// every other key of the file keeps its value.
//
// Input: key, value (each ended by a backslash and one more byte, as
// FuzzedDataProvider::ConsumeRandomLengthString reads them), then the file.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "holkc/keyvalue.h"
#include "holkc/str.h"

namespace {

// The key of one line as the reader defines it, or "" for none (comment,
// no key text): the first non-empty field before "=", trimmed.
std::string LineKey(const std::string &line)
{
    if (line.empty() || line[0] == '#' || line[0] == ';')
        return {};
    std::vector<char> copy(line.begin(), line.end());
    copy.push_back('\0');
    char *cursor = copy.data();
    char *token = HOLKCStrSepNonEmpty(&cursor, "=");
    if (token == nullptr)
        return {};
    HOLKCStringTrimSpace(token, nullptr);
    return token;
}

// The value read for key: -2 on failure, else the result and the text.
struct Read {
    int rc;
    std::string value;
    bool operator==(const Read &) const = default;
};

Read Get(const char *path, const std::string &key, unsigned flags = 0)
{
    char buf[4096];
    int rc = HOLKCFileGetKeyValue(path, key.c_str(), buf, sizeof buf, flags);
    // The length query agrees with the copy.
    int len = HOLKCFileGetKeyValue(path, key.c_str(), nullptr, 0, flags);
    if (rc > 0) {
        HRX_FUZZ_CHECK(static_cast<size_t>(rc) == std::strlen(buf) + 1, key);
        HRX_FUZZ_CHECK(len == rc, key);
        return {rc, buf};
    }
    HRX_FUZZ_CHECK(rc != 0 || len == 0, key);
    return {rc, {}};
}

bool Trimmable(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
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

    // Every key the file names, read before the rewrite (first lines only:
    // enough to see the lines around the rewritten one).
    std::vector<std::string> keys;
    size_t at = 0;
    while (at < content.size() && keys.size() < 32) {
        size_t nl = content.find('\n', at);
        std::string line = content.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? content.size() : nl + 1;
        // The reader sees a line up to an embedded NUL only.
        line.resize(std::strlen(line.c_str()));
        std::string k = LineKey(line);
        if (!k.empty() && k != key)
            keys.push_back(k);
    }
    std::vector<Read> before;
    for (const std::string &k : keys) {
        before.push_back(Get(path.c_str(), k));
        Get(path.c_str(), k, HOLKC_KEY_LAST_MATCH);
        HOLKCFileCheckKeyValue(path.c_str(), k.c_str(), "yes", 2);
    }
    Get(path.c_str(), key);

    const bool validKey = !key.empty() && key.find_first_of("=\n") == std::string::npos &&
                          key[0] != '#' && key[0] != ';' && !Trimmable(key.front()) &&
                          !Trimmable(key.back()) && key.front() != '"';
    const bool validValue = value.find('\n') == std::string::npos;
    int set = HOLKCFileSetKeyValue(path.c_str(), key.c_str(), value.c_str(), nullptr);
    HRX_FUZZ_CHECK(set == 1 || set == -1, key);
    if (set != 1 || !validKey || !validValue)
        return 0;

    Read after = Get(path.c_str(), key);
    std::vector<char> trimmed(value.begin(), value.end());
    trimmed.push_back('\0');
    HOLKCStringTrimSpace(trimmed.data(), nullptr);
    if (value.empty()) {
        HRX_FUZZ_CHECK(after.rc == 0, key); // "key=" reads as absent
    } else {
        HRX_FUZZ_CHECK(after.rc > 0 && after.value == trimmed.data(), key + "=" + value);
    }
    for (size_t i = 0; i < keys.size(); ++i)
        HRX_FUZZ_CHECK(Get(path.c_str(), keys[i]) == before[i], keys[i]);
    return 0;
}
