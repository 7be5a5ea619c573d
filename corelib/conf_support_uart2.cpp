#include <cstring>

#include "holkc/conf.h"
#include "holkc/keyvalue.h"

static int gLookedUp = 0;
static int gAnswer = 0;

int HOLKCConfSupportUart2()
{
    if (gLookedUp)
        return gAnswer;
    gLookedUp = 1;
    char value[512] = {};
    // This key is compared exactly: "YES" is not a yes here.
    if (HOLKCFileGetKeyValue(HOLKC_CONF_SYSINFO_PATH, "supportuart2", value, sizeof value, 0) > 0 &&
        std::strcmp(value, "yes") == 0)
        gAnswer = 1;
    return gAnswer;
}
