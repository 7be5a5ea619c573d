// Descriptor helpers of the updater.
#pragma once

#include <cstddef>

// Writes all len bytes, again after an interrupted or short write; false on
// an error or a write that makes no progress.
bool UPDTWriteAll(int fd, const char *data, size_t len);
