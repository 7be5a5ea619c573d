// The partition-table tool's old one-line form, as the storage library reads
// it from "/sbin/sfdisk -l -uS -N<n> /dev/<disk>" (the simulated appliance's
// stand-in prints the line given in /run/sim/sfdisk/<disk>). Property: the
// answer is that of a model of the listing line written from its description
// alone: the line as read (at most 255 bytes), its first field skipped
// whatever it holds, a boot flag (a lone "*" field) after it skipped too,
// then start, end, sector count and type, each ended by a blank or tab; the
// start, the count and the type each begin with a digit of their base and
// are converted with strtoull, strtoll and strtoul (base 16); anything else
// is a failure that leaves the caller's values alone.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "vorn/disk.h"

namespace {

// Field separators of the listing: blanks and tabs, nothing else.
bool Separator(char c)
{
    return c == ' ' || c == '\t';
}

struct Expected {
    bool ok = false;
    uint64_t start = 0;
    int type = 0;
    int64_t sectors = 0;
};

// A cursor over the line as read, which ends at its terminating NUL.
struct Cursor {
    std::string_view line;
    size_t at = 0;
    bool AtEnd() const { return at >= line.size(); }
    void SkipSeparators()
    {
        while (!AtEnd() && Separator(line[at]))
            ++at;
    }
    std::string_view Field()
    {
        size_t from = at;
        while (!AtEnd() && !Separator(line[at]))
            ++at;
        return line.substr(from, at - from);
    }
};

bool Digit(char c, int base)
{
    if (c >= '0' && c <= '9')
        return true;
    return base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
}

// line: the text the tool printed for the partition, newline included.
Expected Model(std::string_view line)
{
    // One read of at most 255 bytes.
    Cursor c{line.substr(0, 255)};
    // Field 1: up to the first separator (nothing when the line begins with
    // one), then the separators after it.
    c.Field();
    c.SkipSeparators();
    // The boot flag of a bootable partition: a field of "*" alone, then the
    // separators after it. Any other field is the start.
    {
        const Cursor before = c;
        if (c.Field() == "*" && !c.AtEnd())
            c.SkipSeparators();
        else
            c = before;
    }
    // Field 2, the start; the line must go on after it.
    const std::string_view start = c.Field();
    if (c.AtEnd())
        return {};
    // Field 3, the end sector, is skipped with the separators around it.
    c.SkipSeparators();
    c.Field();
    c.SkipSeparators();
    // Field 4, the count; field 5, the type; each followed by a separator.
    const std::string_view sectors = c.Field();
    if (c.AtEnd())
        return {};
    c.SkipSeparators();
    const std::string_view type = c.Field();
    if (c.AtEnd())
        return {};
    // Numbers begin with a digit of their base.
    if (start.empty() || !Digit(start[0], 10) || sectors.empty() || !Digit(sectors[0], 10) ||
        type.empty() || !Digit(type[0], 16))
        return {};
    // The conversions the description names, each on the field alone.
    Expected e;
    e.ok = true;
    e.start = std::strtoull(std::string(start).c_str(), nullptr, 10);
    e.sectors = std::strtoll(std::string(sectors).c_str(), nullptr, 10);
    e.type = static_cast<int>(std::strtoul(std::string(type).c_str(), nullptr, 16));
    return e;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    hrxfuzz::RequireSandbox();
    mkdir("/run/sim/sfdisk", 0755);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string line(reinterpret_cast<const char *>(data), size);
    // One line of the answer: the stand-in's fixture holds "<n>:<text>" lines.
    line = line.substr(0, line.find_first_of(std::string("\n\0", 2)));
    hrxfuzz::WriteFile("/run/sim/sfdisk/sda", "1:" + line + "\n");

    uint64_t start = 7;
    int type = 7;
    const int64_t sectors = RCPartitionConfigs(1, "/dev/sda", &start, &type);
    const Expected want = Model(line + "\n");
    if (!want.ok) {
        HRX_FUZZ_CHECK(sectors == -1 && start == 7 && type == 7, line);
        return 0;
    }
    HRX_FUZZ_CHECK(sectors == want.sectors && start == want.start && type == want.type, line);
    return 0;
}
