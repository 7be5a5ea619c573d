// The updater's small files for the user interface: the progress line
// "/tmp/update.progress", the message file "/tmp/update.message" and the
// update log "/var/log/vornupdate.log".
#pragma once

// Writes text at the start of the file at path (created when missing) under
// an exclusive flock, without truncating it. With wait set, a refused lock is
// retried 20 more times, 337 microseconds apart. Returns 0, -1 when the file
// can be neither opened nor created (or is not a regular file), -2 when the
// lock cannot be taken (the content stays as it was), -3 when the write fails.
int UPDTWriteFileLocked(const char *path, const char *text, int wait);

// Writes "%c:%d:      " (values above 100 as 100) into the progress file, in
// place from its first byte; returns UPDTWriteFileLocked's result.
int UPDTSetProgress(char letter, int value);

// Writes key="text" (no line break, at most 1023 bytes) into the message file
// under the lock and cuts the file to that length.
int UPDTSetMessage(const char *key, const char *text);

// HOLKCFileSetKeyValue on a fixed name in /tmp that the UI reads: what
// stands at path is first made a regular file of root's with no other link
// (root's own is kept; anything else, such as a file a local user made first
// and could rewrite afterwards, is replaced by an empty one), so that the
// rewrite keeps root as the owner. HOLKCFileSetKeyValue's result, or -1
// (error state 0x0900) when the name cannot be claimed.
int UPDTSetFileKeyValue(const char *path, const char *key, const char *value, const char *fmt);

// Appends "%Y/%m/%d %H:%M:%S", a tab, text and a line break to the update log.
// A null text is ignored; failures are silent.
void UPDTLog(const char *text);
