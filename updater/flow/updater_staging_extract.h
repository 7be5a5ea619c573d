// The extraction of the system archive onto the volume: the room test,
// the xz child and the progress it writes meanwhile.
#pragma once

#include <cstdint>

#include "updater_staging_run.h"

// Extracts source into target with xz in a child, writing the progress once
// a second meanwhile. 0 when xz exited with 0; -1 when it failed, was killed
// by a signal, or the child cannot be waited for. made (may be null) gets
// what the extraction was given to write: the file made at target before
// the child started (unset when none could be made). With inPatch, xz reads
// the archive as source's base name in the checked patch directory (source
// is its path for messages).
int UPDTStageDecompress(const char *source, const char *target, int64_t extractsize,
                        UPDTStagedIdentity *made, bool inPatch);
