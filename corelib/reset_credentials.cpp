#include "cred_internal.h"
#include "holkc/cred.h"

// The guarded forms first regain effective root, which is only possible while
// the real or saved user id is still root (that is, after an effective-only
// switch at most); otherwise they refuse.

namespace {

bool RegainedRoot(const char *caller)
{
    if (CredSetEffectiveIds(0, 0)) {
        return true;
    }
    HOLKC_CRED_LOG("ERROR: You shall not pass by %s!", caller);
    return false;
}

} // namespace

int ResetCredentials(struct passwd pw, bool effectiveOnly)
{
    if (!RegainedRoot(__func__)) {
        return 0;
    }
    return SwitchCredentials(pw, effectiveOnly);
}

int ResetCredentialsByName(const char *user, bool effectiveOnly)
{
    if (!RegainedRoot(__func__)) {
        return 0;
    }
    return SwitchCredentialsByName(user, effectiveOnly);
}

int ResetCredentialsByName(const std::string &user, bool effectiveOnly)
{
    return ResetCredentialsByName(user.c_str(), effectiveOnly);
}

int ResetCredentialsByExecutable(const char *path, int followLinks)
{
    if (!RegainedRoot(__func__)) {
        return 0;
    }
    return SwitchCredentialsByExecutable(path, followLinks);
}

int ResetCredentialsByExecutable(const std::string &path, int followLinks)
{
    return ResetCredentialsByExecutable(path.c_str(), followLinks);
}
