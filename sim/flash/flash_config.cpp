// Flash descriptions: the default layout, the text forms, the checks and
// the directory records they produce.
#include <strings.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "simflash/flash.h"

namespace simflash {
namespace {

// Accepts decimal, or hexadecimal after a 0x or 0X prefix. The whole text must be digits of that
// base, with no sign or blanks, and the value at most max. "0x10" gives 16. "0x" alone stays
// decimal, stops at the x and is refused.
bool ParseNumber(std::string_view text, uint64_t max, uint64_t *out)
{
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    if (text.empty())
        return false;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
    if (ec != std::errc() || p != text.data() + text.size() || v > max)
        return false;
    *out = v;
    return true;
}

bool ParseU32(std::string_view text, uint32_t *out)
{
    uint64_t v = 0;
    if (!ParseNumber(text, UINT32_MAX, &v))
        return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and an empty text gives one empty piece, so
// the callers see and judge every gap.
std::vector<std::string_view> Split(std::string_view text, char sep)
{
    std::vector<std::string_view> out;
    size_t from = 0;
    for (;;) {
        size_t at = text.find(sep, from);
        out.push_back(
            text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos)
            break;
        from = at + 1;
    }
    return out;
}

} // namespace

// Lays six partitions over the first 37 erase blocks, at offsets that scale with erase_size. With
// e = 0x10000, RedBoot spans 0x20000 bytes and holds e + e/4 + 0x123 = 0x14123 bytes of data.
FlashConfig DefaultFlash(uint32_t erase_size, uint32_t base)
{
    const uint32_t e = erase_size;
    FlashConfig config;
    config.base = base;
    config.erase_size = e;
    // Data lengths end inside a block, so that rounding to blocks shows.
    config.parts = {
        {"RedBoot", 0, 2 * e, e + e / 4 + 0x123},
        {"zImage", 2 * e, 12 * e, 9 * e + e / 2 + 0x45},
        {"rd.gz", 14 * e, 20 * e, 15 * e + e / 8 + 0x67},
        {"vendor", 34 * e, e, e / 2 + 0x89},
        {"RedBoot Config", 35 * e, e, std::min<uint32_t>(0x1000, e)},
        {"FIS Directory", 36 * e, e, e},
    };
    return config;
}

FlashConfig FixedLayoutFlash()
{
    constexpr uint32_t e = kFixedEraseSize;
    FlashConfig config;
    config.base = 0;
    config.erase_size = e;
    config.locked = false;
    config.fixed_blocks = kFixedUsableBlocks;
    const struct {
        const char *name;
        uint32_t blocks;
        uint32_t datalen;
    } parts[] = {
        {"RedBoot", 16, 9 * e + 0x321},    {"RedBoot Config", 2, 0x1000},
        {"zImage", 128, 100 * e + 0x1235}, {"rd.gz", 256, 201 * e + 0x77},
        {"vendor", 4, 2 * e + 0x89},       {"splash", 8, 5 * e + 0x10},
        {"recovery", 32, 20 * e + 0x2001}, {"spare", 16, 0x40},
    };
    // Partitions follow one another from offset 0, as the fixed-layout check demands: RedBoot at
    // 0, RedBoot Config at block 16, zImage at block 18, and so on up to 462 blocks in all.
    uint32_t at = 0;
    for (const auto &p : parts) {
        config.parts.push_back({p.name, at, p.blocks * e, p.datalen});
        at += p.blocks * e;
    }
    return config;
}

bool ParseLayout(std::string_view text, std::vector<Partition> *out, std::string *err)
{
    std::vector<Partition> parts;
    // An empty layout still yields one empty item, which has one field and is refused. Names
    // longer than 15 characters are refused here, as in CheckConfig.
    for (std::string_view item : Split(text, ',')) {
        std::vector<std::string_view> f = Split(item, ':');
        Partition p;
        if (f.size() != 4 || f[0].empty() || f[0].size() > 15 || !ParseU32(f[1], &p.offset) ||
            !ParseU32(f[2], &p.size) || !ParseU32(f[3], &p.datalen)) {
            *err = "bad partition \"" + std::string(item) + "\" (want name:offset:size:datalen)";
            return false;
        }
        p.name = std::string(f[0]);
        parts.push_back(std::move(p));
    }
    *out = std::move(parts);
    return true;
}

bool ParseConfig(std::string_view text, FlashConfig *out, std::string *err)
{
    // Only this exact word selects the fixed layout. Any other text is read as settings over the
    // default flash.
    if (text == "fixed") {
        *out = FixedLayoutFlash();
        return CheckConfig(*out, err);
    }
    FlashConfig config = DefaultFlash();
    bool have_layout = false;
    std::vector<Partition> layout;
    if (text != "default") {
        // Items are separated by ';' and empty ones are skipped, so an empty text means the
        // default. A later item overrides an earlier one with the same key.
        for (std::string_view item : Split(text, ';')) {
            if (item.empty())
                continue;
            size_t eq = item.find('=');
            std::string_view key = item.substr(0, eq);
            std::string_view value =
                eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
            // A key whose value does not parse falls through every test to the error below. So
            // does an unknown key, or "unlocked" given a value.
            if (key == "erase" && ParseU32(value, &config.erase_size))
                continue;
            if (key == "base" && ParseU32(value, &config.base))
                continue;
            if (key == "unlocked" && eq == std::string_view::npos) {
                config.locked = false;
                continue;
            }
            if (key == "layout") {
                if (!ParseLayout(value, &layout, err))
                    return false;
                have_layout = true;
                continue;
            }
            *err = "bad flash description item \"" + std::string(item) + "\"";
            return false;
        }
    }
    // The default layout is rebuilt for the parsed erase size and base, because its offsets and
    // lengths are multiples of the erase size. A given layout then replaces its partitions.
    FlashConfig sized = DefaultFlash(config.erase_size, config.base);
    sized.locked = config.locked;
    if (have_layout)
        sized.parts = std::move(layout);
    if (!CheckConfig(sized, err))
        return false;
    *out = std::move(sized);
    return true;
}

// Matches the name without regard to case. Without such a partition, the last one holds the
// directory. With no partitions at all the result is -1, so callers check for that first.
int DirectoryDevice(const FlashConfig &config)
{
    for (size_t i = 0; i < config.parts.size(); ++i) {
        if (strcasecmp(config.parts[i].name.c_str(), "FIS Directory") == 0)
            return static_cast<int>(i);
    }
    return static_cast<int>(config.parts.size()) - 1;
}

bool CheckConfig(const FlashConfig &config, std::string *err)
{
    const uint32_t e = config.erase_size;
    // A power of two has one bit set, so e & (e - 1) is zero: 0x2000 passes, while 0x3000 leaves
    // 0x2000 and fails.
    if (e < kMinEraseSize || (e & (e - 1)) != 0) {
        *err = "erase size must be a power of two from 0x1000";
        return false;
    }
    if (config.parts.empty() || config.parts.size() > static_cast<size_t>(kMaxDevices)) {
        *err = "between 1 and 8 partitions";
        return false;
    }
    uint64_t end = 0;
    for (const Partition &p : config.parts) {
        if (p.name.empty() || p.name.size() > 15) {
            *err = "partition names have 1 to 15 characters";
            return false;
        }
        if (p.offset % e != 0 || p.size % e != 0 || p.size == 0) {
            *err = "partition \"" + p.name + "\" is not a whole number of erase blocks";
            return false;
        }
        if (p.datalen > p.size) {
            *err = "partition \"" + p.name + "\" holds more data than it is long";
            return false;
        }
        // Ends are summed in 64 bits, so a partition reaching past 4 GiB is caught rather than
        // wrapped.
        end = std::max<uint64_t>(end, uint64_t{p.offset} + p.size);
    }
    if (uint64_t{config.base} + end > (uint64_t{1} << 32)) {
        *err = "the flash does not fit in the 32-bit address space above its base";
        return false;
    }
    if (end / e > kMaxBlocks) {
        *err = "the flash has more than 65536 erase blocks";
        return false;
    }
    for (size_t i = 0; i < config.parts.size(); ++i) {
        for (size_t j = i + 1; j < config.parts.size(); ++j) {
            const Partition &a = config.parts[i];
            const Partition &b = config.parts[j];
            // Ranges are half-open: a at [0, 0x2000) and b at [0x2000, 0x4000) share no byte and
            // pass.
            if (uint64_t{a.offset} < uint64_t{b.offset} + b.size &&
                uint64_t{b.offset} < uint64_t{a.offset} + a.size) {
                *err = "partitions \"" + a.name + "\" and \"" + b.name + "\" overlap";
                return false;
            }
        }
    }
    // A fixed layout has no directory, so the directory check further down does not apply to it.
    if (config.fixed_blocks != 0) {
        // The driver cuts its partitions one after the other from offset 0.
        uint32_t at = 0;
        for (const Partition &p : config.parts) {
            if (p.offset != at) {
                *err = "fixed-layout partitions lie one after the other from offset 0";
                return false;
            }
            at += p.size;
        }
        if (config.parts.size() != static_cast<size_t>(kFixedPartitions) ||
            at / e > config.fixed_blocks || config.fixed_blocks > kMaxBlocks) {
            *err = "a fixed-layout flash has eight partitions within its usable blocks";
            return false;
        }
        return true;
    }
    const Partition &d = config.parts[DirectoryDevice(config)];
    // An explicit directory may hold a different number of records than there are partitions. The
    // end marker needs room for one more record.
    size_t records = config.directory.empty() ? config.parts.size() : config.directory.size();
    if ((records + (config.directory_end_marker ? 1 : 0)) * sizeof(FisRecord) > d.size) {
        *err = "the directory does not fit in its partition";
        return false;
    }
    return true;
}

FisRecord MakeRecord(std::string_view name, uint32_t flash_base, uint32_t size, uint32_t datalen)
{
    FisRecord r;
    std::memset(&r, 0, sizeof r);
    // The record is zeroed first, so every byte, padding included, is fixed. The name is cut short
    // enough to leave at least one NUL at its end.
    std::memcpy(r.name, name.data(), std::min<size_t>(name.size(), sizeof r.name - 1));
    r.flash_base = flash_base;
    r.size = size;
    r.data_length = datalen;
    return r;
}

std::vector<FisRecord> DirectoryFor(const FlashConfig &config)
{
    // An explicit directory is returned as it stands.
    if (!config.directory.empty())
        return config.directory;
    std::vector<FisRecord> out;
    for (const Partition &p : config.parts) {
        // Each record's flash_base is absolute: the base plus the partition's offset.
        FisRecord r = MakeRecord(p.name, config.base + p.offset, p.size, p.datalen);
        // Load and entry addresses as a boot loader would keep them; the
        // updater does not read them, but they must survive its rewrites.
        if (p.name == "zImage")
            r.mem_base = r.entry_point = 0x00008000;
        if (p.name == "rd.gz")
            r.mem_base = 0x00800000;
        out.push_back(r);
    }
    return out;
}

} // namespace simflash
