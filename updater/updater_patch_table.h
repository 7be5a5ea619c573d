// One row of a flash or boot-partition patch table: what is written where.
#pragma once

#include <cstdint>

struct UPDTPatchEntry {
    const char *name; // partition name as in the FIS directory; null ends a table
    const char *file; // image file, relative to the patch directory
    uint32_t start;   // flash start address in bytes
    uint32_t datalen; // bytes of image data
    uint32_t size;    // partition size in bytes
    int balance;      // spare erase blocks; negative when the data does not fit
    int delta;        // erase blocks gained (+) or given up (-) by rebalancing
    int fneedupdate;  // 1 when the partition is written (and restored on failure)
    int mandatory;    // 1 when the image must be in the patch
};

// Partition name to MTD device; a table ends with a pair of null pointers.
struct UPDTDevEntry {
    const char *name;
    const char *dev;
};
