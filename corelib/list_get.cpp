/*
 * Returns the stored pointer of a slot in use; a gap gives the shared empty string.
 */
#include "holkc/err.h"
#include "holkc/list.h"

char *HOLKCListGet(const STR_LIST *list, int index)
{
    if (list == nullptr || index < 0 || index >= list->count) {
        HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
        return nullptr;
    }
    return list->item[index];
}
