// The marker of a complete backup, one for the flash partitions' backup
// ("b@ckup" of the patch directory) and the boot files' ("vornb@ckup" of the
// volume) alike: a file "complete" in the backup's directory, written once
// every copy is on the medium, naming the package whose run made it and
// what that run saved. A later run goes on from a backup only while its
// marker is root's own, whole, and names that run's package; any other
// marker (another package's, an older updater's form, a torn or planted
// one) makes the backup "not complete": it is made afresh from what the run
// finds, never put back.
#pragma once

#include <string>
#include <vector>

// The marker's name in a backup directory.
inline constexpr char UPDT_BACKUP_MARKER[] = "complete";
// The new marker's name while it is written, before it is renamed over the
// marker.
inline constexpr char UPDT_BACKUP_MARKER_NEW[] = "complete.new";

// The digest of the package files names (in this order), reached in the
// patch directory the run holds (updater_patch_dir.h): FNV-1a over 64 bits
// of each name, its content and its length, as 16 hex digits. A missing
// file counts as missing (it is part of what the digest tells apart) when
// missingCounts is set, else it fails the digest like an unreadable one.
// false with errno and the file's name in *failed (may be null).
bool UPDTPackageDigest(const std::vector<std::string> &names, bool missingCounts,
                       std::string *digest, std::string *failed = nullptr);

// Writes text as the marker of the backup directory open on dir and makes
// it durable: made beside it, synced, renamed over it, the directory synced,
// so that a power cut leaves the old marker or the new one whole. The
// copies must be on the medium before. true / false with errno.
bool UPDTWriteBackupMarkerText(int dir, const std::string &text);

// Reads the marker of the backup directory open on dir into text: a regular
// file of root's own with a single link (the trust policy's own file), no
// link followed, of at most 64 KiB, ending with a line end. false when it is
// absent or anything else.
bool UPDTReadBackupMarkerText(int dir, std::string *text);

// Removes the marker of the backup directory open on dir and makes the
// removal durable. true when none stands there afterwards (also when there
// was none); false with errno.
bool UPDTDropBackupMarker(int dir);
