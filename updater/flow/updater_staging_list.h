// The archive's list "checksum.vorn" beside the staged archive.
#pragma once

#include "updater_staging_run.h"

// Places the list of the archive placed at target as s: only when what was
// placed there is open in run (checked at its placing to be the recorded
// object) and still stands at the name, before and after the list is
// placed. The list is recorded in run. false when it is not placed
// (logged).
bool UPDTStagePlaceList(UPDTStagingRun &run, const UPDTStagedName &s, const char *target);

// Removes the list run placed, when it still stands at its name: a failed
// staging leaves no list naming what it did not place.
void UPDTStageRemoveOwnList(UPDTStagingRun &run);
