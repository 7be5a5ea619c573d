#include <cerrno>
#include <grp.h>
#include <unistd.h>

#include "cred_internal.h"
#include "holkc/cred.h"

int CredInitGroups(const char *user, gid_t gid)
{
    if (initgroups(user, gid) == 0) {
        return 1;
    }
    holkc_cred::ErrText text;
    HOLKC_CRED_LOG("ERROR: initgroups(%s, %d) [%s]", user, static_cast<int>(gid), text.Of(errno));
    return 0;
}

int CredSetEffectiveIds(uid_t uid, gid_t gid)
{
    // Group first: once the effective user is no longer root the group could
    // not be changed any more.
    if (getegid() != gid && setresgid(static_cast<gid_t>(-1), gid, static_cast<gid_t>(-1)) != 0) {
        return 0;
    }
    if (geteuid() != uid && setresuid(static_cast<uid_t>(-1), uid, static_cast<uid_t>(-1)) != 0) {
        return 0;
    }
    return 1;
}

int CredIsEffectiveOnlyGroup(uid_t /*uid*/, gid_t gid)
{
    return gid == 1 ? 1 : 0;
}
