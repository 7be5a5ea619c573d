// The post-action of an update: the migration copy of the patch on the
// installed system's root partition, and the staging of the system archive
// and its companions on the volume.
#pragma once

#include <cstdint>

#include "updater_staging_run.h"
#include "updater_version.h"

// Copies the patch's system patch files (the working directory is the patch
// directory) with their lines of the patch's "checksum.vorn" into
// "/.vorn/patch" of the installed system's root partition, mounted on
// "/tmpRoot" for the time of the copy. 0, or -1 (logged).
int UPDTBackupForMigration();

// Places "hda1.tgz" of gszPatchDir on gszVolumePath: extracted as
// "VornUpgrade.tar" when the volume has room for it or decompressAlways is
// set (-x), otherwise moved as "VornUpgrade.tar.gz"; writes "checksum.vorn"
// beside it and moves "packages", "indexdb.txz" and "vornhdpack_img.txz" to
// their staged names. Writes the "C" progress values of the extraction and
// "C" 70. 0, or -1 when the archive or its list could not be placed (the
// caller removes what was staged); a companion that cannot be moved is only
// logged. run (the road's, for the whole update) is started afresh and
// records what was moved and placed, for UPDTRemoveStagedFiles.
int UPDTStagePatchFiles(const UPDTPatchInfo *patch, int decompressAlways, UPDTStagingRun &run);

// Extracts source into target with "/usr/bin/xz -cd" in a child, writing the
// "C" progress of the extraction once a second while it runs; returns as soon
// as the child ends. 0 when xz exited with 0, else -1 (logged).
int UPDTDecompressPatchImage(const char *source, const char *target, int64_t extractsize);

// Whether the volume has room to extract the archive: 1 when at least the
// four extract sizes of patch plus 10240 KB are free, 0 otherwise (also for
// sizes that add up to less than 1 KB and a volume that cannot be measured;
// logged).
int UPDTCheckDecompressSpace(const UPDTPatchInfo *patch);

// Writes "checksum.vorn" in target's directory, replacing any earlier list,
// with the one entry line of target (its base name as the file name). 1 when
// the list is in place, else 0 (logged; an earlier list stays as it was). The
// working directory is the same afterwards.
int UPDTWriteChecksumFile(const char *target);

// As UPDTWriteChecksumFile, for target's file open at fileFd (read through
// that descriptor, never by a name, and given target's base name in the
// list), with the list written in the directory open at dirFd (a room of
// root's own); target names the file in messages only. The success line is
// left to the caller, which places the list.
int UPDTWriteChecksumFileFromFd(int dirFd, int fileFd, const char *target);

// Removes the staged files from gszVolumePath; what run moved out of the
// patch directory goes back there instead. Failures are logged. The
// volume's "checksum.vorn" stays.
void UPDTRemoveStagedFiles(UPDTStagingRun &run);

// Progress value of an extraction that has written bytes of an archive of
// extractsize KB: rises toward 70; 0 when extractsize is not positive.
int UPDTExtractProgress(int64_t bytes, int64_t extractsize);
