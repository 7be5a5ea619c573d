// Mounted file systems, free space and recursive directory creation.
//
// The mount-table readers look at the kernel's "/proc/mounts" (the mounts of
// the calling process's namespace); entries of type "aufs" are ignored by all
// of them.
#pragma once

#include <cstdint>
#include <memory>
#include <sys/types.h>

#include "holkc/list.h"

// Status of a mounted file system.
enum : int32_t {
    FS_STATUS_RW = 1, // mounted read-write
    FS_STATUS_RO = 2, // mounted read-only, or its options say "corrupt"
};

// File-system type codes. The mount type decides "ext4" and
// "fuse.glusterfs"; every other mount is known by the magic number that
// statfs reports. Codes 12, 15, 16 and 17 are never produced.
enum : int32_t {
    FS_TYPE_VFAT = 0,
    FS_TYPE_EXT3 = 1, // ext2 or ext3 (or ext4 mounted under another type name), and tmpfs
    FS_TYPE_EXT4 = 2,
    FS_TYPE_BTRFS = 3,
    FS_TYPE_ZFS = 4,
    FS_TYPE_NTFS = 5, // NTFS, and FUSE file systems
    FS_TYPE_CIFS = 6,
    FS_TYPE_HFSPLUS = 7,
    FS_TYPE_ISO9660 = 8,
    FS_TYPE_UDF = 9,
    FS_TYPE_GLUSTERFS = 10,
    FS_TYPE_UBIFS = 11,
    FS_TYPE_AUFS = 13,
    FS_TYPE_NFS = 14,
    FS_TYPE_EXFAT = 18,
};

// One mounted file system. Heap records, zero-filled when made.
struct FS_INFO {
    char szMountPath[256];  // the mount point as the caller listed it, cut to 255 bytes
    char szDevice[256];     // the mount table's source field, cut to 255 bytes
    uint64_t ullAvailBytes; // blocks available to unprivileged users x block size
    uint64_t ullTotalBytes; // total blocks x block size
    int32_t status;         // FS_STATUS_*
    int32_t type;           // FS_TYPE_*
    uint64_t ullFreeInodes;
    uint64_t ullTotalInodes;
};

// Describes the mount points listed in mountPaths (one slot per item, in list
// order). *rgpFSInfo receives a heap array of as many pointers (at least one
// slot is allocated, so an empty list gives a valid array); a slot stays NULL
// when its path is not a mount point, statfs of it failed or its type is
// unknown. When a directory is mounted more than once the topmost (last)
// entry describes it. Returns the number of slots that hold a record, or -1
// (then *rgpFSInfo is NULL). The caller releases each record with FSInfoFree
// and the array with free.
int FSInfoGetAll(STR_LIST *mountPaths, FS_INFO ***rgpFSInfo);
// FSInfoGetAll over the one path: 1 mounted (*out is the record), 0 not
// mounted (*out is NULL), -1 failure (*out untouched).
int FSInfoGet(const char *mountPath, FS_INFO **out);
// Releases a record; NULL is ignored.
void FSInfoFree(FS_INFO *info);

struct FSInfoDeleter {
    void operator()(FS_INFO *info) const { FSInfoFree(info); }
};
// A record from FSInfoGet or FSInfoGetAll, released on every way out.
using FSInfoPtr = std::unique_ptr<FS_INFO, FSInfoDeleter>;

// True when mountPath is a mount point whose mount-table source is exactly
// device; false when it is not, or the table cannot be read.
bool FSInfoIsMountedFrom(const char *mountPath, const char *device);

// Filter of VORNFSPathEnum.
enum : int32_t {
    FS_PATH_FILTER_RW = 1, // accept mounts whose options begin with "rw"
    FS_PATH_FILTER_RO = 2, // accept mounts whose options begin with "ro"
};
struct FS_PATH_FILTER {
    const char *prefix; // NULL for any; else the mount directory must begin with it
    int32_t flags;      // 0 accepts every mount, else FS_PATH_FILTER_* bits
};

// Appends to *pList the directory of every mount that passes the filter (NULL
// passes all), in mount-table order. 0, or -1 when the list is missing, the
// table cannot be read or an append failed.
int VORNFSPathEnum(const FS_PATH_FILTER *filter, STR_LIST **pList);

// Bytes available to unprivileged users on the file system holding path; 0
// on any failure.
uint64_t VORNFSGetFSAvailSize(const char *path);

// Creates szPath and its missing parents (mkdir -p).
//  pFailedAt     NULL, or receives a pointer into szPath: the end of the last
//                component on success, the end of the failing one on failure
//  replaceNonDir nonzero: a non-directory standing where a directory is
//                needed is unlinked
//  uid, gid      owner of the directories created; both (uid_t)-1 / (gid_t)-1:
//                left alone; one of them -1: the effective id
//  mode          mode of the directories created, exactly (the umask is set to
//                0 for the call); (mode_t)-1: 0777 less the umask
// 0, or -1 with the error state set: 0x0D00 NULL or empty path, 0x0200 out of
// memory, 0x0800 (errno EEXIST) the last component is a non-directory, 0xA100
// (errno ENOTDIR) an inner one is, 0x3C00 mkdir failed and no directory
// stands there.
int VORNFSMkdirP(const char *szPath, const char **pFailedAt, int replaceNonDir, uid_t uid,
                 gid_t gid, mode_t mode);
