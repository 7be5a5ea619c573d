// Layout constants and the header set-up shared by the list functions
// (internal to the library).
#pragma once

#include <cstddef>
#include <cstdint>

#include "holkc/list.h"

constexpr int32_t kListHeader = static_cast<int32_t>(offsetof(STR_LIST, item));
constexpr int32_t kListSlot = static_cast<int32_t>(sizeof(char *));
constexpr int32_t kListMinSize = 512;
static_assert(kListHeader == sizeof(STR_LIST), "slots follow the header directly");
static_assert(kListHeader % alignof(char *) == 0);

// Sets an empty list over a block of size bytes: no slots, the string area
// empty at the end of the block, the last byte the shared empty string.
inline void HOLKCListInitEmpty(STR_LIST *list, int32_t size)
{
    char *base = reinterpret_cast<char *>(list);
    list->size = size;
    list->count = 0;
    list->free = size - kListHeader;
    list->top = base + size;
    list->empty = base + size - 1;
    *list->empty = '\0';
}
