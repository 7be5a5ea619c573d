#include <cstring>

#include "holkc/err.h"
#include "holkc/list.h"
#include "holkc/unicode.h"

int HOLKCListBinarySearch(const STR_LIST *list, int hi, int lo, const char *s, int unicode)
{
    // Bounds outside the slots in use would read beyond them.
    if (list == nullptr || s == nullptr || hi >= list->count || lo < 0) {
        HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
        return -1;
    }
    if (hi == -1)
        return -1;
    while (lo <= hi) {
        const int mid = lo + (hi - lo) / 2;
        const int c = unicode ? HOLKCUnicodeUtf8StrCaseCmp(s, list->item[mid])
                              : std::strcmp(s, list->item[mid]);
        if (unicode && c == -2)
            return ~lo; // the comparison failed: settle for the bound reached
        if (c < 0)
            hi = mid - 1;
        else if (c > 0)
            lo = mid + 1;
        else
            return mid;
    }
    return ~lo;
}
