/*
 * Appends the distinct strings of one array member of a JSON object to a list. Non-string elements
 * and strings the list already holds are skipped.
 */
#include "holkc/err.h"
#include "holkc/list.h"
#include "servicecfg_internal.h"
#include "vorn/servicecfg.h"

int VORNServiceCfgListGetFromArray(json_object *obj, const char *key, STR_LIST **pList)
{
    if (obj == nullptr || key == nullptr || pList == nullptr || *pList == nullptr) {
        HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
        return -1;
    }
    json_object *array = servicecfg::Member(obj, key);
    // A member that is missing, JSON null or not an array is no error and adds nothing; 0 is
    // returned.
    if (!json_object_is_type(array, json_type_array)) {
        return 0;
    }
    // The length type differs between library versions.
    const auto length = json_object_array_length(array);
    for (decltype(+length) i = 0; i < length; ++i) {
        json_object *element = json_object_array_get_idx(array, i);
        if (!json_object_is_type(element, json_type_string)) {
            continue;
        }
        const char *s = json_object_get_string(element);
        if (HOLKCListFind(*pList, s) < 0 && HOLKCListAppend(pList, s) < 0) {
            return -1; // the list recorded why
        }
    }
    // The result is the list's total count, earlier entries included, not the number added.
    return (*pList)->count;
}
