/*
 * Classifies storage paths by their volume mount-point prefix. VORNVolumePathParse matches a path
 * against a prefix table and reports the volume type and the number after the prefix.
 * VORNVolumePathRootGet tries a fixed set of path forms with sscanf and writes the matched form's
 * root directory, rebuilt from the parsed numbers, into the caller's buffer.
 */
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <syslog.h>

#include "holkc/err.h"
#include "vorn/volume.h"
#include "holkc/log.h"

namespace {

struct VolumePrefix {
    std::string_view prefix;
    int32_t type;
    bool digitsOnly; // only digits may follow, up to the end or the first "/"
};

// Compared in this order: the longer prefixes first, the bare "/volume" last.
constexpr VolumePrefix kVolumePrefixes[] = {
    {"/volumeX", VOLUME_TYPE_X, true},        {"/volumeUSB", VOLUME_TYPE_USB, false},
    {"/volumeSATA", VOLUME_TYPE_SATA, false}, {"/volumeGluster", VOLUME_TYPE_GLUSTER, false},
    {"/volume", VOLUME_TYPE_INTERNAL, true},
};

// The leading decimal number of s as atoi reads it (0 when there is none),
// without atoi's undefined result for numbers that do not fit an int.
int32_t LeadingNumber(const char *s)
{
    // strtoll stops at the first non-digit, so "12/share" gives 12 and an empty rest gives 0.
    return static_cast<int32_t>(std::strtoll(s, nullptr, 10));
}

bool DigitsUpToSlash(const char *s)
{
    for (; *s != '\0' && *s != '/'; ++s) {
        if (!std::isdigit(static_cast<unsigned char>(*s))) {
            return false;
        }
    }
    return true;
}

} // namespace

int VORNVolumePathParse(const char *path, VOLUME_PATH_INFO *out)
{
    if (path == nullptr || out == nullptr) {
        HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
        return -1;
    }
    const std::string_view p(path);
    // The first matching prefix decides: "/volumeUSB3" also starts with "/volume", which is why
    // the bare prefix comes last.
    for (const VolumePrefix &v : kVolumePrefixes) {
        if (!p.starts_with(v.prefix)) {
            continue;
        }
        const char *rest = path + v.prefix.size();
        if (v.digitsOnly && !DigitsUpToSlash(rest)) {
            // A failed digits check ends the search rather than trying later prefixes. "/volumeXY"
            // fails on /volumeX and is never retried as /volume, and "/volume1a" is unsupported.
            break;
        }
        // Prefixes without the digits rule accept anything after them, so "/volumeUSBx" gives
        // number 0. A bare "/volume" also passes, with number 0.
        out->number = LeadingNumber(rest);
        out->type = v.type;
        return 1;
    }
    HOLKC_LOG(LOG_DEBUG, "NOT supported volume path: %s", path);
    return 0;
}

int VORNVolumePathRootGet(const char *path, VOLUME_ROOT_INFO *out)
{
    if (path == nullptr || out == nullptr) {
        HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
        return -1;
    }
    char *root = out->szRoot;
    const size_t rootSize = sizeof out->szRoot;
    int volume = 0;
    int a = 0;
    int b = 0;
    // The share name of the USB and SATA forms; the width keeps a long path
    // component inside the buffer.
    char name[4096] = {};
#define VORN_NAME_CONVERSION "%4095[^/]"
    static_assert(sizeof name == 4096, "the width above is sizeof name - 1");

    // This form is tested before the plain one because sscanf counts only assignments. For
    // "/volume1.snap_2/x" the plain pattern also returns 1, having read 1 before its "/" failed to
    // match.
    if (sscanf(path, "/volume%d.snap_%d/%*s", &volume, &a) == 2) {
        snprintf(root, rootSize, "%s%d.snap_%d", "/volume", volume, a);
        out->type = VOLUME_TYPE_INTERNAL;
    } else if (sscanf(path, "/volume%d/%*s", &volume) == 1) {
        snprintf(root, rootSize, "%s%d", "/volume", volume);
        out->type = VOLUME_TYPE_INTERNAL;
    } else if (sscanf(path, "/volumeGluster%d/%*s", &volume) == 1) {
        snprintf(root, rootSize, "%s%d", "/volumeGluster", volume);
        out->type = VOLUME_TYPE_GLUSTER;
    } else if (sscanf(path, "/volumeX%d/%*s", &volume) == 1) {
        snprintf(root, rootSize, "%s%d", "/volumeX", volume);
        out->type = VOLUME_TYPE_X;
    } else if (sscanf(path, "/volumeUSB%d/usbshare%d-%d/%*s", &volume, &a, &b) == 3) {
        snprintf(root, rootSize, "%s%d/%s%d-%d", "/volumeUSB", volume, "usbshare", a, b);
        out->type = VOLUME_TYPE_USB;
    } else if (sscanf(path, "/volumeUSB%d/" VORN_NAME_CONVERSION "*/%*s", &volume, name) == 2 &&
               std::strncmp(name, "usbshare", 8) == 0) {
        snprintf(root, rootSize, "%s%d/%s", "/volumeUSB", volume, name);
        out->type = VOLUME_TYPE_USB;
    } else if (sscanf(path, "/volumeSATA%d/satashare%d-%d/%*s", &volume, &a, &b) == 3) {
        snprintf(root, rootSize, "%s%d/%s%d-%d", "/volumeSATA", volume, "satashare", a, b);
        out->type = VOLUME_TYPE_SATA;
    } else if (sscanf(path, "/volumeSATA%d/" VORN_NAME_CONVERSION "*/%*s", &volume, name) == 2 &&
               std::strcmp(name, "satashare") == 0) {
        snprintf(root, rootSize, "%s%d/%s", "/volumeSATA", volume, "satashare");
        out->type = VOLUME_TYPE_SATA;
    } else if (std::strncmp(path, "/volumeSATA/satashare", 21) == 0) {
        if (sscanf(path, "/volumeSATA/satashare%d-%d/%*s", &a, &b) == 2) {
            snprintf(root, rootSize, "%s/%s%d-%d", "/volumeSATA", "satashare", a, b);
        } else {
            snprintf(root, rootSize, "%s/%s", "/volumeSATA", "satashare");
        }
        out->type = VOLUME_TYPE_SATA;
    } else {
        return -1;
    }
#undef VORN_NAME_CONVERSION
    return 0;
}
