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

// Appends "%Y/%m/%d %H:%M:%S", a tab, text and a line break to the update log.
// A null text is ignored; failures are silent.
void UPDTLog(const char *text);
