/*
 * Allocates, empties and frees list blocks. HOLKCListAlloc sets up an unsorted empty list over one
 * malloc'd block, and HOLKCListClear resets a block in place.
 */
#include <cstdlib>

#include "holkc/err.h"
#include "holkc/list.h"
#include "list_layout.h"

STR_LIST *HOLKCListAlloc(int bytes)
{
    // Smaller requests are raised to the minimum: asking for 100 bytes gives a 512-byte block.
    const int32_t size = bytes > kListMinSize ? bytes : kListMinSize;
    auto *list = static_cast<STR_LIST *>(std::malloc(static_cast<size_t>(size)));
    if (list == nullptr) {
        HOLKC_ERR_SET(HOLKC_ERR_NOMEM);
        return nullptr;
    }
    HOLKCListInitEmpty(list, size);
    list->order = HOLKC_LIST_UNSORTED;
    return list;
}

void HOLKCListFree(STR_LIST *list)
{
    std::free(list);
}

STR_LIST *HOLKCListClear(STR_LIST *list)
{
    if (list == nullptr)
        return nullptr;
    // The order mode stays; the last byte is already the empty string.
    HOLKCListInitEmpty(list, list->size);
    return list;
}
