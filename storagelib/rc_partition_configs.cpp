#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "holkc/owners.h"
#include "holkc/popen.h"
#include "holkc/proc.h"
#include "vorn/disk.h"

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

const char *SkipBlanks(const char *p)
{
    while (IsBlank(*p)) {
        ++p;
    }
    return p;
}

const char *SkipField(const char *p)
{
    while (*p != '\0' && !IsBlank(*p)) {
        ++p;
    }
    return p;
}

// The fields of one device line of the listing:
//   device  start  end  #sectors  id  system...
// Only blanks and tabs separate fields (the line's newline belongs to the
// last one), and each field read must be followed by a separator.
struct DeviceLine {
    std::string start;
    std::string sectors;
    std::string id;
};

// The field at p (up to the next blank, tab or the end of the line); false
// when the line ends in it, with no separator after it.
bool TakeField(const char **p, std::string *out)
{
    const char *end = SkipField(*p);
    out->assign(*p, end);
    *p = end;
    return *end != '\0';
}

// line: what follows the device name. Fields are converted as copies:
// strtoull and friends skip leading white space, and a field of a form feed
// or vertical tab must not borrow the digits of the field after it.
bool SplitDeviceLine(const char *line, DeviceLine *out)
{
    const char *p = SkipBlanks(line);
    if (!TakeField(&p, &out->start)) {
        return false;
    }
    p = SkipBlanks(SkipField(SkipBlanks(p))); // the end sector
    if (!TakeField(&p, &out->sectors)) {
        return false;
    }
    p = SkipBlanks(p);
    return TakeField(&p, &out->id);
}

} // namespace

int64_t RCPartitionConfigs(int partNo, const char *szDisk, uint64_t *pStart, int *pType)
{
    if (szDisk == nullptr || partNo <= 0 || pStart == nullptr || pType == nullptr) {
        return -1;
    }
    if (std::strncmp(szDisk, "/dev/", 5) == 0) {
        szDisk += 5;
    }
    char partOption[64];
    char diskPath[64];
    snprintf(partOption, sizeof partOption, "-N%d", partNo);
    // A cut name would name another device: refuse it rather than ask about
    // the wrong disk.
    const int len = snprintf(diskPath, sizeof diskPath, "/dev/%s", szDisk);
    if (len < 0 || static_cast<size_t>(len) >= sizeof diskPath) {
        return -1;
    }
    HOLKCPipe pipe(HOLKCProcPopen("/sbin/sfdisk", "r", "-l", "-uS", partOption, diskPath, nullptr));
    if (!pipe) {
        return -1;
    }
    char line[256];
    if (HOLKCProcFgets(line, sizeof line, pipe.get()) == nullptr) {
        return -1;
    }
    // Only the partition's own device line describes it: a newer tool
    // begins with a "Disk ..." summary, which would read as an empty
    // partition at sector 0.
    char device[sizeof diskPath + 16];
    const int devLen = snprintf(device, sizeof device, "%s%d", diskPath, partNo);
    if (std::strncmp(line, device, static_cast<size_t>(devLen)) != 0 || !IsBlank(line[devLen])) {
        return -1;
    }
    DeviceLine fields;
    if (!SplitDeviceLine(line + devLen, &fields)) {
        return -1;
    }
    const int64_t sectors = std::strtoll(fields.sectors.c_str(), nullptr, 10);
    // A negative count is no size; the caller's values stay as they were,
    // as for every other failure.
    if (sectors < 0) {
        return -1;
    }
    *pStart = std::strtoull(fields.start.c_str(), nullptr, 10);
    *pType = static_cast<int>(std::strtoul(fields.id.c_str(), nullptr, 16));
    return sectors;
}
