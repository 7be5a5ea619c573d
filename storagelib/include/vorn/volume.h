// The volume-path grammar: which paths are volumes, of which kind and with
// which number, and the volume root a path lies below.
#pragma once

#include <cstdint>

// Volume types (single bits).
enum : int32_t {
    VOLUME_TYPE_INTERNAL = 0x01, // "/volume<n>"
    VOLUME_TYPE_X = 0x02,        // "/volumeX<n>"
    VOLUME_TYPE_USB = 0x04,      // "/volumeUSB<n>"
    VOLUME_TYPE_SATA = 0x08,     // "/volumeSATA<n>"
    VOLUME_TYPE_GLUSTER = 0x40,  // "/volumeGluster<n>"
};

struct VOLUME_PATH_INFO {
    int32_t number;
    int32_t type; // VOLUME_TYPE_*
};

struct VOLUME_ROOT_INFO {
    char szRoot[128]; // the volume root, cut to 127 bytes
    int32_t type;     // VOLUME_TYPE_*
};

// 1 when path is a volume path (*out filled), 0 when it is not (*out
// untouched), -1 with 0x0D00 for a NULL argument.
int VORNVolumePathParse(const char *path, VOLUME_PATH_INFO *out);
// 0 when path lies below a volume root (*out filled), else -1 (0x0D00
// recorded for a NULL argument).
int VORNVolumePathRootGet(const char *path, VOLUME_ROOT_INFO *out);
