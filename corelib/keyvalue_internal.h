// Shared pieces of the key=value file functions (not part of the public
// interface).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "holkc/keyvalue.h"
#include "holkc/owners.h"

namespace holkc_keyvalue {

using File = HOLKCFile;

// getline's buffer: lines may be of any length.
struct LineBuf {
    char *p = nullptr;
    size_t cap = 0;
    LineBuf() = default;
    LineBuf(const LineBuf &) = delete;
    LineBuf &operator=(const LineBuf &) = delete;
    ~LineBuf() { free(p); }
};

// True when line is a line of key. The match works on a copy, as it cuts the
// line up; a line that cannot be copied counts as another key's.
inline bool LineOfKey(const char *line, const char *key)
{
    HOLKCHeapPtr<char> copy(strdup(line));
    return copy && HOLKCFileLineKeyMatch(copy.get(), key) != 0;
}

} // namespace holkc_keyvalue
