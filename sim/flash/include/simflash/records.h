// On-flash and on-disk records of the simulated appliance's flash, shared by
// the fixture builder (host side) and the device layer (every process in the
// sandbox, native and armhf). These are our own definitions of the boot
// loader's directory record and of the layer's state file; they deliberately
// do not come from the updater's headers, so that the simulator checks the
// production code instead of agreeing with it by construction.
//
// All multi-byte fields are in the machine's byte order. Both machines that
// read these files (x86_64 and 32-bit ARM) are little-endian, and every field
// has a fixed width, so a 32-bit and a 64-bit process see the same layout.
#pragma once

#include <cstddef>
#include <cstdint>

namespace simflash {

// One record of the flash image directory: 256 bytes.
struct FisRecord {
    char name[16];        // NUL-terminated
    uint32_t flash_base;  // flash address of the partition
    uint32_t mem_base;    // load address of the image
    uint32_t size;        // bytes of flash reserved for the partition
    uint32_t entry_point; // entry address of the image
    uint32_t data_length; // bytes of image data
    uint8_t reserved[212];
    uint32_t desc_cksum;
    uint32_t file_cksum;
};
static_assert(sizeof(FisRecord) == 256);
static_assert(offsetof(FisRecord, name) == 0);
static_assert(offsetof(FisRecord, flash_base) == 16);
static_assert(offsetof(FisRecord, mem_base) == 20);
static_assert(offsetof(FisRecord, size) == 24);
static_assert(offsetof(FisRecord, entry_point) == 28);
static_assert(offsetof(FisRecord, data_length) == 32);
static_assert(offsetof(FisRecord, reserved) == 36);
static_assert(offsetof(FisRecord, desc_cksum) == 248);
static_assert(offsetof(FisRecord, file_cksum) == 252);

// Argument of the flash driver's directory-entry request 0x401c4d17.
struct FisEntryUpdate {
    char name[16]; // at most 15 characters, NUL-padded
    uint32_t flash_start;
    uint32_t size;
    uint32_t data_length;
};
static_assert(sizeof(FisEntryUpdate) == 28);
static_assert(offsetof(FisEntryUpdate, flash_start) == 16);
static_assert(offsetof(FisEntryUpdate, size) == 20);
static_assert(offsetof(FisEntryUpdate, data_length) == 24);

// Argument of the flash driver's partition request 0x40084d16.
struct PartResize {
    uint32_t start; // flash address
    uint32_t size;  // bytes
};
static_assert(sizeof(PartResize) == 8);

inline constexpr unsigned long kReqFisEntry = 0x401c4d17UL;
inline constexpr unsigned long kReqPartResize = 0x40084d16UL;
// Requests of the fixed-layout flash driver, all on /dev/mtd0: format (the
// number of usable erase blocks passed as the argument value itself),
// partition (address of eight u32 block counts, partition 0 first) and read
// layout (address of eight pairs of u32: size and data length in bytes).
inline constexpr unsigned long kReqFixedFormat = 0x40044d18UL;
inline constexpr unsigned long kReqFixedPartition = 0x40044d19UL;
inline constexpr unsigned long kReqFixedLayout = 0x80044d1aUL;
inline constexpr int kFixedPartitions = 8;
inline constexpr long kSysDriverBuffer = 405;
// Requests of the hardware control device /dev/vornbios: a 136-byte event,
// the 308-byte power-on schedule, a 7-byte clock read.
inline constexpr unsigned long kReqBiosEvent = 0xc0884b01UL;
inline constexpr unsigned long kReqBiosSchedule = 0xc1344b13UL;
inline constexpr unsigned long kReqBiosRtc = 0xc0074b05UL;

// Files of one appliance, relative to its /run/sim directory (T/run/sim on
// the host, /run/sim inside the sandbox).
inline constexpr const char kImageFile[] = "flash.img";
inline constexpr const char kStateFile[] = "devlayer.state";
inline constexpr const char kConfFile[] = "devlayer.conf";
inline constexpr const char kJournalFile[] = "journal";
inline constexpr const char kBiosEventsFile[] = "vornbios.events";       // 136-byte records
inline constexpr const char kBiosSchedulesFile[] = "vornbios.schedules"; // 308-byte records
inline constexpr const char kSandboxDir[] = "/run/sim";

inline constexpr int kMaxDevices = 8;
inline constexpr int kMaxFlipRules = 32;
inline constexpr uint32_t kMaxBlocks = 65536; // lock bits, one per erase block
inline constexpr uint32_t kMinEraseSize = 0x1000;

// Kinds of emulated calls that can be counted and failed on purpose.
enum CallKind : int {
    kKindOpen,
    kKindRead,
    kKindWrite,
    kKindErase,
    kKindLock,
    kKindUnlock,
    kKindGetInfo,
    kKindFis,
    kKindPart,
    kKindSys405,
    kKindFormat, // the fixed-layout driver's three requests
    kKindRepart,
    kKindLayout,
    kKindBiosOpen, // the hardware control device: counted on no device
    kKindBiosEvent,
    kKindBiosSchedule,
    kKindBiosRtc,
    kKindFile, // an operation on a watched file or directory: counted on no device
    kKindCount
};
inline constexpr const char *kKindNames[kKindCount] = {
    "open",   "read",   "write",  "erase",  "lock",      "unlock", "getinfo",  "fis", "part",
    "sys405", "format", "repart", "layout", "bios-open", "event",  "schedule", "rtc", "file"};

struct Window {
    uint32_t offset; // in the flash image
    uint32_t size;
};
static_assert(sizeof(Window) == 8);

inline constexpr char kStateMagic[8] = {'H', 'R', 'X', 'F', 'L', 'S', 'H', '1'};

// The state that all processes of one appliance share, kept in
// /run/sim/devlayer.state and changed only under an exclusive flock of that
// file. A file of zeros (no magic) is an appliance without flash: the call
// counters still work for system call 405.
struct State {
    char magic[8];
    uint32_t erase_size;
    uint32_t base;         // flash address of image offset 0
    uint32_t flash_size;   // bytes in the image
    uint32_t device_count; // /dev/mtd0 .. /dev/mtd<count-1>
    uint32_t dir_device;   // the device whose window starts with the directory
    // 0: a NOR flash described by a FIS directory. Otherwise the flash of the
    // fixed-layout driver, which holds the layout itself, erases as it writes
    // (no lock bits, no directory), and has this many usable erase blocks
    // from offset 0, as its last format request set them.
    uint32_t fixed_blocks;
    Window window[kMaxDevices];
    char name[kMaxDevices][16]; // partition names, as the kernel lists them in /proc/mtd
    // calls[kind][device] counts calls on one device, calls[kind][kMaxDevices]
    // calls of that kind on any device (and the device-less system call).
    uint32_t calls[kKindCount][kMaxDevices + 1];
    uint32_t flip_reads[kMaxFlipRules]; // reads that covered each flip rule's byte
    uint8_t locked[kMaxBlocks / 8];     // bit per erase block of the whole flash
};
static_assert(offsetof(State, window) == 32);
static_assert(offsetof(State, name) == 32 + 8 * kMaxDevices);
static_assert(offsetof(State, calls) == 32 + 24 * kMaxDevices);
static_assert(sizeof(State) == 32 + 24 * kMaxDevices + 4 * kKindCount * (kMaxDevices + 1) +
                                   4 * kMaxFlipRules + kMaxBlocks / 8);

} // namespace simflash
