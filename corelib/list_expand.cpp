#include <cstdlib>
#include <cstring>

#include "holkc/err.h"
#include "holkc/list.h"
#include "list_layout.h"

STR_LIST *HOLKCListExpand(STR_LIST *old)
{
    if (old == nullptr) {
        HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
        return nullptr;
    }
    // The size field is 32-bit: a block that cannot double within it is as
    // large as a list gets.
    if (old->size > INT32_MAX / 2) {
        HOLKC_ERR_SET(HOLKC_ERR_NOMEM);
        return nullptr;
    }
    const int32_t size = old->size * 2;
    auto *list = static_cast<STR_LIST *>(std::malloc(static_cast<size_t>(size)));
    if (list == nullptr) {
        HOLKC_ERR_SET(HOLKC_ERR_NOMEM);
        return nullptr;
    }
    HOLKCListInitEmpty(list, size);
    list->order = old->order;
    list->count = old->count;

    // Re-pack in item order: the bytes of removed items are left behind and
    // gap slots stay gaps.
    for (int32_t i = 0; i < old->count; i++) {
        const char *s = old->item[i];
        if (s == old->empty) {
            list->item[i] = list->empty;
            list->free -= kListSlot;
            continue;
        }
        const size_t len = std::strlen(s);
        list->top -= len + 1;
        std::memcpy(list->top, s, len + 1);
        list->item[i] = list->top;
        list->free -= kListSlot + static_cast<int32_t>(len) + 1;
    }
    std::free(old);
    return list;
}
