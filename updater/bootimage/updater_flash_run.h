// The state of one flash run, owned by the update road for the whole run and
// handed explicitly through the flash stage to the planning, the backup, the
// write and the rollback of either flash engine: what planning found, what
// the write changed, and which backup the run goes on from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "updater_state.h"
#include "vorn/mtd.h"

// One row of a run's plan as the marker keeps it.
struct UPDTPlannedRow {
    std::string name;
    std::string file;
    uint32_t start = 0;
    uint32_t size = 0;
    uint32_t datalen = 0;
    bool write = false;     // its image is written (fneedupdate)
    bool entryOnly = false; // only its directory entry is rewritten
};

// What the marker of a flash backup says (updater_flash_backup.h).
struct UPDTBackupRun {
    std::string package;              // the line that names the package
    std::vector<FIS_DIR_ENTRY> saved; // name, start, size and data length of each record
    std::vector<UPDTPlannedRow> rows; // the rows in table order
};

// The flash as planning found it: the checked directory and the flash from
// the boot loader's start to the directory's end. A rebalanced plan is
// checked against it before anything is erased.
struct UPDTPlannedFlash {
    bool valid = false;
    std::vector<FIS_DIR_ENTRY> dir;
    uint32_t start = 0;
    uint64_t end = 0;
};

// A window the run gave a partition device: dev placed at flash address
// start with size bytes.
struct UPDTWindow {
    std::string dev;
    uint32_t start = 0;
    uint32_t size = 0;
};

struct UPDTFlashRun {
    // Rows of gPatchTable whose partition the last write changed (placed,
    // unlocked, erased, written, or its directory entry rewritten; after a
    // re-partition of the fixed layout, every row). Cleared when a write
    // starts; the rollback puts back exactly these (and what their new
    // places overlap).
    bool changed[UPDT_PATCH_TABLE_ROWS] = {};
    // Rows that planning skipped because the partition already holds the
    // image (the boot loader matched) while its directory entry still
    // describes the old one: a power cut between a write and its entry
    // request leaves that. The write rewrites only their entry, with the
    // row's start, size and datalen (the image's length). Set by planning.
    bool entryOnly[UPDT_PATCH_TABLE_ROWS] = {};
    // Does this run go on from the complete backup of an earlier run of the
    // same package, one that was cut off or whose rollback failed? Then the
    // directory was put back as that run found it, and its partitions may
    // hold that run's images, whole or in part. Known once the flash stage
    // has looked at "b@ckup", before the plan is made; planning then lets a
    // boot loader that matches the flash under a record of another data
    // length get its record rewritten to the image's, as that run would
    // have done after its write.
    bool completing = false;
    // What the marker of the backup in use says: the earlier run's this run
    // goes on from, or this run's own once it is complete.
    std::optional<UPDTBackupRun> backup;
    // The flash the plan was made for. Set by planning.
    UPDTPlannedFlash planned;
    // The names the rows' images were found under when they are links: a
    // row's file then points into these and names the package's file itself,
    // which the write opens without following a link. The run must outlive
    // that use of gPatchTable. Set by planning.
    std::string imageName[UPDT_PATCH_TABLE_ROWS];
    // The windows this run gave the partition devices, one per device
    // (UPDTPlacePartition): only these are known, never what the kernel laid
    // out at start or another process requested.
    std::vector<UPDTWindow> windows;
};
