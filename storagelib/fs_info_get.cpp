#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mntent.h>
#include <sys/statfs.h>
#include <syslog.h>

#include "fs_info_internal.h"
#include "holkc/err.h"
#include "holkc/list.h"
#include "vorn/fs.h"
#include "holkc/log.h"

namespace {

struct MagicCode {
    uint32_t magic;
    int32_t code;
};

// statfs's f_type is a signed word on 32-bit machines: magics with the top bit
// set (CIFS) compare correctly only as unsigned 32-bit values.
constexpr MagicCode kMagicCodes[] = {
    {0x4D44, FS_TYPE_VFAT},      {0xEF53, FS_TYPE_EXT3},
    {0x01021994, FS_TYPE_EXT3}, // ext2/ext3/ext4, tmpfs
    {0x9123683E, FS_TYPE_BTRFS}, {0x2FC12FC1, FS_TYPE_ZFS},
    {0x5346544E, FS_TYPE_NTFS},  {0x65735546, FS_TYPE_NTFS}, // NTFS, FUSE
    {0xFF534D42, FS_TYPE_CIFS},  {0x482B, FS_TYPE_HFSPLUS},
    {0x9660, FS_TYPE_ISO9660},   {0x15013346, FS_TYPE_UDF},
    {0x24051905, FS_TYPE_UBIFS}, {0x61756673, FS_TYPE_AUFS},
    {0x6969, FS_TYPE_NFS},       {0x2011BAB0, FS_TYPE_EXFAT},
};

// The type code of a mount, or -1 when neither its type nor its magic is known.
int32_t TypeCode(const char *mountType, uint32_t magic)
{
    if (std::strcmp(mountType, "ext4") == 0) {
        return FS_TYPE_EXT4;
    }
    if (std::strcmp(mountType, "fuse.glusterfs") == 0) {
        return FS_TYPE_GLUSTERFS;
    }
    for (const MagicCode &m : kMagicCodes) {
        if (m.magic == magic) {
            return m.code;
        }
    }
    return -1;
}

void FreeAll(FS_INFO **slots, int count)
{
    for (int i = 0; i < count; ++i) {
        FSInfoFree(slots[i]);
    }
    free(slots);
}

} // namespace

int FSInfoGetAll(STR_LIST *mountPaths, FS_INFO ***rgpFSInfo)
{
    if (mountPaths == nullptr || rgpFSInfo == nullptr) {
        HOLKC_LOG(LOG_ERR, "null input found in FSInfoGetAll()");
        if (rgpFSInfo != nullptr) {
            *rgpFSInfo = nullptr;
        }
        return -1;
    }
    *rgpFSInfo = nullptr;
    vorn::MountTable table(setmntent(vorn::kMountTable, "r"));
    if (!table) {
        HOLKC_LOG(LOG_ERR, "Failed to open /proc/mounts, errno=%m");
        return -1;
    }
    const int count = mountPaths->count;
    // One slot at least: an empty list still gets an array the caller can free
    // (calloc of nothing may answer NULL, which is no failure).
    auto **slots = static_cast<FS_INFO **>(calloc(count > 0 ? count : 1, sizeof(FS_INFO *)));
    if (slots == nullptr) {
        HOLKC_LOG(LOG_ERR, "Failed to calloc for FS_INFO pointer array");
        HOLKC_ERR_SET(HOLKC_ERR_NOMEM);
        return -1;
    }

    mntent entry;
    char line[vorn::kMountLineBytes];
    int pos = 0; // where the search for the next entry's directory starts
    while (count > 0 && getmntent_r(table.get(), &entry, line, sizeof line) != nullptr) {
        if (vorn::IsAufs(entry)) {
            continue;
        }
        // The mount table usually lists the paths in the order the caller
        // asked for them, so the search goes on where the last match was.
        int match = -1;
        for (int n = 0; n < count; ++n) {
            int i = (pos + n) % count;
            const char *item = HOLKCListGet(mountPaths, i);
            if (item != nullptr && std::strcmp(item, entry.mnt_dir) == 0) {
                match = i;
                break;
            }
        }
        if (match < 0) {
            continue;
        }
        pos = match;
        // A later entry for the same directory is mounted on top of the
        // earlier one and describes the mount point.
        FSInfoFree(slots[match]);
        slots[match] = nullptr;
        auto *info = static_cast<FS_INFO *>(calloc(1, sizeof(FS_INFO)));
        if (info == nullptr) {
            HOLKC_LOG(LOG_ERR, "Failed to calloc for %s", entry.mnt_dir);
            HOLKC_ERR_SET(HOLKC_ERR_NOMEM);
            FreeAll(slots, count);
            return -1;
        }
        snprintf(info->szMountPath, sizeof info->szMountPath, "%s",
                 HOLKCListGet(mountPaths, match));
        snprintf(info->szDevice, sizeof info->szDevice, "%s", entry.mnt_fsname);
        info->status =
            (vorn::OptionsBeginWith(entry, "ro") ||
             (entry.mnt_opts != nullptr && std::strstr(entry.mnt_opts, "corrupt") != nullptr))
                ? FS_STATUS_RO
                : FS_STATUS_RW;
        struct statfs st;
        if (statfs(info->szMountPath, &st) != 0) {
            HOLKC_LOG(LOG_ERR, "Failed to statfs %s", info->szMountPath);
            FSInfoFree(info);
            continue;
        }
        const uint64_t bsize = static_cast<uint64_t>(st.f_bsize);
        info->ullAvailBytes = static_cast<uint64_t>(st.f_bavail) * bsize;
        info->ullTotalBytes = static_cast<uint64_t>(st.f_blocks) * bsize;
        info->ullFreeInodes = static_cast<uint64_t>(st.f_ffree);
        info->ullTotalInodes = static_cast<uint64_t>(st.f_files);
        info->type = TypeCode(entry.mnt_type, static_cast<uint32_t>(st.f_type));
        if (info->type < 0) {
            FSInfoFree(info);
            continue;
        }
        slots[match] = info;
    }

    int described = 0;
    for (int i = 0; i < count; ++i) {
        described += slots[i] != nullptr;
    }
    *rgpFSInfo = slots;
    return described;
}

int FSInfoGet(const char *mountPath, FS_INFO **out)
{
    if (mountPath == nullptr || out == nullptr) {
        HOLKC_LOG(LOG_ERR, "bad parameter");
        return -1;
    }
    STR_LIST *list = HOLKCListAlloc(0);
    if (list == nullptr || HOLKCListAppend(&list, mountPath) < 0) {
        HOLKCListFree(list);
        return -1;
    }
    FS_INFO **slots = nullptr;
    int result = FSInfoGetAll(list, &slots);
    HOLKCListFree(list);
    if (slots == nullptr) {
        HOLKC_LOG(LOG_ERR, "FSInfoGetAll(): rgpFSInfo is NULL");
        return result;
    }
    *out = slots[0];
    free(slots);
    return result;
}

void FSInfoFree(FS_INFO *info)
{
    free(info);
}

bool FSInfoIsMountedFrom(const char *mountPath, const char *device)
{
    FS_INFO *raw = nullptr;
    FSInfoPtr info(FSInfoGet(mountPath, &raw) == 1 ? raw : nullptr);
    return info != nullptr && device != nullptr && strcmp(info->szDevice, device) == 0;
}
