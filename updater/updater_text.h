// Formatting into the fixed buffers of the update flow.
#pragma once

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
