#include <cctype>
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
//   device  [*]  start  end  #sectors  id  system...
// Only blanks and tabs separate fields (the line's newline belongs to the
// last one), and each field read must be followed by a separator. The device
// field is skipped whatever it names ("/dev/sda1", "/dev/mmcblk0p1", or
// nothing at all on a line that begins with a blank). The tool marks a
// bootable partition with "*" in a column of its own after the device: the
// flag is passed over and the numbers are read after it.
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

// Fields are converted as copies: strtoull and friends skip leading white
// space, and a field of a form feed or vertical tab must not borrow the
// digits of the field after it.
bool SplitDeviceLine(const char *line, DeviceLine *out)
{
    const char *p = SkipBlanks(SkipField(line)); // the device name
    if (p[0] == '*' && IsBlank(p[1])) {
        p = SkipBlanks(p + 1); // the boot flag
    }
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

// A field read as a number is read as far as its leading digits go, and
// must have at least one: a line whose numbers are words is not a partition
// (a newer tool's "Disk /dev/sda: 64 MiB, ..." summary, anything but the
// boot flag where the start belongs), and a sign is no digit (a negative
// count is no size).
bool LeadsWithDigit(const std::string &field, bool hex)
{
    const unsigned char c = static_cast<unsigned char>(field[0]);
    return hex ? std::isxdigit(c) != 0 : std::isdigit(c) != 0;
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
    DeviceLine fields;
    if (!SplitDeviceLine(line, &fields) || !LeadsWithDigit(fields.start, false) ||
        !LeadsWithDigit(fields.sectors, false) || !LeadsWithDigit(fields.id, true)) {
        return -1;
    }
    const int64_t sectors = std::strtoll(fields.sectors.c_str(), nullptr, 10);
    *pStart = std::strtoull(fields.start.c_str(), nullptr, 10);
    *pType = static_cast<int>(std::strtoul(fields.id.c_str(), nullptr, 16));
    return sectors;
}
