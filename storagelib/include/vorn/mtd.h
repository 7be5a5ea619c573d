// MTD flash partitions: the boot loader's flash image directory, device
// geometry, erase, lock and unlock, and the two requests of the appliance's
// flash driver that re-describe a partition.
//
// Every operation opens its device, does its work, closes it and returns 0
// (or a count) on success and -1 on failure. Failures are logged to syslog;
// the process-wide error state is left alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <strings.h>
#include <cstring>

// One record of the flash image directory as it lies in flash (machine byte
// order). The name is NUL-terminated by the boot loader, but flash is not to
// be trusted: compare and print at most its 16 bytes (VORNMTDFisNameIs,
// "%.16s").
struct FIS_DIR_ENTRY {
    char name[16];
    uint32_t flash_base;  // the partition's address in the flash's address space
    uint32_t mem_base;    // load address of the image (not used)
    uint32_t size;        // bytes of flash reserved for the partition
    uint32_t entry_point; // (not used)
    uint32_t data_length; // bytes of image data in the partition
    uint8_t reserved[212];
    uint32_t desc_cksum; // (not used)
    uint32_t file_cksum; // (not used)
};
static_assert(sizeof(FIS_DIR_ENTRY) == 256);
static_assert(offsetof(FIS_DIR_ENTRY, name) == 0);
static_assert(offsetof(FIS_DIR_ENTRY, flash_base) == 16);
static_assert(offsetof(FIS_DIR_ENTRY, mem_base) == 20);
static_assert(offsetof(FIS_DIR_ENTRY, size) == 24);
static_assert(offsetof(FIS_DIR_ENTRY, entry_point) == 28);
static_assert(offsetof(FIS_DIR_ENTRY, data_length) == 32);
static_assert(offsetof(FIS_DIR_ENTRY, reserved) == 36);
static_assert(offsetof(FIS_DIR_ENTRY, desc_cksum) == 248);
static_assert(offsetof(FIS_DIR_ENTRY, file_cksum) == 252);

// Argument of the flash driver's directory-entry request: the record named
// `name` gets the new start, size and data length. Byte 15 of the name is
// always NUL (VORNMTDModifyFISEntry makes sure of it).
struct FIS_ENTRY_UPDATE {
    char name[16];
    uint32_t start;   // flash address
    uint32_t size;    // bytes
    uint32_t datalen; // bytes
};
static_assert(sizeof(FIS_ENTRY_UPDATE) == 28);
static_assert(offsetof(FIS_ENTRY_UPDATE, name) == 0);
static_assert(offsetof(FIS_ENTRY_UPDATE, start) == 16);
static_assert(offsetof(FIS_ENTRY_UPDATE, size) == 20);
static_assert(offsetof(FIS_ENTRY_UPDATE, datalen) == 24);

// Argument of the flash driver's partition request: the partition of the
// device it is issued on covers `size` bytes from flash address `start`.
struct MTD_PART_RESIZE {
    uint32_t start;
    uint32_t size;
};
static_assert(sizeof(MTD_PART_RESIZE) == 8);
static_assert(offsetof(MTD_PART_RESIZE, start) == 0);
static_assert(offsetof(MTD_PART_RESIZE, size) == 4);

// The flash driver's requests (write direction, type 'M').
constexpr unsigned long VORN_MTD_REQ_FIS_ENTRY =
    0x401c4d17UL; // FIS_ENTRY_UPDATE, on the directory device
constexpr unsigned long VORN_MTD_REQ_PART_RESIZE =
    0x40084d16UL; // MTD_PART_RESIZE, on the partition's device

constexpr int VORN_MTD_INFO_SIZE = 32; // bytes of the kernel's mtd_info_user

// Reads the directory from offset 0 of dev up to the first record whose first
// byte is 0xFF (not counted). Size query: buf null and bufSize 0. Copy: buf
// and bufSize > 0, the records one after the other. Both set *pBytes to 256 x
// the count. Returns the record count, or -1 (also when the device ends
// before the end marker, or the records do not fit in bufSize).
int VORNMTDGetPartitionInfo(const char *dev, void *buf, int bufSize, int *pBytes);

// Clears len bytes of buf (len >= 32) and fills the first 32 with the
// device's mtd_info_user.
int VORNMTDGetDeviceInfo(const char *dev, void *buf, unsigned len);

// Locks (lock exactly 1) or unlocks (any other value) the whole device.
int VORNMTDILock(const char *dev, int lock);
int VORNMTDUnlock(const char *dev);

// Erases the whole device, or {start, length} bytes of it (device offsets;
// the range must lie inside the device and length must not be 0).
int VORNMTDErasePartition(const char *dev);
int VORNMTDErasePartitionRange(const char *dev, unsigned start, unsigned length);

// One range of a series of erases: device offset and length.
struct VORN_MTD_RANGE {
    uint32_t start;
    uint32_t length;
};

// Erases each range as VORNMTDErasePartitionRange does (same checks and
// messages), but on one open device with one geometry read for the whole
// series. after, when not null, is called after every range with its result
// (0 / -1), also when the device could not be opened (every range -1).
// Returns the number of ranges that failed, or -1 for bad arguments.
int VORNMTDEraseRanges(const char *dev, const VORN_MTD_RANGE *ranges, int count,
                       void (*after)(const VORN_MTD_RANGE *range, int rc, void *ctx), void *ctx);

// Asks the flash driver to rewrite one directory entry (dev: the directory
// device) or to place dev's partition at flash address start with size bytes.
int VORNMTDModifyFISEntry(const char *dev, const FIS_ENTRY_UPDATE *entry);
int VORNMTDModifyPartitionSize(const char *dev, unsigned start, unsigned size);

// 1 when a directory record's name equals name without regard to case, reading
// at most the record's 16 bytes (a name of 16 characters fills them all and
// has no NUL); else 0, also for a null name.
inline int VORNMTDFisNameIs(const char (&recordName)[16], const char *name)
{
    if (name == nullptr)
        return 0;
    size_t len = strnlen(recordName, sizeof recordName);
    return strnlen(name, sizeof recordName + 1) == len && strncasecmp(recordName, name, len) == 0
               ? 1
               : 0;
}
