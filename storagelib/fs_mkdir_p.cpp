#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "holkc/err.h"
#include "holkc/owners.h"
#include "vorn/fs.h"
#include "holkc/log.h"

namespace {

bool IsDirectory(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

int VORNFSMkdirP(const char *szPath, const char **pFailedAt, int replaceNonDir, uid_t uid,
                 gid_t gid, mode_t mode)
{
    if (szPath == nullptr || *szPath == '\0') {
        HOLKC_LOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n",
                  szPath == nullptr ? "((void *)0) != szPath" : "0 != *szPath", 0);
        HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
        return -1;
    }
    HOLKCHeapPtr<char> copy(strdup(szPath));
    if (!copy) {
        HOLKC_ERR_SET(HOLKC_ERR_NOMEM);
        return -1;
    }
    char *path = copy.get();

    const bool exactMode = mode != static_cast<mode_t>(-1);
    const mode_t dirMode = exactMode ? mode : 0777;
    // The process umask goes back when the call ends, on every path.
    const mode_t oldMask = exactMode ? umask(0) : 0;
    HOLKCScopeExit restoreMask([&] {
        if (exactMode) {
            umask(oldMask);
        }
    });

    const bool giveOwner = !(uid == static_cast<uid_t>(-1) && gid == static_cast<gid_t>(-1));
    const uid_t owner = uid == static_cast<uid_t>(-1) ? geteuid() : uid;
    const gid_t group = gid == static_cast<gid_t>(-1) ? getegid() : gid;

    // A leading "/" belongs to every prefix but is no component.
    char *end = path + (*path == '/' ? 1 : 0);
    int code = 0;
    for (;;) {
        end += std::strcspn(end, "/");
        const bool last = *end == '\0' || end[1] == '\0';
        const char saved = *end;
        *end = '\0'; // path now holds the prefix up to this component

        struct stat st;
        bool make = true;
        if (stat(path, &st) == 0) {
            if (S_ISDIR(st.st_mode)) {
                make = false;
            } else if (replaceNonDir) {
                unlink(path); // a failure shows at the mkdir below
            } else if (last) {
                errno = EEXIST;
                code = HOLKC_ERR_NOTDIR_LAST;
            } else {
                errno = ENOTDIR;
                code = HOLKC_ERR_NOTDIR_COMPONENT;
            }
        }
        if (code == 0 && make) {
            if (mkdir(path, dirMode) == 0) {
                if (giveOwner && chown(path, owner, group) != 0) {
                    // The owner is best effort: the directory stands.
                }
            } else {
                const int err = errno;
                // Another process may have made it meanwhile; anything else
                // (a dangling link, a read-only file system) is a failure.
                if (err != EEXIST || !IsDirectory(path)) {
                    errno = err;
                    code = HOLKC_ERR_MKDIR;
                }
            }
        }
        *end = saved;
        if (code != 0 || last) {
            break;
        }
        ++end; // past the "/"
    }

    if (pFailedAt != nullptr) {
        *pFailedAt = szPath + (end - path);
    }
    if (code != 0) {
        const int err = errno;
        HOLKC_ERR_SET(code);
        errno = err;
        return -1;
    }
    return 0;
}
