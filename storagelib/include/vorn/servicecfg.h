// Service configuration: every system service is described by one JSON
// object, stored in up to three layer files and seen by readers as their
// merge (top-level members of a later layer replace the earlier layer's
// member of the same name whole):
//
//   0 base      "/usr/vorn/etc/vornservice.d/<name>.cfg"       must exist and pass the schema
//   1 override  "/usr/vorn/etc/vornservice.override/<name>.cfg" optional
//   2 run-time  "/run/vornservice/service/<name>.cfg"           optional
//
// Objects handed out carry one reference that the caller gives back with
// json_object_put. Nothing locks the files: a writer replaces a layer file
// by rename, so a reader sees either the old or the new one.
//
// A service name is one file-name component: an empty name, ".", ".." or a
// name holding "/" is refused (0x0D00) wherever a path is made from it.
#pragma once

#include <cstdint>

#include "holkc/list.h"

struct json_object;

// Layer type numbers.
enum : int {
    SERVICECFG_TYPE_BASE = 0,
    SERVICECFG_TYPE_OVERRIDE = 1,
    SERVICECFG_TYPE_RUNTIME = 2,
};

// Information types: single bits, but an argument must equal one of them.
enum : int {
    SERVICECFG_INFO_VOLUME = 0x1,
    SERVICECFG_INFO_SHARE = 0x2,
    SERVICECFG_INFO_UPSTART = 0x4,
    SERVICECFG_INFO_SYSV = 0x8,
    SERVICECFG_INFO_REQUIRED_SERVICE = 0x10,
    SERVICECFG_INFO_CONFLICT_SERVICE = 0x20,
    SERVICECFG_INFO_FIREWALL_SECTION = 0x40,
    SERVICECFG_INFO_CUSTOM = 0x80,
    SERVICECFG_INFO_REQUEST_SERVICE = 0x100,
};

// One row of the information table: the JSON array key under its parent
// (NULL: the top-level object, else the top-level member of that name) and
// the layer a change is written to. The table ends with a row whose key is
// NULL.
struct SERVICECFG_INFO_TYPE {
    int infoType;
    const char *szKey;
    const char *szParent;
    int cfgType;
};

// ---- Layer files ---------------------------------------------------------

// Formats the path of layer type for service szServ into szPath (cbPath
// bytes with the NUL). 0, or -1 with 0x0D00 (NULL argument, cbPath < 1,
// unknown type, bad name) or 0x0100 (the path does not fit).
int VORNServiceCfgConfigPathGet(int type, const char *szServ, char *szPath, int cbPath);

// One layer's object. The base layer must be a regular file (links
// followed) holding an object that passes VORNServiceCfgValidate, else NULL.
// A missing or unparsable override or run-time file reads as an empty
// object; one that parses to anything but an object is removed and gives
// NULL.
json_object *VORNServiceCfgRootObjectGetByType(const char *szServ, int type);
// The merged object of the three layers (NULL when the base cannot be read).
json_object *VORNServiceCfgRootObjectGet(const char *szServ);
// Replaces each top-level member of dst by src's member of the same name
// (src keeps its own reference). Nothing happens unless both are objects.
void VORNServiceCfgObjectMerge(json_object *src, json_object *dst);

// Writes pObj (pretty printed) as the file szPath: missing directories are
// made 0755 owned by 0:0, the text goes to a temporary file "<path>.XXXXXX"
// beside it that is synced, given mode 0644 and renamed over szPath. 0, or
// -1 with the old file untouched and the temporary file removed: 0x0D00,
// 0x0900 (temporary file not made), 0x0B00 (write, sync or mode failed),
// 0x2800 (rename failed), or the directory maker's code.
int VORNServiceCfgObjectFileWrite(const char *szPath, json_object *pObj);
// VORNServiceCfgObjectFileWrite to the layer file of type.
int VORNServiceCfgRootObjectSet(const char *szServ, json_object *pObj, int type);

// The top-level string key of the merged object, copied into buf (size
// bytes with the NUL, cut if longer): 1; 0 when the key is missing or null;
// -1 on failure (0x0D00, 0x4000 for a value of another type).
int VORNServiceCfgStringValueGet(const char *szServ, const char *key, char *buf, int size);

// 0 when the file at path is JSON that passes the base-layer schema, else -1
// (0x0D00 NULL path, 0x0700 missing, 0x8100 unreadable, 0x4000 not JSON or
// a rule failed; every failure but the first three is logged).
int VORNServiceCfgValidate(const char *path);

// ---- Queries --------------------------------------------------------------

// Appends the full path of every valid base-layer file; an invalid one is
// moved into "/usr/vorn/etc/vornservice.d/error" under its own name.
// 0, or -1 (0x0D00, or the list's or the directory listing's code).
int VORNServiceCfgEnum(STR_LIST **pList);
// Appends the name of every service with a valid base-layer file.
int VORNServiceEnum(STR_LIST **pList);

// The information table (its first row).
const SERVICECFG_INFO_TYPE *VORNServiceCfgInfoTableGet();

// Appends the strings of the information type's array in the merged object,
// each at most once. 0, or -1 (0x0D00, 0x4000 parent not an object).
int VORNServiceCfgConfigInfoGet(const char *szServ, int infoType, STR_LIST **pList);
// Appends each string element of obj's array under key that the list does
// not hold yet. The list's item count afterwards; 0 when the member is
// missing or not an array; -1 for a NULL argument (0x0D00) or a failed
// append.
int VORNServiceCfgListGetFromArray(json_object *obj, const char *key, STR_LIST **pList);
// Replaces the information type's array in its layer file by the strings of
// values, in list order (NULL or an empty list removes the array). 0 or -1.
int VORNServiceCfgConfigInfoSet(const char *szServ, int infoType, STR_LIST *values);

// 1 when the merged object's top-level string "is_package" is exactly
// "yes", else 0.
int VORNServiceIsPackage(const char *szService);
