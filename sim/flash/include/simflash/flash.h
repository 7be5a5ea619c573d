// Fixture builder of the simulated appliance's NOR flash.
//
// One appliance's flash lives in its /run/sim directory (T/run/sim on the
// host): the image file holding the whole flash, and the device layer's state
// (windows of /dev/mtd0.., lock bits, call counters). The builder writes both;
// Attach() windows the image with loop devices for the sandbox's /dev/mtdN.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "simflash/records.h"

namespace simflash {

inline constexpr uint32_t kDefaultEraseSize = 0x10000;
inline constexpr uint32_t kDefaultBase = 0x40000000;

// One partition, in device order: the first is /dev/mtd0. `offset` is the
// byte offset in the flash image (its flash address is base + offset).
struct Partition {
    std::string name;
    uint32_t offset = 0;
    uint32_t size = 0;
    uint32_t datalen = 0; // bytes of old image written, and the directory's data length
};

struct FlashConfig {
    uint32_t base = kDefaultBase;
    uint32_t erase_size = kDefaultEraseSize;
    std::vector<Partition> parts;
    bool locked = true; // every erase block starts locked, as on the appliance
    // The directory written into the directory partition. Empty: one record
    // per partition, in device order (see DirectoryFor). Tests that need an
    // odd directory (unknown names, missing records, no end marker) set it.
    std::vector<FisRecord> directory;
    bool directory_end_marker = true; // follow the records with erased flash
    // Not 0: the flash of the fixed-layout driver instead, with this many
    // usable erase blocks (the image is at least that long): eight partitions
    // laid one after the other from offset 0, no directory, no lock bits.
    uint32_t fixed_blocks = 0;
};

// The six partitions of the appliance's flash in device order, "FIS
// Directory" last in flash, sized in erase blocks (2, 12, 20, 1, 1, 1).
FlashConfig DefaultFlash(uint32_t erase_size = kDefaultEraseSize, uint32_t base = kDefaultBase);

// The fixed-layout driver's flash: 967 usable blocks of 16 KiB, cut into
// the eight partitions "RedBoot", "RedBoot Config", "zImage", "rd.gz",
// "vendor", "splash", "recovery", "spare" (16, 2, 128, 256, 4, 8, 32 and 16
// blocks, 462 in all), each holding an old image that ends inside a block.
inline constexpr uint32_t kFixedEraseSize = 0x4000;
inline constexpr uint32_t kFixedUsableBlocks = 967;
FlashConfig FixedLayoutFlash();

// "name:offset:size:datalen,..." (numbers decimal or 0x hex; names may hold
// blanks but no ':' or ','). Returns false and sets *err on a bad layout.
bool ParseLayout(std::string_view text, std::vector<Partition> *out, std::string *err);

// The runner's flash description: "default", "fixed" (FixedLayoutFlash), or ';'-separated items
// "erase=N", "base=ADDR", "layout=<ParseLayout text>", "unlocked". Items not
// given keep DefaultFlash's values (a layout replaces the six partitions).
bool ParseConfig(std::string_view text, FlashConfig *out, std::string *err);

// Checks a description: erase size a power of two from 0x1000, partitions
// erase-aligned, inside a 32-bit flash address space, not overlapping, at
// most kMaxDevices, data within each partition, one partition named "FIS
// Directory" (any case) or else the last one holds the directory.
bool CheckConfig(const FlashConfig &config, std::string *err);

// The directory records CreateFlash writes for `config`.
std::vector<FisRecord> DirectoryFor(const FlashConfig &config);
FisRecord MakeRecord(std::string_view name, uint32_t flash_base, uint32_t size, uint32_t datalen);

// Index of the partition holding the directory.
int DirectoryDevice(const FlashConfig &config);

// The recognisable old image of a partition: 32-byte lines
// "<name padded to 15> old <offset %08x> ..\n" cut at `len` bytes.
std::vector<uint8_t> OldImage(std::string_view name, uint32_t len);

// Writes <dir>/flash.img (0xFF everywhere, old images and the directory in
// their partitions) and a fresh <dir>/devlayer.state; removes an old journal.
bool CreateFlash(const std::string &dir, const FlashConfig &config, std::string *err);

// What a reboot does to the partition windows: the kernel lays out /dev/mtdN
// from the directory on the flash, so each device gets the window of the
// first directory record of its name (case-insensitive); a device without a
// usable record (none, torn, not whole erase blocks inside the flash) gets
// its window in `factory`, the layout the flash was created with. The
// directory is read where the factory put it. The fixed-layout flash is left
// as it is. Call it while no process of the appliance runs.
bool RebootWindows(const std::string &dir, const FlashConfig &factory, std::string *err);

// Copies the device layer builds into <dir>/lib/<multiarch>/libsimdev.so so
// that LD_PRELOAD=/run/sim/$LIB/libsimdev.so finds them. Paths that are
// empty are skipped.
bool InstallDevLayer(const std::string &dir, const std::string &native_so,
                     const std::string &armhf_so, std::string *err);
inline constexpr const char kPreload[] = "/run/sim/$LIB/libsimdev.so";

// Loop devices windowing the image, one per partition, attached with
// autoclear and held open by this object: when it goes (or its process
// dies) the loops detach once nothing else holds them open.
class Attachment {
public:
    Attachment() = default;
    Attachment(Attachment &&other) noexcept;
    Attachment &operator=(Attachment &&other) noexcept;
    Attachment(const Attachment &) = delete;
    Attachment &operator=(const Attachment &) = delete;
    ~Attachment();

