// Making what the updater placed durable before it reports success: the
// user interface restarts the appliance as soon as the run says it is done.
#pragma once

// fsync of one file or directory (a directory's own entries, not what they
// name). Links are not followed. 0, or -1 with errno (logged).
int UPDTSyncPath(const char *path);

// fsync of everything below a directory (its regular files and directories,
// the directory itself last), or of path itself when it is no directory.
// Links are not followed. 0, or -1 with errno at the first failure (logged).
int UPDTSyncTree(const char *path);
// The same for what is open at fd (borrowed), which path names in messages.
int UPDTSyncTreeAt(int fd, const char *path);

// Starts writing the data of the file open at fd (or named by path, no link
// followed) to the medium without waiting for it: a head start for a later
// fsync, which then finds less to write. Failures are of no account here (the
// fsync decides) and are ignored.
void UPDTStartWriteOut(int fd);
void UPDTStartWriteOut(const char *path);

// Writes the regular files of a directory to the medium and drops their
// cached pages, so that the next read of them comes from the medium. 0, or
// -1 with errno at the first failure (logged).
int UPDTDropCachedFiles(const char *dir);
