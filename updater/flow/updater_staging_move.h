// The move of the staged objects out of the patch directory to their staged
// names on the volume, and back into it after a failure (across file
// systems too, where mv copies).
//
// The volume comes from the command line and the patch directory from the
// program's own path: every command runs from an argument vector, with "--"
// before the paths, so that neither can reach a shell or be read as an
// option.
#pragma once

#include <string>

#include "updater_staging_run.h"

// The volume's directory (gszVolumePath), for the work at its top by
// descriptor: -1 with errno.
int UPDTStagingOpenVolume();

// Opens what stands at name in the directory dir, a link not followed and a
// FIFO not waited on, when it is the object m records: its descriptor, else
// -1 (errno ESTALE when another object stands there).
int UPDTStageOpenRecorded(int dir, const char *name, const UPDTStagedIdentity &m);

// Moves the tree at name in the room open at roomFd out to the volume's
// directory volume, beside where it stood, whole and unchanged
// ("<name>.aside.XXXXXX", logged as HOLKCEntryMoveAside logs with path).
// 0, or -1 with errno.
int UPDTStageAsideFromRoom(int roomFd, int volume, const char *name, const char *path);

// Takes away whatever stands at path, a name root is about to make or
// leaves empty: a file, a link or a FIFO is unlinked (a link never
// followed), a directory is renamed aside beside it (HOLKCEntryMoveAside,
// logged) and never emptied. Failures are logged ("remove" for isDir,
// else "unlink").
void UPDTStageClearName(const char *path, bool isDir);

// The name in the patch directory of what is moved to s: the file a link
// the package ships at s's source names inside the package, else the source
// itself; recorded in run as what was moved from.
std::string UPDTStageWhatTheLinkNames(UPDTStagingRun &run, const UPDTStagedName &s);

// Moves name (of the patch directory) to to, the path of s on the volume:
// mv puts it into a room first (across file systems it copies), where it is
// opened and its identity taken, and it is renamed into place from there.
// run records what root moved out when it is gone from the package, and
// keeps what was placed open. What a failed move leaves in the room is
// cleared when the package still has its source, else put back into the
// package. false when it is not staged.
bool UPDTStageMoveOut(UPDTStagingRun &run, const UPDTStagedName &s, const char *name,
                      const char *to);

// Puts what run moved out of the patch directory to s (at path) back there;
// what stands at the staged name otherwise stays, logged, and so does ours
// when it cannot be moved back (the only copy).
void UPDTStageMoveBack(UPDTStagingRun &run, const UPDTStagedName &s, const char *path);
