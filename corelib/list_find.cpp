#include <cstring>

#include "holkc/err.h"
#include "holkc/list.h"

int HOLKCListFind(const STR_LIST *list, const char *s)
{
    // A case-insensitively sorted list cannot be searched by byte equality.
    if (list == nullptr || s == nullptr || list->order == HOLKC_LIST_SORTED_NOCASE) {
        HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
        return -1;
    }
    if (list->order == HOLKC_LIST_SORTED) {
        const int r = HOLKCListBinarySearch(list, list->count - 1, 0, s, 0);
        return r >= 0 ? r : -1;
    }
    for (int32_t i = 0; i < list->count; i++) {
        // Gaps are told by their pointer, not by their (empty) text.
        if (list->item[i] != list->empty && std::strcmp(list->item[i], s) == 0)
            return i;
    }
    return -1;
}
