// Formatting into the fixed buffers of the update flow.
#pragma once

#include <array>
#include <cstdarg>
#include <cstddef>
#include <cstdio>

// snprintf for texts that are cut at the buffer's size less one on purpose.
__attribute__((format(printf, 3, 4))) inline void UPDTFormatCut(char *buf, size_t size,
                                                                const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, size, fmt, ap);
    va_end(ap);
}

// snprintf for texts that must not be cut (paths, program arguments): false
// when the text does not fit the buffer whole.
template <typename... Args>
bool UPDTFormatWholeInto(char *buf, size_t size, const char *fmt, Args... args)
{
    int n = std::snprintf(buf, size, fmt, args...);
    return n >= 0 && static_cast<size_t>(n) < size;
}
template <size_t N, typename... Args>
bool UPDTFormatWhole(char (&buf)[N], const char *fmt, Args... args)
{
    return UPDTFormatWholeInto(buf, N, fmt, args...);
}
template <size_t N, typename... Args>
bool UPDTFormatWhole(std::array<char, N> &buf, const char *fmt, Args... args)
{
    return UPDTFormatWholeInto(buf.data(), N, fmt, args...);
}

// A name for the log that may be null.
inline const char *UPDTPrintable(const char *s)
{
    return s != nullptr ? s : "(null)";
}
