/*
 * Maps each kind of service information to a string-array member, found either at the top level or
 * inside a named parent object. VORNServiceCfgConfigInfoGet collects that array's strings from the
 * merged service configuration into a caller-supplied list. The same table is handed to the
 * setter, which uses its last column to choose the layer file that a change is written to. The
 * table ends at a row whose key is null.
 */
#include "holkc/err.h"
#include "servicecfg_internal.h"
#include "vorn/servicecfg.h"

namespace {
// The arrays of string lists a service describes itself with, and the
// layer a change of each is written to.
constexpr SERVICECFG_INFO_TYPE kInfoTable[] = {
    {SERVICECFG_INFO_VOLUME, "volume", "required_resource", SERVICECFG_TYPE_OVERRIDE},
    {SERVICECFG_INFO_SHARE, "share", "required_resource", SERVICECFG_TYPE_OVERRIDE},
    {SERVICECFG_INFO_CUSTOM, "custom", nullptr, SERVICECFG_TYPE_RUNTIME},
    {SERVICECFG_INFO_UPSTART, "upstart", "init_job_map", SERVICECFG_TYPE_OVERRIDE},
    {SERVICECFG_INFO_SYSV, "sysv", "init_job_map", SERVICECFG_TYPE_OVERRIDE},
    {SERVICECFG_INFO_REQUIRED_SERVICE, "required_vornservice", nullptr, SERVICECFG_TYPE_OVERRIDE},
    {SERVICECFG_INFO_CONFLICT_SERVICE, "conflict_vornservice", nullptr, SERVICECFG_TYPE_OVERRIDE},
    {SERVICECFG_INFO_FIREWALL_SECTION, "firewall_section_map", nullptr, SERVICECFG_TYPE_OVERRIDE},
    {SERVICECFG_INFO_REQUEST_SERVICE, "request_service", nullptr, SERVICECFG_TYPE_OVERRIDE},
    {0, nullptr, nullptr, 0},
};

bool IsInfoType(int infoType)
{
    // The walk stops at the null-key terminator, so the sentinel's zero infoType is never
    // compared.
    for (const SERVICECFG_INFO_TYPE *row = kInfoTable; row->szKey != nullptr; ++row) {
        if (row->infoType == infoType) {
            return true;
        }
    }
    return false;
}
} // namespace

const SERVICECFG_INFO_TYPE *VORNServiceCfgInfoTableGet()
{
    return kInfoTable;
}

int VORNServiceCfgConfigInfoGet(const char *szServ, int infoType, STR_LIST **pList)
{
    if (szServ == nullptr || pList == nullptr || *pList == nullptr || !IsInfoType(infoType)) {
        HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
        return -1;
    }
    servicecfg::JsonRef root(VORNServiceCfgRootObjectGet(szServ));
    if (!root) {
        return -1;
    }
    if (!json_object_is_type(root.get(), json_type_object)) {
        HOLKC_ERR_SET(HOLKC_ERR_JSON);
        return -1;
    }
    // Every row with the requested type is visited, not only the first. A missing or JSON-null
    // parent adds nothing and is no error. A parent that is present but not an object is an error.
    for (const SERVICECFG_INFO_TYPE *row = kInfoTable; row->szKey != nullptr; ++row) {
        if (row->infoType != infoType) {
            continue;
        }
        json_object *parent =
            row->szParent == nullptr ? root.get() : servicecfg::Member(root.get(), row->szParent);
        if (parent == nullptr) {
            continue;
        }
        if (!json_object_is_type(parent, json_type_object)) {
            HOLKC_ERR_SET(HOLKC_ERR_JSON);
            return -1;
        }
        // Strings already in the list are not added again, so entries the caller put there
        // beforehand stay and are not repeated.
        if (VORNServiceCfgListGetFromArray(parent, row->szKey, pList) < 0) {
            return -1;
        }
    }
    return 0;
}
