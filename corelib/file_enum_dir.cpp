#include <cstring>
#include <dirent.h>
#include <memory>
#include <sys/stat.h>

#include "holkc/err.h"
#include "holkc/file.h"
#include "holkc/list.h"
#include "holkc/owners.h"

int HOLKCFileEnumDir(const char *dir, const char *pattern, STR_LIST **pList, unsigned flags)
{
    if (dir == nullptr || pList == nullptr || *pList == nullptr || (flags & 0x80000000u) != 0) {
        HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
        return -1;
    }
    HOLKCDir d(opendir(dir));
    if (!d) {
        HOLKC_ERR_SET(HOLKC_ERR_OPEN);
        return -1;
    }
    if ((flags & (HOLKC_ENUM_DIR | HOLKC_ENUM_REG)) == 0)
        flags |= HOLKC_ENUM_DIR | HOLKC_ENUM_REG;

    while (const dirent *e = readdir(d.get())) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        // Relative to the open directory, following links: no joined path
        // that could be cut short and name another file.
        struct stat st;
        if (fstatat(dirfd(d.get()), e->d_name, &st, 0) != 0)
            continue; // a dangling link, or a name that vanished
        const bool take = ((flags & HOLKC_ENUM_DIR) && S_ISDIR(st.st_mode)) ||
                          ((flags & HOLKC_ENUM_REG) && S_ISREG(st.st_mode));
        if (!take)
            continue;
        if (pattern != nullptr && !HOLKCFileLineMatch(e->d_name, pattern, flags))
            continue;
        HOLKCListAppend(pList, e->d_name); // an entry that cannot be stored is left out
    }
    return (*pList)->count;
}
