/*
 * Lists service names. It gathers the base configuration file paths from VORNServiceCfgEnum and
 * appends each path's last component to the caller's list, minus its four-character suffix.
 */
#include <cstring>
#include <memory>
#include <string>

#include "holkc/err.h"
#include "holkc/list.h"
#include "holkc/owners.h"
#include "vorn/servicecfg.h"

namespace {
} // namespace

int VORNServiceEnum(STR_LIST **pList)
{
    if (pList == nullptr) {
        HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
        return -1;
    }
    HOLKCListPtr paths(HOLKCListAlloc(512));
    if (!paths) {
        return -1;
    }
    // The list is handed over raw because the callee may replace it through the pointer. The owner
    // takes back whatever comes out, even on failure.
    STR_LIST *scratch = paths.release();
    const int rc = VORNServiceCfgEnum(&scratch);
    paths.reset(scratch);
    if (rc != 0) {
        return -1;
    }
    for (int i = 0; i < paths->count; ++i) {
        const char *path = HOLKCListGet(paths.get(), i);
        const char *slash = std::strrchr(path, '/');
        std::string name = slash != nullptr ? slash + 1 : path;
        name.resize(name.size() - 4); // ".cfg": every listed file ends in it
        if (HOLKCListAppend(pList, name.c_str()) < 0) {
            return -1;
        }
    }
    return 0;
}
