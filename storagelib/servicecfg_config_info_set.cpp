/*
 * Replaces the string array of one kind of service information in the single layer file the info
 * table names for it, then writes that layer back whole. The layer is read unmerged, so other
 * layers are left alone. A null or empty list removes the member rather than writing an empty
 * array.
 */
#include <syslog.h>

#include "holkc/err.h"
#include "holkc/list.h"
#include "servicecfg_internal.h"
#include "vorn/servicecfg.h"
#include "holkc/log.h"

int VORNServiceCfgConfigInfoSet(const char *szServ, int infoType, STR_LIST *values)
{
    if (szServ == nullptr) {
        HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
        return -1;
    }
    const SERVICECFG_INFO_TYPE *row = VORNServiceCfgInfoTableGet();
    while (row->szKey != nullptr && row->infoType != infoType) {
        ++row;
    }
    if (row->szKey == nullptr) {
        HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
        return -1;
    }

    // Only the row's own layer is changed; a missing layer file reads as an
    // empty object and is made by the write.
    servicecfg::JsonRef layer(VORNServiceCfgRootObjectGetByType(szServ, row->cfgType));
    if (!layer) {
        HOLKC_LOG(LOG_ERR, "Failed to get json object for set service config info");
        return -1;
    }
    if (!json_object_is_type(layer.get(), json_type_object)) {
        HOLKC_ERR_SET(HOLKC_ERR_JSON);
        return -1;
    }
    json_object *parent = layer.get();
    if (row->szParent != nullptr) {
        parent = servicecfg::Member(layer.get(), row->szParent);
        // A parent that is missing, null or not an object is replaced by a fresh empty object,
        // dropping whatever other value sat under that name.
        if (!json_object_is_type(parent, json_type_object)) {
            servicecfg::JsonRef fresh(json_object_new_object());
            if (!fresh) {
                HOLKC_ERR_SET(HOLKC_ERR_NOMEM);
                return -1;
            }
            parent = fresh.get();
            // The old member is deleted first, and the new one takes the fresh object's only
            // reference. parent stays a borrowed pointer into the layer.
            json_object_object_del(layer.get(), row->szParent);
            json_object_object_add(layer.get(), row->szParent, fresh.release());
        }
    }
    json_object_object_del(parent, row->szKey);

    if (values != nullptr && values->count > 0) {
        servicecfg::JsonRef array(json_object_new_array());
        if (!array) {
            HOLKC_ERR_SET(HOLKC_ERR_NOMEM);
            return -1;
        }
        for (int i = 0; i < values->count; ++i) {
            json_object *s = json_object_new_string(HOLKCListGet(values, i));
            if (s == nullptr || json_object_array_add(array.get(), s) != 0) {
                // The string the array did not take is released here; the partly filled array goes
                // with its owner.
                json_object_put(s);
                HOLKC_ERR_SET(HOLKC_ERR_NOMEM);
                return -1;
            }
        }
        json_object_object_add(parent, row->szKey, array.release());
    }
    return VORNServiceCfgRootObjectSet(szServ, layer.get(), row->cfgType);
}
