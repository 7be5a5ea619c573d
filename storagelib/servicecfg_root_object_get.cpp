/*
 * Reads a service's configuration from its layer files. The base layer must exist and pass
 * validation, while override and runtime layers read as empty objects when missing or unparsable.
 * VORNServiceCfgRootObjectGet takes the base, then lays override and then runtime over it, so
 * runtime members win. Each returned object carries one reference that the caller must release.
 */
#include <syslog.h>
#include <unistd.h>

#include "holkc/err.h"
#include "holkc/file.h"
#include "servicecfg_internal.h"
#include "vorn/servicecfg.h"
#include "holkc/log.h"

json_object *VORNServiceCfgRootObjectGetByType(const char *szServ, int type)
{
    if (szServ == nullptr) {
        HOLKC_LOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n", "((void *)0) != szServ", 0);
        HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
        return nullptr;
    }
    char path[servicecfg::kPathBytes];
    if (VORNServiceCfgConfigPathGet(type, szServ, path, sizeof path) != 0) {
        HOLKC_LOG(LOG_ERR, "Fail to get config for service [%s]", szServ);
        return nullptr;
    }
    const bool isBase = type == SERVICECFG_TYPE_BASE;
    const bool regular = HOLKCFileIsRegular(path) != 0;
    // Only the base layer must exist as a regular file; a missing upper layer is normal.
    if (isBase && !regular) {
        HOLKC_LOG(LOG_ERR, "service config for service [%s] is not exist", szServ);
        return nullptr;
    }
    // A layer file that is missing or does not parse counts as empty; the
    // validation below reports a base file that does not parse.
    servicecfg::JsonRef obj(regular ? json_object_from_file(path) : nullptr);
    if (!obj) {
        obj.reset(json_object_new_object());
        if (!obj) {
            HOLKC_LOG(LOG_ERR, "Failed to create json object for service [%s]", szServ);
            HOLKC_ERR_SET(HOLKC_ERR_NOMEM);
            return nullptr;
        }
    }
    if (isBase) {
        if (!json_object_is_type(obj.get(), json_type_object)) {
            HOLKC_LOG(LOG_ERR, "Incorrect object format on service [%s]", szServ);
            HOLKC_ERR_SET(HOLKC_ERR_JSON);
            return nullptr;
        }
        // The schema is checked against the file as re-read from disk, not against obj.
        if (VORNServiceCfgValidate(path) != 0) {
            HOLKC_LOG(LOG_ERR, "Failed to validate service file [%s]", path);
            return nullptr;
        }
        return obj.release();
    }
    if (!json_object_is_type(obj.get(), json_type_object)) {
        // Laid over the base it would break every reader: it goes.
        HOLKC_LOG(LOG_ERR,
                  "Incorrect object format on service [%s] type [%d] config, remove file [%s]",
                  szServ, type, path);
        unlink(path);
        HOLKC_ERR_SET(HOLKC_ERR_JSON);
        return nullptr;
    }
    return obj.release();
}

json_object *VORNServiceCfgRootObjectGet(const char *szServ)
{
    if (szServ == nullptr) {
        HOLKC_LOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n", "((void *)0) != szServ", 0);
        HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
        return nullptr;
    }
    json_object *merged = VORNServiceCfgRootObjectGetByType(szServ, SERVICECFG_TYPE_BASE);
    if (merged == nullptr) {
        return nullptr;
    }
    // Override is merged before runtime, so a runtime member replaces the override member of the
    // same name.
    for (int type : {SERVICECFG_TYPE_OVERRIDE, SERVICECFG_TYPE_RUNTIME}) {
        servicecfg::JsonRef layer(VORNServiceCfgRootObjectGetByType(szServ, type));
        VORNServiceCfgObjectMerge(layer.get(), merged); // a layer that reads as null adds nothing
    }
    return merged;
}

void VORNServiceCfgObjectMerge(json_object *src, json_object *dst)
{
    // Merging an object into itself would delete each member before taking a new reference to it.
    if (!json_object_is_type(src, json_type_object) ||
        !json_object_is_type(dst, json_type_object) || src == dst) {
        return;
    }
    // Whole members: a nested object of src hides dst's one entirely.
    json_object_object_foreach(src, key, value)
    {
        json_object_object_del(dst, key);
        // dst takes its own reference, so src can be released afterwards without touching dst.
        // Members are shared, not copied.
        json_object_object_add(dst, key, json_object_get(value));
    }
}
