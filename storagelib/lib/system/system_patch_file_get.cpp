#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <syslog.h>

#include "holkc/owners.h"
#include "vorn/system.h"
#include "holkc/log.h"

namespace {

// Files of a patch directory that are not system patch files: the system
// archive and its two companions (staged on the volume themselves), the
// checksum list and the boot-loader image of the flash stage.
constexpr std::string_view kSkipNames[] = {
    "hda1.tgz", "indexdb.txz", "vornhdpack_img.txz", "checksum.vorn", "RedBoot.msys",
};

// Whether the entry is a regular file (not following a symbolic link). File
// systems that do not report entry types in the directory are asked with
// fstatat.
bool IsRegularFile(DIR *dir, const dirent *e)
{
    if (e->d_type != DT_UNKNOWN) {
        return e->d_type == DT_REG;
    }
    struct stat st;
    return fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

bool IsSkipped(std::string_view name)
{
    for (std::string_view s : kSkipNames) {
        if (name == s) {
            return true;
        }
    }
    return false;
}

} // namespace

int VORNSystemPatchFileGet(const char *szDir, char rgszPathInfo[][VORN_PATCH_FILE_ROW],
                           int bufBytes, int *pCount)
{
    if (szDir == nullptr || rgszPathInfo == nullptr || pCount == nullptr || bufBytes <= 0) {
        HOLKC_LOG(LOG_ERR, "parameter cannot be NULL");
        return -1;
    }
    HOLKCDir dir(opendir(szDir));
    if (!dir) {
        HOLKC_LOG(LOG_ERR, "failed to open %s directory", szDir);
        return -5;
    }
    const int rows = bufBytes / VORN_PATCH_FILE_ROW;
    *pCount = 0;
    while (const dirent *e = readdir(dir.get())) {
        if (!IsRegularFile(dir.get(), e) || IsSkipped(e->d_name)) {
            continue;
        }
        if (*pCount >= rows) {
            HOLKC_LOG(LOG_ERR, "not enough space for rgszPathInfo[][]");
            return -7;
        }
        // A cut name would make the caller copy a file that does not exist
        // (or another one): the listing fails instead.
        const size_t len = std::strlen(e->d_name);
        if (len >= VORN_PATCH_FILE_ROW) {
            HOLKC_LOG(LOG_ERR, "file name too long for rgszPathInfo[][]: %s", e->d_name);
            return -7;
        }
        std::memcpy(rgszPathInfo[*pCount], e->d_name, len + 1);
        ++*pCount;
    }
    return 0;
}
