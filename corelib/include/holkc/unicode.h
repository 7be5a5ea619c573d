// Case-insensitive handling of UTF-8 text on top of ICU: full Unicode
// upper-casing with the root locale and a three-way comparison that ignores
// letter case (root collation applied to the upper-cased texts).
#pragma once

// UChar is ICU's UTF-16 code unit type: char16_t from ICU 59 on, uint16_t or
// wchar_t in older releases (as the appliance's ICU 56 is built). The
// interface takes it as ICU declares it.
#include <unicode/umachine.h>

// ICU's collator handle; the header of ICU is not needed to pass it around.
struct UCollator;

// Upper-cases the UTF-8 text src. Returns the byte length of the result
// (terminator not counted) or -1 with the code recorded. When outSize is not
// 0 the result is copied to out if it fits with its terminator; otherwise out
// receives the empty string and the length is returned all the same. A null
// out with outSize 0 asks for the length only.
int HOLKCUnicodeUtf8StrUpper(const char *src, char *out, int outSize);

// Upper-cases the terminated UTF-16 text src into the caller's heap buffer
// *pDst of dstCap code units. When that is too small the buffer is grown with
// realloc and *pDst replaced; the caller frees *pDst in every case. Returns
// the length of the terminated result in code units, or -1.
int HOLKCUnicodeUtf16StrUpper(const UChar *src, UChar **pDst, int dstCap);

// Compares two UTF-8 texts without regard to letter case: -1 when a sorts
// before b, 0 when equal, 1 when after, -2 on failure (code recorded).
int HOLKCUnicodeUtf8StrCaseCmp(const char *a, const char *b);

// The process's root collator, opened on first use and kept for the life of
// the process; null (0x0900 recorded) when it cannot be opened, in which case
// the next call tries again.
UCollator *HOLKCUnicodeOpenCollator();
