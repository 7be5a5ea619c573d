#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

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
    const char *start = nullptr;
    const char *sectors = nullptr;
    const char *id = nullptr;
};

// line: what follows the device name.
bool SplitDeviceLine(const char *line, DeviceLine *out)
{
    const char *p = SkipBlanks(line);
    out->start = p;
    p = SkipField(p);
    if (*p == '\0') {
        return false;
    }
    p = SkipBlanks(SkipField(SkipBlanks(p))); // the end sector
    out->sectors = p;
    p = SkipField(p);
    if (*p == '\0') {
        return false;
    }
    p = SkipBlanks(p);
    out->id = p;
    p = SkipField(p);
    return *p != '\0';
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
    HOLKCPipe pipe(
        HOLKCProcPopen("/sbin/sfdisk", "r", "-l", "-uS", partOption, diskPath, nullptr));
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
    const int64_t sectors = std::strtoll(fields.sectors, nullptr, 10);
    // A negative count is no size; the caller's values stay as they were,
    // as for every other failure.
    if (sectors < 0) {
        return -1;
    }
    *pStart = std::strtoull(fields.start, nullptr, 10);
    *pType = static_cast<int>(std::strtoul(fields.id, nullptr, 16));
    return sectors;
}
