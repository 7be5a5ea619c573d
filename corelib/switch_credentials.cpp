/*
 * Switches the process to a password-database user's ids, finding the entry directly, by name, or
 * by the owner of a file. The by-name and by-file forms look the entry up with a getpw*_r call
 * into a heap buffer. That buffer must outlive the switch. They then hand the filled passwd to
 * SwitchCredentials, which sets supplementary groups, then group ids, then user ids. The by-file
 * form leaves the choice of an effective-only switch to CredIsEffectiveOnlyGroup.
 */
#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cred_internal.h"
#include "holkc/cred.h"

using holkc_cred::ErrText;
using holkc_cred::LookupBuffer;
using holkc_cred::LookupBufferSize;

namespace {

// One password-database lookup (lookup is a getpw*_r call) with a buffer of
// the advised size. Returns the buffer that holds the entry's texts, or null
// after logging: the allocation here, an absent entry through notFound.
template <typename Lookup, typename NotFound>
LookupBuffer LookUp(ErrText &text, struct passwd &pw, Lookup lookup, NotFound notFound)
{
    long size = LookupBufferSize();
    LookupBuffer buf(static_cast<char *>(malloc(static_cast<size_t>(size))));
    if (!buf) {
        HOLKC_CRED_LOG("ERROR: malloc(%ld) [%s]", size, text.Of(errno));
        return nullptr;
    }
    struct passwd *found = nullptr;
    // Success is judged by found, not by rc. A getpw*_r call returns 0 with found null when no
    // entry exists, so notFound uses rc to tell "not found" from a real error.
    int rc = lookup(&pw, buf.get(), static_cast<size_t>(size), &found);
    if (found == nullptr) {
        notFound(rc, text);
        return nullptr;
    }
    return buf;
}

} // namespace

int SwitchCredentials(struct passwd pw, bool effectiveOnly)
{
    // Groups are set before any user id changes, because dropping the user id first could leave no
    // privilege for the group calls.
    if (!CredInitGroups(pw.pw_name, pw.pw_gid)) {
        return 0;
    }
    if (effectiveOnly) {
        return CredSetEffectiveIds(pw.pw_uid, pw.pw_gid);
    }
    // Group ids come before user ids: once all three user ids are non-root, setresgid would no
    // longer be allowed.
    if (setresgid(pw.pw_gid, pw.pw_gid, pw.pw_gid) != 0) {
        return 0;
    }
    return setresuid(pw.pw_uid, pw.pw_uid, pw.pw_uid) == 0 ? 1 : 0;
}

int SwitchCredentialsByName(const char *user, bool effectiveOnly)
{
    ErrText text;
    if (user == nullptr) {
        // The lookup would dereference it.
        HOLKC_CRED_LOG("ERROR: getpwnam(%s) [%s]", "(null)", text.Of(EINVAL));
        return 0;
    }
    struct passwd pw;
    LookupBuffer buf = LookUp(
        text, pw,
        [user](struct passwd *p, char *b, size_t n, struct passwd **found) {
            return getpwnam_r(user, p, b, n, found);
        },
        [user](int rc, ErrText &t) {
            HOLKC_CRED_LOG("ERROR: getpwnam(%s) [%s]", user, rc == 0 ? "Name not found" : t.Of(rc));
        });
    if (!buf) {
        return 0;
    }
    // The entry's texts live in buf, which stays allocated across the switch.
    return SwitchCredentials(pw, effectiveOnly);
}

int SwitchCredentialsByName(const std::string &user, bool effectiveOnly)
{
    return SwitchCredentialsByName(user.c_str(), effectiveOnly);
}

int SwitchCredentialsByExecutable(const char *path, int followLinks)
{
    ErrText text;
    if (path == nullptr) {
        HOLKC_CRED_LOG("ERROR: path shall NOT be NULL");
        return 0;
    }
    struct stat st;
    // With followLinks zero, a symbolic link is judged by its own owner, not by its target's.
    if ((followLinks != 0 ? stat(path, &st) : lstat(path, &st)) != 0) {
        HOLKC_CRED_LOG("ERROR: stat(%s) [%s]", path, text.Of(errno));
        return 0;
    }
    struct passwd pw;
    LookupBuffer buf = LookUp(
        text, pw,
        [&st](struct passwd *p, char *b, size_t n, struct passwd **found) {
            return getpwuid_r(st.st_uid, p, b, n, found);
        },
        [&st](int rc, ErrText &t) {
            HOLKC_CRED_LOG("ERROR: getpwuid(%d) [%s]", static_cast<int>(st.st_uid),
                           rc == 0 ? "UID not found" : t.Of(rc));
        });
    if (!buf) {
        return 0;
    }
    // The file's uid and gid decide the effective-only choice through CredIsEffectiveOnlyGroup,
    // and any nonzero result counts as true.
    bool effectiveOnly = CredIsEffectiveOnlyGroup(st.st_uid, st.st_gid) != 0;
    return SwitchCredentials(pw, effectiveOnly);
}

int SwitchCredentialsByExecutable(const std::string &path, int followLinks)
{
    return SwitchCredentialsByExecutable(path.c_str(), followLinks);
}
