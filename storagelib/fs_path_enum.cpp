#include <cstring>
#include <mntent.h>
#include <syslog.h>

#include "fs_info_internal.h"
#include "holkc/list.h"
#include "vorn/fs.h"
#include "holkc/log.h"

namespace {

bool Passes(const FS_PATH_FILTER *filter, const mntent &e)
{
    if (filter == nullptr) {
        return true;
    }
    if (filter->prefix != nullptr &&
        std::strncmp(e.mnt_dir, filter->prefix, std::strlen(filter->prefix)) != 0) {
        return false;
    }
    if (filter->flags == 0) {
        return true;
    }
    return (vorn::OptionsBeginWith(e, "ro") && (filter->flags & FS_PATH_FILTER_RO) != 0) ||
           (vorn::OptionsBeginWith(e, "rw") && (filter->flags & FS_PATH_FILTER_RW) != 0);
}

} // namespace

int VORNFSPathEnum(const FS_PATH_FILTER *filter, STR_LIST **pList)
{
    if (pList == nullptr || *pList == nullptr) {
        HOLKC_LOG(LOG_DEBUG, "bad parameter");
        return -1;
    }
    vorn::MountTable table(setmntent(vorn::kMountTable, "r"));
    if (!table) {
        HOLKC_LOG(LOG_DEBUG, "Failed to open /proc/mounts, errno=%m");
        return -1;
    }
    mntent entry;
    char line[vorn::kMountLineBytes];
    while (getmntent_r(table.get(), &entry, line, sizeof line) != nullptr) {
        if (vorn::IsAufs(entry) || !Passes(filter, entry)) {
            continue;
        }
        // A list that silently misses a volume would let a caller skip its
        // space check on it: an append that fails (out of memory) fails the
        // enumeration.
        if (HOLKCListAppend(pList, entry.mnt_dir) < 0) {
            return -1;
        }
    }
    return 0;
}
