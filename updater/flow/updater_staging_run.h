// The staging of a run: the staged names on the volume, and what one run
// moved there and placed there, which its failure and the rollback work
// from. The road owns one UPDTStagingRun for the whole update and hands it
// to UPDTStagePatchFiles and UPDTRemoveStagedFiles (updater_post_action.h);
// no file of the staging keeps state of its own.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <iterator>
#include <span>
#include <string>

// A staged name on the volume: its name, whether it is a directory (removed
// as a tree), and its name in the patch directory when it is moved there
// from (null: the extracted archive, which is made, never moved).
struct UPDTStagedName {
    const char *name;
    bool isDir;
    const char *source;
};

inline constexpr char UPDT_STAGED_ARCHIVE_SOURCE[] = "hda1.tgz";
inline constexpr char UPDT_STAGED_EXTRACTED[] = "VornUpgrade.tar";
inline constexpr char UPDT_STAGED_MOVED[] = "VornUpgrade.tar.gz";
// The archive's list beside it on the volume.
inline constexpr char UPDT_STAGED_LIST[] = "checksum.vorn";

// Every staged name, in removal order: the archive's two forms, then its
// companions.
inline constexpr UPDTStagedName UPDT_STAGED[] = {
    {UPDT_STAGED_EXTRACTED, false, nullptr},
    {UPDT_STAGED_MOVED, false, UPDT_STAGED_ARCHIVE_SOURCE},
    {"VornUpgradePackages", true, "packages"},
    {"VornUpgradeIndexdb.txz", false, "indexdb.txz"},
    {"VornUpgradeVornhdpackImg.txz", false, "vornhdpack_img.txz"},
};
inline constexpr size_t UPDT_STAGED_COUNT = std::size(UPDT_STAGED);
inline constexpr const UPDTStagedName &UPDT_STAGED_EXTRACTED_ROW = UPDT_STAGED[0];
inline constexpr const UPDTStagedName &UPDT_STAGED_MOVED_ROW = UPDT_STAGED[1];
// The companions of the archive: the staged names after its two forms.
inline constexpr std::span<const UPDTStagedName> UPDT_STAGED_COMPANIONS(UPDT_STAGED + 2,
                                                                        UPDT_STAGED_COUNT - 2);

// The identity of an object the run made or moved: set tells whether there
// is one.
struct UPDTStagedIdentity {
    bool set = false;
    dev_t dev = 0;
    ino_t ino = 0;
    uid_t uid = 0;

    static UPDTStagedIdentity Of(const struct stat &st)
    {
        return {true, st.st_dev, st.st_ino, st.st_uid};
    }
    // Whether st is this object.
    bool Is(const struct stat &st) const
    {
        return set && st.st_dev == dev && st.st_ino == ino && st.st_uid == uid;
    }
};

// One staged name in a run.
struct UPDTStagedSlot {
    // What this run moved out of the patch directory to the staged name:
    // its only copy is then on the volume, and a failure must put it back
    // rather than remove it, so that the package can be run again. Only
    // that object goes back: a share user may have put another at the
    // staged name meanwhile, which must never enter the package.
    UPDTStagedIdentity movedOut;
    // Its name in the patch directory: the file a shipped link names, when
    // the package ships one, else the staged name's source. Empty until a
    // move.
    std::string movedFrom;
    // What this run placed at the staged name, open from right after its
    // placing (checked to be the recorded object): what the run syncs and
    // what the archive's list is made from, whatever a share user renames
    // at the volume's top later. -1 when none.
    int placedFd = -1;
};

struct UPDTStagingRun {
    UPDTStagingRun() = default;
    UPDTStagingRun(const UPDTStagingRun &) = delete;
    UPDTStagingRun &operator=(const UPDTStagingRun &) = delete;
    ~UPDTStagingRun() { Reset(); }

    // Every descriptor closed and every record cleared: the start of a
    // staging.
    void Reset();

    std::array<UPDTStagedSlot, UPDT_STAGED_COUNT> slots;
    // The list this run placed beside the archive, and its descriptor.
    UPDTStagedIdentity list;
    int listFd = -1;

    UPDTStagedSlot &Of(const UPDTStagedName &s) { return slots[&s - UPDT_STAGED]; }
};

// Closes fd when open and sets it to -1.
void UPDTStagingForget(int &fd);
