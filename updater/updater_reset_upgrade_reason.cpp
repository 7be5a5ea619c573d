/*
 * On installed build 7135 only, walks every package service and takes the "hrx-upgrade" entry out
 * of its custom configuration information. Services are enumerated into one list, and a second
 * list is cleared and refilled for each package in turn. Failing to read the build, allocate a
 * list or enumerate ends the run. A failure on one package is logged, and the walk goes on to the
 * next.
 */
#include <cstring>
#include <memory>
#include <syslog.h>

#include "holkc/err.h"
#include "holkc/keyvalue.h"
#include "holkc/list.h"
#include "holkc/owners.h"
#include "updater_road.h"
#include "vorn/servicecfg.h"

namespace {

// The only installed build whose packages can carry the stale reason.
constexpr char kAffectedBuild[] = "7135";
// The reason an upgrade leaves in a package service's custom information.
constexpr char kUpgradeReason[] = "hrx-upgrade";

using ListPtr = HOLKCListPtr;

// Gives the error state's file name, or "" when none is recorded, so that the log formats' %s
// never receives a null pointer.
const char *ErrFile()
{
    const char *file = HOLKCErrFileGet();
    return file != nullptr ? file : "";
}

} // namespace

void UPDTResetUpgradeReason()
{
    // Zero-filled, so the comparison below always sees a terminated string.
    char build[16] = {};
    if (HOLKCFileGetKeyValue("/etc.defaults/VERSION", "buildnumber", build, sizeof build, 0) < 0) {
        syslog(LOG_ERR, "%s:%d Failed to get build number [0x%04X %s:%d]", __FILE_NAME__, __LINE__,
               HOLKCErrCodeGet(), ErrFile(), HOLKCErrLineGet());
        return;
    }
    if (std::strcmp(build, kAffectedBuild) != 0) {
        syslog(LOG_ERR, "%s:%d No need to reset reason for v.%s ", __FILE_NAME__, __LINE__, build);
        return;
    }
    syslog(LOG_ERR, "%s:%d Start reset reason for v.%s ", __FILE_NAME__, __LINE__, build);

    // Both lists are made before any service is read; the guards free them on every early return.
    ListPtr services(HOLKCListAlloc(1024));
    ListPtr custom(HOLKCListAlloc(1024));
    if (!services || !custom) {
        syslog(LOG_ERR, "%s:%d Failed to alloc list [0x%04X %s:%d]", __FILE_NAME__, __LINE__, HOLKCErrCodeGet(),
               ErrFile(), HOLKCErrLineGet());
        return;
    }
    // The appending calls may move a list; the guards follow the pointers.
    STR_LIST *list = services.release();
    const int enumerated = VORNServiceEnum(&list);
    services.reset(list);
    if (enumerated != 0) {
        syslog(LOG_ERR, "%s:%d Failed to enum service [0x%04X %s:%d]", __FILE_NAME__, __LINE__, HOLKCErrCodeGet(),
               ErrFile(), HOLKCErrLineGet());
        return;
    }

    for (int i = 0; i < services->count; ++i) {
        const char *name = HOLKCListGet(services.get(), i);
        if (name == nullptr || *name == '\0' || !VORNServiceIsPackage(name)) {
            continue;
        }
        // Emptied first, so that entries of the previous package never mix into this one's
        // information, which is written back as a whole.
        HOLKCListClear(custom.get());
        list = custom.release();
        const int got = VORNServiceCfgConfigInfoGet(name, SERVICECFG_INFO_CUSTOM, &list);
        custom.reset(list);
        if (got != 0) {
            syslog(LOG_ERR, "%s:%d Failed to get info of %s [0x%04X %s:%d]", __FILE_NAME__, __LINE__, name,
                   HOLKCErrCodeGet(), ErrFile(), HOLKCErrLineGet());
            continue;
        }
        // A package without the reason is skipped, and its information is not rewritten.
        const int at = HOLKCListFind(custom.get(), kUpgradeReason);
        if (at < 0) {
            continue;
        }
        // The entry at the found index is taken out, and the shortened list replaces the package's
        // custom information; a failed removal skips the write.
        if (HOLKCListRemove(custom.get(), at) == nullptr ||
            VORNServiceCfgConfigInfoSet(name, SERVICECFG_INFO_CUSTOM, custom.get()) != 0) {
            syslog(LOG_ERR, "%s:%d Failed to reset %s [0x%04X %s:%d]", __FILE_NAME__, __LINE__, name,
                   HOLKCErrCodeGet(), ErrFile(), HOLKCErrLineGet());
        }
    }
}
