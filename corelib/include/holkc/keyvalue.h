// Key=value files: lines "key=value", "#" or ";" as the very first byte marks
// a comment; key and value are trimmed of blanks and of one pair of enclosing
// double quotes; keys compare exactly; a key with nothing after its "=", or
// without one, reads as absent; the first matching line counts.
#pragma once

// Flag of HOLKCFileGetKeyValue: the last matching line decides, not the first.
inline constexpr unsigned HOLKC_KEY_LAST_MATCH = 0x1;

// Reads the value of key from the file at path into buf (size bytes).
// Returns the value's length + 1 when found, 0 when absent (0x2000), -1 on
// failure (0x0D00 bad argument, 0x0900 cannot open, 0x0100 buf too small).
// A null buf with size 0 only asks for the length + 1.
int HOLKCFileGetKeyValue(const char *path, const char *key, char *buf, int size, unsigned flags);

// Sets key to value in the file at path: the first line of the key is
// rewritten (keeping that line's own key text), later ones are dropped, and
// the key is appended when missing; a missing file is created holding just
// that line. fmt takes the key and the value (null: "%s=%s\n"). An existing
// file is replaced through a temporary file in the same directory that gets
// the old owner, group and mode; on failure the old file stays as it was.
// Returns 1 on success, -1 on failure with the code recorded.
int HOLKCFileSetKeyValue(const char *path, const char *key, const char *value, const char *fmt);

// 1 when key's value equals expected ignoring ASCII case, defaultIfAbsent when
// the key is absent, 0 otherwise and when the file cannot be read.
int HOLKCFileCheckKeyValue(const char *path, const char *key, const char *expected,
                           int defaultIfAbsent);

// 1 when the key of line equals key, else 0. Cuts line in place at the "="
// that ends its key; callers that still need the line pass a copy.
int HOLKCFileLineKeyMatch(char *line, const char *key);
