/*
 * Returns 1 only when the service's merged configuration has a string is_package member that reads
 * "yes" once cut to 31 characters. Otherwise, errors included, it returns 0.
 */
#include <cstring>
#include <syslog.h>

#include "holkc/err.h"
#include "vorn/servicecfg.h"
#include "holkc/log.h"

int VORNServiceIsPackage(const char *szService)
{
    if (szService == nullptr) {
        HOLKC_LOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n", "((void *)0) != szService", 0);
        HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
        return 0;
    }
    char value[32] = {};
    return VORNServiceCfgStringValueGet(szService, "is_package", value, sizeof value) == 1 &&
                   std::strcmp(value, "yes") == 0
               ? 1
               : 0;
}
