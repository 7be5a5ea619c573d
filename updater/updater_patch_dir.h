// The patch directory the run checked, held open for the whole run.
//
// The road enters the patch directory once, through the descriptor that
// its trust check looked at. Every file of the package is reached through
// that descriptor afterwards (openat, fstatat, programs run with it as their
// working directory), so that what the run uses is what it checked,
// whatever a share user renames on the volume meanwhile. gszPatchDir keeps
// the directory's path, for messages and for the command lines the run
// logs only.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

// Takes dirFd, the checked patch directory whose path gszPatchDir now
// holds, as the run's patch directory (the descriptor is the holder's from
// now on; an earlier one is closed).
void UPDTPatchDirHold(int dirFd);

// The patch directory's descriptor, or -1 with errno. When the road has
// held none (a side mode, a test calling one step), gszPatchDir is opened
// here once and kept for as long as gszPatchDir names the same path.
int UPDTPatchDirFd();

// openat of name (relative: a name of the package, or a path below it) in
// the patch directory, close-on-exec added. The descriptor, or -1 with
// errno.
int UPDTPatchOpenAt(const char *name, int flags, mode_t mode = 0);

// fstatat of name in the patch directory (flags as for fstatat). 0, or -1
// with errno.
int UPDTPatchStatAt(const char *name, struct stat *st, int flags);

// Makes the patch directory the working directory again (fchdir on the
// held descriptor). 0, or -1 with errno.
int UPDTPatchDirEnter();

// Closes the held descriptor (the end of a run, or a test's next case).
void UPDTPatchDirRelease();
