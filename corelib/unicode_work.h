// Work buffers shared by the Unicode functions (internal to the library).
#pragma once

#include "holkc/owners.h"

// Converts the UTF-8 text src into a new heap buffer of 2n + 1 code units
// (n = its byte length). Returns the UTF-16 length, or -1 with 0x0200 (no
// buffer) or 0x8000 (not valid UTF-8) recorded.
int HOLKCUnicodeUtf8ToUtf16(const char *src, HOLKCHeapPtr<char16_t> &out);

// Upper-cases the UTF-16 text src of m units into a new heap buffer of first
// 2m + 1 units (grown when needed). Returns the length or -1, code recorded.
int HOLKCUnicodeUpperCopy(const char16_t *src, int m, HOLKCHeapPtr<char16_t> &out);
