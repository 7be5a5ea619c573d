// Shared by the trust policy's files.
#pragma once

#include <cstddef>

// Writes the reason for a refusal into why (of size bytes), when there is
// room for one.
void HOLKCTrustWhy(char *why, size_t size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
