#include <cstring>
#include <syslog.h>

#include "holkc/err.h"
#include "holkc/keyvalue.h"
#include "updater_road.h"

namespace {
// The only installed build whose packages can carry the stale reason.
constexpr char kAffectedBuild[] = "7135";
} // namespace

void UPDTResetUpgradeReason()
{
    char build[16] = {};
    if (HOLKCFileGetKeyValue("/etc.defaults/VERSION", "buildnumber", build, sizeof build, 0) < 0) {
        const char *file = HOLKCErrFileGet();
        syslog(LOG_ERR, "%s:%d Failed to get build number [0x%04X %s:%d]", __FILE_NAME__,
               __LINE__, HOLKCErrCodeGet(), file ? file : "", HOLKCErrLineGet());
        return;
    }
    if (std::strcmp(build, kAffectedBuild) != 0) {
        syslog(LOG_ERR, "%s:%d No need to reset reason for v.%s ", __FILE_NAME__, __LINE__, build);
        return;
    }
    syslog(LOG_ERR, "%s:%d Start reset reason for v.%s ", __FILE_NAME__, __LINE__, build);
    // Removing "hrx-upgrade" from the custom information of every package
    // service comes here, with the service configuration library.
}
