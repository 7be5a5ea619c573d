// Small file-system helpers: listing a directory into a string list by entry
// type and name pattern, the name test itself, and a few single-file checks.
#pragma once

#include "holkc/list.h"

// One flag word serves HOLKCFileEnumDir and HOLKCFileLineMatch; a word with
// bit 31 set is refused.
enum : unsigned {
    HOLKC_MATCH_PREFIX = 0x02,  // the pattern stands at the start of the text
    HOLKC_MATCH_SUFFIX = 0x04,  // ... at its end (before its last line break); PREFIX wins
    HOLKC_ENUM_DIR = 0x40,      // take entries that are directories
    HOLKC_ENUM_REG = 0x80,      // take entries that are regular files (neither: both)
    HOLKC_MATCH_NOCASE = 0x400, // compare the Unicode upper-cased forms
};

// Appends to *pList (an existing list) the bare names of dir's entries that
// are, links followed, directories or regular files as flags ask, and whose
// names match pattern (null: any name; anywhere in the name unless PREFIX or
// SUFFIX). Entries come in directory order. Returns the list's item count
// after the call, or -1 (0x0D00 bad argument, 0x0900 directory not opened).
int HOLKCFileEnumDir(const char *dir, const char *pattern, STR_LIST **pList, unsigned flags);

// 1 when pattern stands in text as flags ask, else 0 (also on failure). A
// text that begins with "#" or ";" never matches.
int HOLKCFileLineMatch(const char *text, const char *pattern, unsigned flags);

// 1 when path, links followed, is a regular file, else 0.
int HOLKCFileIsRegular(const char *path);

// The unsigned decimal number at the start of the file, returned as an int
// (values above INT_MAX come back negative); 0 when the file does not start
// with one; -1 for a null path or a file that cannot be opened.
int HOLKCFileReadUint(const char *path);

// Makes sure path is a regular file: 0 when one exists (left as it is) or an
// empty one was created, -1 otherwise. Never follows a symbolic link when
// creating and never truncates.
int HOLKCFileTouch(const char *path);
