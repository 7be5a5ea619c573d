// The partition-table tool's old one-line form, as the storage library reads
// it from "/sbin/sfdisk -l -uS -N<n> /dev/<disk>" (the simulated appliance's
// stand-in prints the line given in /run/sim/sfdisk/<disk>). Property: the
// fields read are those of a plain model of the line: device, start, end,
// sectors and id, separated by blanks or tabs, each followed by one, on the
// line of the partition's own device with a count that is not negative.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "vorn/disk.h"

namespace {

bool Blank(char c)
{
    return c == ' ' || c == '\t';
}

struct Expected {
    bool ok = false;
    uint64_t start = 0;
    int type = 0;
    int64_t sectors = 0;
};

// The line as the reader sees it: its first 255 bytes, newline included.
Expected Model(std::string line)
{
    if (line.size() > 255)
        line.resize(255);
    // Only the partition's own device line counts.
    constexpr std::string_view kDevice = "/dev/sda1";
    if (!line.starts_with(kDevice) || line.size() == kDevice.size() || !Blank(line[kDevice.size()]))
        return {};
    std::vector<std::string> fields{std::string(kDevice)};
    size_t at = kDevice.size();
    for (int f = 1; f < 5; ++f) {
        while (at < line.size() && Blank(line[at]))
            ++at;
        size_t end = at;
        while (end < line.size() && !Blank(line[end]))
            ++end;
        if (end == line.size())
            return {};
        fields.push_back(line.substr(at, end - at));
        at = end;
    }
    Expected e;
    e.ok = true;
    e.start = std::strtoull(fields[1].c_str(), nullptr, 10);
    e.sectors = std::strtoll(fields[3].c_str(), nullptr, 10);
    if (e.sectors < 0)
        return {}; // a negative count is no size
    e.type = static_cast<int>(std::strtoul(fields[4].c_str(), nullptr, 16));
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
