#include <strings.h>

#include "holkc/conf.h"
#include "holkc/keyvalue.h"

int HOLKCConfKeyIsYes(const char *key)
{
    if (key == nullptr)
        return 0;
    // Room for "yes" in any case; anything of five bytes or more fails the
    // read and so is not a yes.
    char value[5] = {};
    if (HOLKCFileGetKeyValue(HOLKC_CONF_SYSINFO_PATH, key, value, sizeof value, 0) < 0)
        return 0;
    return strcasecmp(value, "yes") == 0 ? 1 : 0;
}