    // /dev/loopN of /dev/mtd<i>.
    const std::vector<std::string> &loops() const { return loops_; }
    // bubblewrap arguments: --dev-bind of each loop as /dev/mtd<i>, and
    // --setenv LD_PRELOAD (plus ASAN_OPTIONS with verify_asan_link_order=0).
    std::vector<std::string> SandboxArgs() const;
    // Hands the open loop devices to the caller, who then keeps them open
    // for as long as the sandbox runs.
    std::vector<int> Release();

private:
    friend std::optional<Attachment> Attach(const std::string &dir, std::string *err);
    std::vector<int> fds_;
    std::vector<std::string> loops_;
};

// Attaches the windows recorded in <dir>/devlayer.state.
std::optional<Attachment> Attach(const std::string &dir, std::string *err);

// Readers for tests (host side, outside any sandbox).
bool ReadState(const std::string &dir, State *out, std::string *err);
// Bytes [offset, offset+len) of the flash image.
std::vector<uint8_t> ReadImage(const std::string &dir, uint32_t offset, uint32_t len);
// Bytes of a device's current window (from the state), `len` 0 = all.
std::vector<uint8_t> ReadDevice(const std::string &dir, int device, uint32_t len = 0);
// The directory as the appliance's software would read it from the
// directory device: records up to the first whose first byte is 0xFF.
std::vector<FisRecord> ReadDirectory(const std::string &dir);
// Lines of <dir>/journal.
std::vector<std::string> ReadJournal(const std::string &dir);

// One journal line, "KIND DEVICE ARGS -> RESULT[ injected| flipped] [PROGRAM]",
// taken apart by its words rather than by position (device numbers and names
// have any length).
struct JournalEntry {
    std::string kind;              // "erase", "fis", "sys405", ...
    std::string device;            // "mtd12", "vornbios", "-"
    int mtd = -1;                  // N of "mtdN"; -1 for any other device
    std::vector<std::string> args; // the words before "->"; a quoted name is one word, unquoted
    std::string result;            // what follows "-> ": "0", "0x4000", "EIO", "0 10:58:45"
    bool injected = false;         // the call failed by a fault rule
    bool flipped = false;          // the read returned flipped bits
    std::string program;           // the caller's name without brackets; "" when none is named
    std::string call;              // the line without " [PROGRAM]"
};
// False when line is not a journal line (no kind, device or "->").
bool ParseJournalLine(std::string_view line, JournalEntry *out);
// Writes <dir>/devlayer.conf.
bool WriteConf(const std::string &dir, std::string_view text, std::string *err);

} // namespace simflash
