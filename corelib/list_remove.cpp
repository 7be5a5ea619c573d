#include <cstring>

#include "holkc/err.h"
#include "holkc/list.h"
#include "list_layout.h"

char *HOLKCListRemove(STR_LIST *list, int index)
{
    if (list == nullptr || index < 0 || index >= list->count) {
        HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
        return nullptr;
    }
    // Only the slot goes; the string's bytes stay until a growth re-packs
    // the block or the list is cleared.
    char *taken = list->item[index];
    list->count -= 1;
    list->free += kListSlot;
    std::memmove(&list->item[index], &list->item[index + 1],
                 static_cast<size_t>(list->count - index) * kListSlot);
    return taken;
}

char *HOLKCListRemoveHead(STR_LIST *list)
{
    if (list == nullptr) {
        HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
        return nullptr;
    }
    return HOLKCListRemove(list, 0);
}

char *HOLKCListRemoveTail(STR_LIST *list)
{
    if (list == nullptr) {
        HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
        return nullptr;
    }
    return HOLKCListRemove(list, list->count - 1);
}
