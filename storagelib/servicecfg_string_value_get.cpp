/*
 * Copies one top-level string member of a service's merged configuration into a caller's buffer.
 * It returns 1 when copied and 0 when the member is missing or JSON null. It returns -1 on bad
 * arguments, on a read failure, or when the member has another type.
 */
#include <cstdio>

#include "holkc/err.h"
#include "servicecfg_internal.h"
#include "vorn/servicecfg.h"

int VORNServiceCfgStringValueGet(const char *szServ, const char *key, char *buf, int size)
{
    if (key == nullptr || szServ == nullptr || buf == nullptr || size <= 0) {
        HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
        return -1;
    }
    servicecfg::JsonRef root(VORNServiceCfgRootObjectGet(szServ));
    if (!root) {
        return -1;
    }
    json_object *value = servicecfg::Member(root.get(), key);
    if (value == nullptr) {
        return 0;
    }
    if (!json_object_is_type(value, json_type_string)) {
        HOLKC_ERR_SET(HOLKC_ERR_JSON);
        return -1;
    }
    snprintf(buf, static_cast<size_t>(size), "%s", json_object_get_string(value)); // cut to fit
    return 1;
}
