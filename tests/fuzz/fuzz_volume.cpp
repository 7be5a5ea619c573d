// The volume-path grammar on arbitrary paths, compared with a model written
// from the grammar's description:
//  - a volume path is recognised by its prefix, tried in the order
//    "/volumeX" (type 2), "/volumeUSB" (4), "/volumeSATA" (8),
//    "/volumeGluster" (0x40), "/volume" (1); after "/volumeX" and "/volume"
//    only digits may follow up to the first "/" (or the end), and the number
//    is their value (0 for none); after the other three the number is what
//    atoi makes of the rest; no prefix: not a volume path, the result
//    untouched;
//  - the volume root is found by the first of ten scanf patterns that
//    assigns all its conversions (a path may stop right after the last
//    number), with the root written from the numbers read and cut to 127
//    bytes.
// Numbers too large for 32 bits, and names of 4095 bytes or more read by
// "%[^/]", are left to the implementation: such paths are not compared.
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "vorn/volume.h"

namespace {

bool Digit(char c)
{
    return c >= '0' && c <= '9';
}

bool Space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A number as scanf's %d (and atoi) reads it at the start of s: blanks,
// a sign, digits. *used: the bytes read; nothing when there are no digits.
// *fits: false when the value does not fit 32 bits.
std::optional<long long> ScanInt(std::string_view s, size_t *used, bool *fits)
{
    size_t i = 0;
    while (i < s.size() && Space(s[i]))
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        negative = s[i++] == '-';
    const size_t digits = i;
    long long v = 0;
    bool big = false;
    while (i < s.size() && Digit(s[i])) {
        if (v > 10000000000LL)
            big = true;
        else
            v = v * 10 + (s[i] - '0');
        ++i;
    }
    if (i == digits)
        return std::nullopt;
    *used = i;
    v = negative ? -v : v;
    *fits = *fits && !big && v >= INT32_MIN && v <= INT32_MAX;
    return v;
}

struct Parsed {
    int rc = 0;
    int32_t number = 0, type = 0;
    bool comparable = true;
};

Parsed ModelParse(std::string_view path)
{
    struct Prefix {
        std::string_view text;
        int32_t type;
        bool digitsOnly;
    };
    constexpr Prefix kPrefixes[] = {{"/volumeX", VOLUME_TYPE_X, true},
                                    {"/volumeUSB", VOLUME_TYPE_USB, false},
                                    {"/volumeSATA", VOLUME_TYPE_SATA, false},
                                    {"/volumeGluster", VOLUME_TYPE_GLUSTER, false},
                                    {"/volume", VOLUME_TYPE_INTERNAL, true}};
    Parsed p;
    for (const Prefix &prefix : kPrefixes) {
        if (!path.starts_with(prefix.text))
            continue;
        const std::string_view rest = path.substr(prefix.text.size());
        p.rc = 1;
        p.type = prefix.type;
        if (prefix.digitsOnly) {
            long long v = 0;
            for (char c : rest) {
                if (c == '/')
                    break;
                if (!Digit(c))
                    return Parsed{};
                v = v > 10000000000LL ? v : v * 10 + (c - '0');
            }
            p.comparable = v <= INT32_MAX;
            p.number = static_cast<int32_t>(p.comparable ? v : 0);
        } else {
            size_t used = 0;
            bool fits = true;
            const std::optional<long long> v = ScanInt(rest, &used, &fits);
            p.comparable = fits;
            p.number = v && fits ? static_cast<int32_t>(*v) : 0;
        }
        return p;
    }
    return p;
}

// scanf's matching of one pattern: literal bytes, %d, and %[^/] (a
// non-empty run of bytes other than "/"); returns the number of assigned
// conversions when the match stops (at a mismatch or the pattern's end).
struct Scan {
    int assigned = 0;
    long long n[3] = {};
    std::string name;
    bool comparable = true;
};

Scan Match(std::string_view path, std::string_view pattern)
{
    Scan s;
    size_t at = 0;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern.substr(i).starts_with("%d")) {
            size_t used = 0;
            const std::optional<long long> v = ScanInt(path.substr(at), &used, &s.comparable);
            if (!v)
                return s;
            s.n[s.assigned++] = *v;
            at += used;
            ++i;
        } else if (pattern.substr(i).starts_with("%[^/]")) {
            size_t end = at;
            while (end < path.size() && path[end] != '/')
                ++end;
            if (end == at)
                return s;
            s.name = std::string(path.substr(at, end - at));
            s.comparable = s.comparable && s.name.size() < 4095;
            ++s.assigned;
            at = end;
            i += 4;
        } else {
            if (at >= path.size() || path[at] != pattern[i])
                return s;
            ++at;
        }
    }
    return s;
}

