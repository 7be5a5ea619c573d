// Unicode upper-casing and case-insensitive comparison of arbitrary bytes.
// Properties: the length query agrees with the copy and a buffer one byte
// short gets the empty string; the comparison is reflexive, antisymmetric
// and blind to the upper-casing; the UTF-16 upper-casing grows a small
// buffer to exactly what it needs.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "holkc/unicode.h"

namespace {

// The upper-cased text, or false when upper-casing fails.
bool Upper(const std::string &s, std::string *out)
{
    const int len = HOLKCUnicodeUtf8StrUpper(s.c_str(), nullptr, 0);
    if (len < 0)
        return false;
    std::vector<char> buf(static_cast<size_t>(len) + 1, 'x');
    HRX_FUZZ_CHECK(HOLKCUnicodeUtf8StrUpper(s.c_str(), buf.data(), len + 1) == len, s);
    HRX_FUZZ_CHECK(std::strlen(buf.data()) == static_cast<size_t>(len), s);
    if (len > 0) {
        std::vector<char> shortBuf(static_cast<size_t>(len), 'x');
        HRX_FUZZ_CHECK(HOLKCUnicodeUtf8StrUpper(s.c_str(), shortBuf.data(), len) == len, s);
        HRX_FUZZ_CHECK(shortBuf[0] == '\0', s);
    }
    *out = buf.data();
    return true;
}

} // namespace

HRX_FUZZ_SANDBOX_ONLY()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider fdp(data, size);
    const std::string a = fdp.ConsumeRandomLengthString(512);
    const std::string b = fdp.ConsumeRandomLengthString(512);
    const std::vector<uint8_t> wideBytes = fdp.ConsumeRemainingBytes<uint8_t>();

    std::string upA, upB;
    const bool okA = Upper(a, &upA);
    const bool okB = Upper(b, &upB);
    if (okA) {
        std::string again;
        HRX_FUZZ_CHECK(Upper(upA, &again), upA); // upper-cased text is valid UTF-8
    }

    const int ab = HOLKCUnicodeUtf8StrCaseCmp(a.c_str(), b.c_str());
    const int ba = HOLKCUnicodeUtf8StrCaseCmp(b.c_str(), a.c_str());
    HRX_FUZZ_CHECK(ab >= -2 && ab <= 1, a);
    HRX_FUZZ_CHECK((ab == -2) == (!okA || !okB), a + "|" + b);
    if (ab != -2) {
        HRX_FUZZ_CHECK(ba == -ab, a + "|" + b);
        HRX_FUZZ_CHECK(HOLKCUnicodeUtf8StrCaseCmp(a.c_str(), a.c_str()) == 0, a);
        HRX_FUZZ_CHECK(HOLKCUnicodeUtf8StrCaseCmp(a.c_str(), upA.c_str()) == 0, a);
        HRX_FUZZ_CHECK(HOLKCUnicodeUtf8StrCaseCmp(upA.c_str(), upB.c_str()) == ab, a + "|" + b);
    }

    // The rest as UTF-16 units (unpaired surrogates included), terminated.
    std::vector<UChar> wide;
    for (size_t i = 0; i + 1 < wideBytes.size(); i += 2) {
        UChar u = static_cast<UChar>(wideBytes[i] | wideBytes[i + 1] << 8);
        if (u == 0)
            break;
        wide.push_back(u);
    }
    wide.push_back(0);
    const int cap = static_cast<int>(wide.size() % 4) + 1;
    auto *dst = static_cast<UChar *>(std::malloc(static_cast<size_t>(cap) * sizeof(UChar)));
    HRX_FUZZ_CHECK(dst != nullptr, "malloc");
    const int n = HOLKCUnicodeUtf16StrUpper(wide.data(), &dst, cap);
    if (n >= 0) {
        int len = 0;
        while (dst[len] != 0)
            ++len;
        HRX_FUZZ_CHECK(len == n, "utf-16 length");
    }
    std::free(dst);
    return 0;
}
