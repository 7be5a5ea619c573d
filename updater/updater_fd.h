// Descriptor helpers of the updater; the owners of descriptors, streams and
// heap blocks are the core library's (holkc/owners.h).
#pragma once

#include <cstddef>

#include "holkc/owners.h"

// Writes all len bytes, again after an interrupted or short write; false on
// an error or a write that makes no progress.
bool UPDTWriteAll(int fd, const char *data, size_t len);
