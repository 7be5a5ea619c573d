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

#include <string>

#include "updater_util.h"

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

// Opens name of the patch directory for reading when it is a regular file.
// A link at the name is followed unless flags hold O_NOFOLLOW; a FIFO or a
// device is never waited on (opened with O_NONBLOCK, checked with fstat on
// the descriptor, then O_NONBLOCK cleared). *st (may be null) gets the
// fstat. The descriptor, or -1 with errno (EINVAL: not a regular file).
int UPDTPatchOpenRegular(const char *name, int flags, struct stat *st);

// "/proc/self/fd/<fd>", or with name "/proc/self/fd/<fd>/<name>": the file
// open on fd, or name in the directory open on fd, for a function that only
// takes a path (a key=value reader). Valid while fd stays open.
std::string UPDTProcFdPath(int fd, const char *name = nullptr);

// Makes the patch directory the working directory again (fchdir on the
// held descriptor). 0, or -1 with errno.
int UPDTPatchDirEnter();

// Runs argv as UPDTRun does, with the patch directory as the child's
// working directory (HOLKC_FORK_CHDIR_ROOT in options.flags is dropped):
// relative names in argv ("/bin/sh" "uboot_do_upd.sh", "if=zImage") are the
// checked directory's. The caller's working directory is the same
// afterwards. UPDTRun's result; -1 (nothing run) when the directory cannot
// be entered.
int UPDTPatchRun(const char *const argv[], UPDTRunOptions options);

// Removes the tree at name in the patch directory (HOLKCFileRemoveEntry
// there: no link followed, no mount point crossed). The caller's working
// directory is the same afterwards. 0, or -1 with errno.
int UPDTPatchRemoveEntry(const char *name);

// Runs name, a program of the patch directory, reached through the held
// descriptor ("/proc/self/fd/N/name", N a copy that the program inherits,
// so that a script's interpreter finds it too), with argv (argv[0] is what
// the program is told it is) in a child prepared by flags (holkc/proc.h;
// never HOLKC_FORK_CLOSE_FDS): the working directory is what flags make it.
// HOLKCProcExecv's result; nothing is logged. -1 when the descriptor cannot
// be had.
int UPDTPatchRunProgram(const char *name, const char *const argv[], int flags);

// Closes the held descriptor (the end of a run, or a test's next case).
void UPDTPatchDirRelease();
