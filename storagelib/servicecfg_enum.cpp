#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <syslog.h>

#include "holkc/err.h"
#include "holkc/file.h"
#include "holkc/list.h"
#include "holkc/owners.h"
#include "servicecfg_internal.h"
#include "vorn/servicecfg.h"
#include "holkc/log.h"

namespace {

constexpr std::string_view kSuffix = ".cfg";

// Moves an invalid base file aside, where no reader looks for it.
void Quarantine(const char *path, const char *name)
{
    char moved[PATH_MAX];
    const int n = snprintf(moved, sizeof moved, "%s/%s", servicecfg::kErrorDir, name);
    if (n < 0 || n >= static_cast<int>(sizeof moved)) {
        return; // a directory entry's name always fits
    }
    if (mkdir(servicecfg::kErrorDir, 0755) != 0) {
        HOLKC_LOG(LOG_ERR, "Failed to mkdir [%s] errno=%d/%m", servicecfg::kErrorDir, errno);
    }
    if (rename(path, moved) != 0) {
        HOLKC_LOG(LOG_ERR, "Failed to move file [%s] to [%s] errno=%d/%m", path, moved, errno);
    }
}

} // namespace

int VORNServiceCfgEnum(STR_LIST **pList)
{
    if (pList == nullptr) {
        HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
        return -1;
    }
    HOLKCListPtr names(HOLKCListAlloc(1024));
    if (!names) {
        return -1;
    }
    STR_LIST *scratch = names.release();
    const int listed = HOLKCFileEnumDir(servicecfg::kBaseDir, nullptr, &scratch, HOLKC_ENUM_REG);
    names.reset(scratch);
    if (listed < 0) {
        return -1;
    }

    for (int i = 0; i < names->count; ++i) {
        const char *name = HOLKCListGet(names.get(), i);
        const std::string_view view = name;
        // Only "<service>.cfg", and only names a service can have.
        if (!view.ends_with(kSuffix) ||
            !servicecfg::NameIsValid(view.substr(0, view.size() - kSuffix.size()))) {
            continue;
        }
        // Room for every file name: a cut path would be another file.
        char path[PATH_MAX];
        const int n = snprintf(path, sizeof path, "%s/%s", servicecfg::kBaseDir, name);
        if (n < 0 || n >= static_cast<int>(sizeof path)) {
            continue; // a directory entry's name always fits
        }
        if (VORNServiceCfgValidate(path) != 0) {
            Quarantine(path, name);
            continue;
        }
        if (HOLKCListAppend(pList, path) < 0) {
            return -1;
        }
    }
    return 0;
}
