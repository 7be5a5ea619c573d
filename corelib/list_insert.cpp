/*
 * Inserts a copy of a string into a list block, doubling the block while it is short of room;
 * Append and Prepend pass the end or 0 as the index. Sorted lists ignore the index and put the
 * string where binary search places it. Growth may replace the block, so callers must use *pList
 * afterwards.
 */
#include <cstring>

#include "holkc/err.h"
#include "holkc/list.h"
#include "list_layout.h"

int HOLKCListInsert(STR_LIST **pList, int index, const char *s)
{
    if (pList == nullptr || *pList == nullptr || index < 0 || s == nullptr) {
        HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
        return -1;
    }
    STR_LIST *list = *pList;
    const int32_t count = list->count;

    int32_t pos = index;
    if (list->order == HOLKC_LIST_SORTED || list->order == HOLKC_LIST_SORTED_NOCASE) {
        const int r =
            HOLKCListBinarySearch(list, count - 1, 0, s, list->order == HOLKC_LIST_SORTED_NOCASE);
        // A miss comes back as the complement of the insertion point: -3 means position 2.
        pos = r >= 0 ? r : ~r;
    }

    // 64-bit arithmetic: an index far beyond the end, or a long string, must
    // come out as "too large", not wrap into a small number on a 32-bit build.
    const int64_t slots = pos < count ? 1 : int64_t{pos} - count + 1;
    const size_t n = std::strlen(s);
    // An index past the end fills the slots in between with gaps. With count 2 and index 4, three
    // slots are needed plus the string's bytes and its terminator.
    const int64_t need = static_cast<int64_t>(n) + 1 + slots * kListSlot;

    // Refuse what no block reachable by doubling could hold, before growing.
    int64_t largest = list->size;
    while (largest <= INT32_MAX / 2)
        largest *= 2;
    // The check is made up front so that a request no doubling could satisfy fails without copying
    // the block several times first.
    if (need > largest - kListHeader - int64_t{count} * kListSlot) {
        HOLKC_ERR_SET(HOLKC_ERR_NOMEM);
        return -1;
    }
    while (list->free < need) {
        STR_LIST *grown = HOLKCListExpand(list);
        if (grown == nullptr) {
            HOLKC_ERR_SET(HOLKC_ERR_NOMEM);
            return -1;
        }
        list = *pList = grown;
    }

    // Strings fill downward from the block's end while slots grow upward from the header.
    list->top -= n + 1;
    std::memcpy(list->top, s, n + 1);
    if (pos < count) {
        std::memmove(&list->item[pos + 1], &list->item[pos],
                     static_cast<size_t>(count - pos) * kListSlot);
        list->count = count + 1;
    } else {
        for (int32_t i = count; i < pos; i++)
            list->item[i] = list->empty;
        list->count = pos + 1;
    }
    list->item[pos] = list->top;
    list->free -= static_cast<int32_t>(need);
    return pos;
}

int HOLKCListAppend(STR_LIST **pList, const char *s)
{
    if (pList == nullptr || *pList == nullptr || s == nullptr) {
        HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
        return -1;
    }
    return HOLKCListInsert(pList, (*pList)->count, s);
}

int HOLKCListPrepend(STR_LIST **pList, const char *s)
{
    if (pList == nullptr || *pList == nullptr || s == nullptr) {
        HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
        return -1;
    }
    return HOLKCListInsert(pList, 0, s);
}
