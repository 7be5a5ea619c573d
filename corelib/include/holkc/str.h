// String helpers of the core library that the key=value format rests on.
#pragma once

// Returns the next non-empty token of *pCursor split at any byte of delims,
// as strsep does (each delimiter that ends a token becomes 0, *pCursor moves
// past it and becomes null when no delimiter is left); empty tokens are
// skipped. Null pCursor, *pCursor or delims gives null and records nothing.
char *HOLKCStrSepNonEmpty(char **pCursor, const char *delims);

// Removes "\t", "\n", "\r" and " " at both ends of s, then one pair of
// enclosing double quotes. The result goes to out, or back into s when out is
// null or equal to s. Returns its length, or -1 (0x0D00) for a null s or an
// out that starts inside s after its first byte.
int HOLKCStringTrimSpace(char *s, char *out);
