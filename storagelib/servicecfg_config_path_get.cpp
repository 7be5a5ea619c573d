/*
 * Builds the file path of one service configuration layer (base, override or runtime) by using the
 * layer type as an index into a table of patterns and putting the service name into the chosen
 * one.
 */
#include <cstdio>
#include <syslog.h>

#include "holkc/err.h"
#include "servicecfg_internal.h"
#include "vorn/servicecfg.h"
#include "holkc/log.h"

namespace {
constexpr const char *kLayerPattern[] = {
    "/usr/vorn/etc/vornservice.d/%s.cfg",
    "/usr/vorn/etc/vornservice.override/%s.cfg",
    "/run/vornservice/service/%s.cfg",
};
} // namespace

int VORNServiceCfgConfigPathGet(int type, const char *szServ, char *szPath, int cbPath)
{
    const char *failed = szServ == nullptr   ? "((void *)0) != szServ"
                         : szPath == nullptr ? "((void *)0) != szPath"
                         : cbPath <= 0       ? "0 < cbPath"
                                             : nullptr;
    if (failed != nullptr) {
        HOLKC_LOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n", failed, 0);
        HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
        return -1;
    }
    // The unsigned cast turns a negative type into a large value, so one comparison rejects both
    // negatives and types beyond the runtime one.
    if (static_cast<unsigned>(type) > SERVICECFG_TYPE_RUNTIME || !servicecfg::NameIsValid(szServ)) {
        HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
        return -1;
    }
    // A cut path would name another file.
    const int n = snprintf(szPath, static_cast<size_t>(cbPath), kLayerPattern[type], szServ);
    if (n < 0 || n >= cbPath) {
        szPath[0] = '\0';
        HOLKC_ERR_SET(HOLKC_ERR_TOO_LONG);
        return -1;
    }
    return 0;
}
