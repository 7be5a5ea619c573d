// Decimal texts of the version files as numbers.
#pragma once

#include <cerrno>
#include <climits>
#include <cstdlib>

// strtol with base 10 (leading blanks and a sign allowed, conversion stops at
// the first non-digit, no digits give 0), saturated at the limits of int as
// on the 32-bit appliance, so that a long text gives the same number on
// every build.
inline int UPDTStrToInt(const char *s)
{
    int savedErrno = errno;
    long long v = strtoll(s, nullptr, 10);
    errno = savedErrno;
    if (v > INT_MAX) {
        return INT_MAX;
    }
    if (v < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(v);
}