struct Root {
    int rc = -1;
    std::string root;
    int32_t type = 0;
    bool comparable = true;
};

Root ModelRoot(std::string_view path)
{
    auto num = [](long long v) { return std::to_string(static_cast<int32_t>(v)); };
    auto cut = [](std::string s) { return s.substr(0, 127); };
    Root r;
    Scan s = Match(path, "/volume%d.snap_%d/");
    r.comparable = s.comparable;
    if (s.assigned == 2)
        return {0, cut("/volume" + num(s.n[0]) + ".snap_" + num(s.n[1])), VOLUME_TYPE_INTERNAL,
                r.comparable};
    s = Match(path, "/volume%d/");
    r.comparable = r.comparable && s.comparable;
    if (s.assigned == 1)
        return {0, cut("/volume" + num(s.n[0])), VOLUME_TYPE_INTERNAL, r.comparable};
    s = Match(path, "/volumeGluster%d/");
    r.comparable = r.comparable && s.comparable;
    if (s.assigned == 1)
        return {0, cut("/volumeGluster" + num(s.n[0])), VOLUME_TYPE_GLUSTER, r.comparable};
    s = Match(path, "/volumeX%d/");
    r.comparable = r.comparable && s.comparable;
    if (s.assigned == 1)
        return {0, cut("/volumeX" + num(s.n[0])), VOLUME_TYPE_X, r.comparable};
    s = Match(path, "/volumeUSB%d/usbshare%d-%d/");
    r.comparable = r.comparable && s.comparable;
    if (s.assigned == 3)
        return {0, cut("/volumeUSB" + num(s.n[0]) + "/usbshare" + num(s.n[1]) + "-" + num(s.n[2])),
                VOLUME_TYPE_USB, r.comparable};
    s = Match(path, "/volumeUSB%d/%[^/]");
    r.comparable = r.comparable && s.comparable;
    if (s.assigned == 2 && s.name.starts_with("usbshare"))
        return {0, cut("/volumeUSB" + num(s.n[0]) + "/" + s.name), VOLUME_TYPE_USB, r.comparable};
    s = Match(path, "/volumeSATA%d/satashare%d-%d/");
    r.comparable = r.comparable && s.comparable;
    if (s.assigned == 3)
        return {0,
                cut("/volumeSATA" + num(s.n[0]) + "/satashare" + num(s.n[1]) + "-" + num(s.n[2])),
                VOLUME_TYPE_SATA, r.comparable};
    s = Match(path, "/volumeSATA%d/%[^/]");
    r.comparable = r.comparable && s.comparable;
    if (s.assigned == 2 && s.name == "satashare")
        return {0, cut("/volumeSATA" + num(s.n[0]) + "/satashare"), VOLUME_TYPE_SATA, r.comparable};
    const bool share = path.starts_with("/volumeSATA/satashare");
    s = Match(path, "/volumeSATA/satashare%d-%d/");
    r.comparable = r.comparable && s.comparable;
    if (s.assigned == 2 && share)
        return {0, "/volumeSATA/satashare" + num(s.n[0]) + "-" + num(s.n[1]), VOLUME_TYPE_SATA,
                r.comparable};
    if (share)
        return {0, "/volumeSATA/satashare", VOLUME_TYPE_SATA, r.comparable};
    return r;
}

} // namespace

HRX_FUZZ_SANDBOX_ONLY()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string path(reinterpret_cast<const char *>(data),
                           strnlen(reinterpret_cast<const char *>(data), size));

    VOLUME_PATH_INFO info{-7, -7};
    const int parsed = VORNVolumePathParse(path.c_str(), &info);
    const Parsed want = ModelParse(path);
    HRX_FUZZ_CHECK(parsed == want.rc, path);
    if (parsed == 1) {
        HRX_FUZZ_CHECK(info.type == want.type, path);
        if (want.comparable)
            HRX_FUZZ_CHECK(info.number == want.number, path);
    } else {
        HRX_FUZZ_CHECK(info.number == -7 && info.type == -7, path);
    }

    VOLUME_ROOT_INFO root;
    std::memset(&root, 'x', sizeof root);
    const int got = VORNVolumePathRootGet(path.c_str(), &root);
    const Root wantRoot = ModelRoot(path);
    if (!wantRoot.comparable)
        return 0;
    HRX_FUZZ_CHECK(got == wantRoot.rc, path);
    if (got == 0) {
        HRX_FUZZ_CHECK(std::memchr(root.szRoot, 0, sizeof root.szRoot) != nullptr, path);
        HRX_FUZZ_CHECK(root.szRoot == wantRoot.root, path + " gives " + root.szRoot);
        HRX_FUZZ_CHECK(root.type == wantRoot.type, path);
    }
    return 0;
}
