// The analysis of a package against the machine: version records, system
// partition, version gate, incompatible add-on packages, model identity,
// volume capacity and, during a network install, the system on the disk.

#include "updater_analysis.h"

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <memory>
#include <string_view>
#include <strings.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>

#include "holkc/conf.h"
#include "holkc/err.h"
#include "holkc/file.h"
#include "holkc/keyvalue.h"
#include "holkc/list.h"
#include "holkc/owners.h"
#include "updater_error.h"
#include "updater_number.h"
#include "updater_paths.h"
#include "updater_progress.h"
#include "updater_state.h"
#include "updater_util.h"
#include "vorn/disk.h"
#include "vorn/fs.h"
#include "vorn/volume.h"
#include "holkc/log.h"

namespace {

// Checks an update package against the running machine before it is applied. Analyse reads the
// held patch record, then tests the room in the system partition, the running version against the
// patch, the model identity string, the free room on the internal volumes for older builds, and,
// during a network install, the version of the system on the disk. Each failed test returns an
// UPDT_ERR code, and some of them also write a text for the user into the message file.
// CheckPackageSize is the entry point, and it unmounts the disk's root after a network install.
// The version-string comparison ranks dotted versions, with pre-release words ranked below zero.
constexpr char kRaidSysDevice[] = "/dev/md0";
constexpr char kDisk[] = "/dev/sda";

// Builds up to and including this number get the incompatible-package test in UPDTCheckVersion and
// the volume-capacity test in Analyse; later builds skip both.
constexpr int kLastPackageTestBuild = 7277; // package test and capacity rule up to here
constexpr int kMinMajor = 2;
// Added to the extract size, in KB, when testing the system partition.
constexpr long long kSysPartitionMarginKB = 10240;
// The size in KB taken for a system partition that UPDTIsSysPartitionResizeable accepts, in place
// of its present sector count.
constexpr uint32_t kGrownSysPartitionKB = 361431;
constexpr uint64_t kPart3MinStartSector = 1333331;
// Sector counts of partition 1 that count as growable; only an exact match counts.
constexpr uint64_t kGrowablePart1Sectors[] = {273042, 530082};

struct IncompatiblePackage {
    const char *dir;  // below /var/packages
    const char *name; // shown to the user
};
constexpr IncompatiblePackage kIncompatiblePackages[] = {
    {"Symform", "Symform"},
    {"IDrive", "iDrive"},
    {"xCloud", "xCloud"},
    {"WonderBox", "WonderBox"},
    {"elephantdrive", "ElephantDrive"},
    {"XunleiYuanCheng", "Xunlei"},
    {"Zarafa", "Zarafa"},
    {"bittorrentsync", "BitTorrentSync"},
    {"CloudFleet", "CloudFleet"},
    {"MinimServer", "MinimServer"},
    {"LoadBalancer", "LoadBalancer"},
    {"Asterisk", "Asterisk"},
};

constexpr char kIncompatibleHeading[] =
    "<span style=\"color:red\">The following installed packages are not supported in HRX 6.0. "
    "You must uninstall/disable the packages below before upgrading to HRX 6.0.</span><br><br>";
// The heading is 176 bytes and the names buffer 848, so the heading, up to 847 name bytes and the
// terminator fill the 1024-byte text exactly.
static_assert(sizeof kIncompatibleHeading - 1 == 176);
constexpr int kIncompatibleTextBytes = 1024;
constexpr int kIncompatibleNamesBytes = 848;

constexpr char kSysPartitionText[] = "System volume is insufficient to extract upgrade patch, "
                                     "please backup all files and restore to factory default.";
constexpr char kCapacityFormat[] =
    "Insufficient capacity for update. Please make sure the volume has at least %.2f MB "
    "available.";

using ListPtr = HOLKCListPtr;

// Sets extramsg in the message file; a failure is logged and otherwise
// ignored.
void WriteMessage(const char *text)
{
    if (UPDTSetFileKeyValue(UPDT_MESSAGE_FILE, UPDT_MESSAGE_KEY, text, UPDT_MESSAGE_FORMAT) < 0) {
        HOLKC_LOG(LOG_ERR, "Failed to HOLKCFileSetKeyValue" HOLKC_ERR_FMT, HOLKC_ERR_ARGS);
    }
}

bool PackageEnabled(const char *dir)
{
    char path[1024];
    // A package counts as enabled when its directory holds a regular file named enabled; a missing
    // directory or file gives false.
    snprintf(path, sizeof path, "/var/packages/%s/enabled", dir);
    return HOLKCFileIsRegular(path) == 1;
}

// The incompatible-package test of builds 5565 to 7277: true (and the text
// for the user written) when at least one listed package is enabled.
bool IncompatiblePackagesFound(STR_LIST **pList)
{
    for (const IncompatiblePackage &p : kIncompatiblePackages) {
        // An append that fails is only logged, so that package is left out of both the list and
        // the text.
        if (PackageEnabled(p.dir) && HOLKCListAppend(pList, p.name) < 0) {
            HOLKC_LOG(LOG_ERR, "Failed to append %s to list", p.name);
        }
    }
    // With no enabled listed package, nothing is written and the test passes.
    if ((*pList)->count == 0) {
        return false;
    }
    char names[kIncompatibleNamesBytes] = {};
    // Names are joined by <br>; when the dump fails it is logged, the names stay empty and only
    // the heading is written.
    if (HOLKCListDump2Str(*pList, "<br>", names, sizeof names) < 0) {
        HOLKC_LOG(LOG_ERR, "Failed to dump list to string");
    }
    char text[kIncompatibleTextBytes];
    snprintf(text, sizeof text, "%s%s", kIncompatibleHeading, names);
    UPDTSetFileKeyValue(UPDT_MESSAGE_FILE, UPDT_MESSAGE_KEY, text, UPDT_MESSAGE_FORMAT);
    return true;
}

// System partition size in KB; false when it cannot be found.
bool SysPartitionKB(uint32_t *sizeKB)
{
    if (HOLKCConfSupportRaid()) {
        int fd = open(kRaidSysDevice, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            HOLKC_LOG(LOG_ERR, "Failed to open [%s]", kRaidSysDevice);
            return false;
        }
        uint64_t bytes = 0;
        int rc = ioctl(fd, BLKGETSIZE64, &bytes);
        close(fd);
        if (rc != 0) {
            HOLKC_LOG(LOG_ERR, "Failed to ioctl get size [BLKGETSIZE64]");
            return false;
        }
        *sizeKB = static_cast<uint32_t>(bytes >> 10);
        return true;
    }
    uint64_t start = 0;
    int type = 0;
    int64_t sectors = RCPartitionConfigs(1, kDisk, &start, &type);
    if (sectors < 0) {
        HOLKC_LOG(LOG_ERR, "RCPartitionConfigs(/dev/sda1) failed");
        return false;
    }
    // A growable partition is taken at the grown size; otherwise its sectors are halved to KB, as
    // 512-byte sectors.
    if (UPDTIsSysPartitionResizeable(static_cast<unsigned long long>(sectors))) {
        *sizeKB = kGrownSysPartitionKB;
    } else {
        *sizeKB = static_cast<uint32_t>(sectors / 2);
    }
    return true;
}

// The check of the system installed on the disk during a network install.
int CheckDiskSystem(const UPDTPatchInfo *patch)
{
    char device[32] = {};
    VORNDiskSysDevicePathGet(device, sizeof device);
    if (UPDTMountRootPartition(device) != 0) {
        HOLKC_LOG(LOG_ERR, "fail to mount root partition at %s", UPDT_ROOT_MOUNT_POINT);
        return UPDT_ERR_MOUNT_ROOT;
    }
    UPDTSysInfo installed = {};
    int err = 0;
    if (UPDTGetSysInfo(UPDT_ROOT_MOUNT_POINT, &installed, &err) != 0) {
        return 0; // no system on the disk: nothing to compare with
    }
    if (UPDTCheckVersion(&installed, patch, 1, 1, &err) != 0) {
        return err;
    }
    return 0;
}

int Analyse(int isNetInstall, UPDTPatchInfo *patch)
{
    int err = 0;
    *patch = {};
    // The patch record is cleared first, so a failed read leaves no stale fields.
    if (UPDTGetHeldPatchInfo(patch, &err) != 0) {
        return err;
    }
    if (!UPDTCheckSysPartitionSize(patch->extractsize)) {
        WriteMessage(kSysPartitionText);
        return UPDT_ERR_SPACE;
    }
    UPDTSysInfo sys = {};
    if (UPDTGetSysInfo("/", &sys, &err) != 0) {
        return err;
    }
    if (UPDTCheckVersion(&sys, patch, isNetInstall, 0, &err) != 0) {
        return err;
    }
    // Model identity strings compare case-insensitively, over at most 128 characters.
    if (strncasecmp(sys.unique, patch->unique, 128) != 0) {
        HOLKC_LOG(LOG_ERR, "Org Unique = [%s], New Unique=[%s]", sys.unique, patch->unique);
        return UPDT_ERR_UNIQUE_DIFFERS;
    }
    if (sys.buildnumber <= kLastPackageTestBuild) {
        uint64_t needKB = 0;
        int rule = UPDTCheckVolumeCapacity(patch->packageextractsize, "CheckPackageSize", &needKB);
        if (rule != 0) {
            // Only the no-room result writes the capacity text; a volume list that cannot be built
            // fails with the same error but writes no text.
            if (rule == UPDT_CAPACITY_NO_ROOM) {
                char text[256];
                snprintf(text, sizeof text, kCapacityFormat,
                         static_cast<double>((needKB >> 10) + 1));
                WriteMessage(text);
            }
            return UPDT_ERR_SPACE;
        }
    }
    if (!isNetInstall) {
        return 0;
    }
    return CheckDiskSystem(patch);
}

} // namespace

int UPDTCheckVolumeCapacity(long long packageextractsize, const char *ruleName, uint64_t *needKB)
{
    // Twice the package extract size is required, in the same KB unit as the free space it is
    // compared with; e.g. 500000 gives a need of 1000000.
    const uint64_t need = static_cast<uint64_t>(packageextractsize) * 2;
    if (needKB != nullptr) {
        *needKB = need;
    }
    auto finish = [ruleName](int result) {
        HOLKC_LOG(LOG_ERR, "%s, err=%d", ruleName, result == UPDT_CAPACITY_PASS ? 0 : -1);
        return result;
    };
    ListPtr list(HOLKCListAlloc(1024));
    if (list == nullptr) {
        return finish(UPDT_CAPACITY_NO_LIST);
    }
    const FS_PATH_FILTER filter = {"/volume", FS_PATH_FILTER_RW};
    // The list goes to the enumeration as a raw pointer, and the pointer left in raw is owned
    // again afterwards, so the list is freed on every return.
    STR_LIST *raw = list.release();
    int rc = VORNFSPathEnum(&filter, &raw);
    list.reset(raw);
    if (rc != 0) {
        HOLKC_LOG(LOG_ERR, "Failed to enumerate file system path, errno=%d \n", HOLKCErrCodeGet());
        return finish(UPDT_CAPACITY_NO_LIST);
    }
    const int paths = list->count;
    int external = 0;
    bool passed = false;
    for (int i = 0; i < paths; ++i) {
        const char *path = HOLKCListGet(list.get(), i);
        VOLUME_PATH_INFO vol = {};
        // A null path, a path that does not parse, or a volume that is not internal counts as
        // external and is not measured.
        if (path == nullptr || VORNVolumePathParse(path, &vol) != 1 ||
            vol.type != VOLUME_TYPE_INTERNAL) {
            ++external;
            continue;
        }
        uint64_t availKB = VORNFSGetFSAvailSize(path) >> 10;
        // The first internal volume with strictly more free KB than the need passes: 1000001 KB
        // against a need of 1000000 passes, 1000000 does not.
        if (availKB > need) {
            passed = true;
            break;
        }
    }
    if (paths != external) {
        HOLKC_LOG(LOG_ERR, "[%s] Find [%d] internal volume, external volume count= [%d]", ruleName,
                  paths, external);
    }
    // When every path is external, including an empty list, the rule passes without any volume
    // being measured.
    if (passed || paths == external) {
        return finish(UPDT_CAPACITY_PASS);
    }
    return finish(UPDT_CAPACITY_NO_ROOM);
}

int CheckPackageSize(int isNetInstall, UPDTPatchInfo *patch)
{
    if (patch == nullptr) {
        return UPDT_ERR_PATCH_VERSION;
    }
    int result = Analyse(isNetInstall, patch);
    if (isNetInstall) {
        // A network install may have mounted the disk's root in CheckDiskSystem; it is unmounted
        // whatever Analyse returned, even when Analyse returned before mounting.
        UPDTUnmount(UPDT_ROOT_MOUNT_POINT);
    }
    return result;
}

int UPDTCheckVersion(const UPDTSysInfo *sys, const UPDTPatchInfo *patch, int isNetInstall,
                     int isDiskCheck, int *err)
{
    if (sys == nullptr || patch == nullptr || err == nullptr) {
        HOLKC_LOG(LOG_ERR, "bad parameters");
        return -1;
    }
    // Allocated before any test but used only by the package test; a failed allocation reports
    // UPDT_ERR_MAJOR.
    ListPtr list(HOLKCListAlloc(512));
    if (list == nullptr) {
        HOLKC_LOG(LOG_ERR, "Failed to allocate list");
        *err = UPDT_ERR_MAJOR;
        return -1;
    }
    // Both the running and the patch major versions must be at least 2.
    if (sys->major < kMinMajor || patch->major < kMinMajor) {
        HOLKC_LOG(LOG_ERR, "orgMajorVersion=%d, patch version: %d", sys->major, patch->major);
        *err = UPDT_ERR_MAJOR;
        return -1;
    }
    // The gate build and the package test apply only when this is not a network install.
    if (!isNetInstall) {
        if (sys->buildnumber < UPDT_GATE_BUILD) {
            HOLKC_LOG(LOG_ERR, "orgHRXVersion=%d", sys->version);
            char text[64];
            std::snprintf(text, sizeof text, "Please upgrade to HRX %s first.",
                          UPDTGateRelease(sys->version));
            WriteMessage(text);
            *err = UPDT_ERR_GATE;
            return -1;
        }
        if (sys->buildnumber <= kLastPackageTestBuild) {
            STR_LIST *raw = list.release();
            bool found = IncompatiblePackagesFound(&raw);
            list.reset(raw);
            if (found) {
                *err = UPDT_ERR_GATE;
                return -1;
            }
        }
    }
    HOLKC_LOG(LOG_ERR, "orgBuildNumber = %d, newBuildNumber=%d", sys->buildnumber,
              patch->buildnumber);
    // An equal build number is accepted only for a network install or the disk check, and an older
    // one never is; e.g. running 7321 with a patch of 7321 fails a local update with
    // UPDT_ERR_NOT_NEWER.
    bool mayEqual = isNetInstall || isDiskCheck;
    if (patch->buildnumber < sys->buildnumber ||
        (patch->buildnumber == sys->buildnumber && !mayEqual)) {
        *err = UPDT_ERR_NOT_NEWER;
        return -1;
    }
    char line[1024];
    // With no product version string, the running version is written from its four numeric fields.
    if (sys->productversion[0] != '\0') {
        snprintf(line, sizeof line, "Upgrade from version %s.%d to version %s.%d",
                 sys->productversion, sys->buildnumber, patch->productversion, patch->buildnumber);
    } else {
        snprintf(line, sizeof line, "Upgrade from version %d.%d.%d.%d to version %s.%d", sys->major,
                 sys->minor, sys->buildphase, sys->buildnumber, patch->productversion,
                 patch->buildnumber);
    }
    UPDTLog(line);
    return 0;
}

int UPDTCheckSysPartitionSize(long long extractsize)
{
    uint32_t sizeKB = 0;
    if (!SysPartitionKB(&sizeKB)) {
        // A partition size that cannot be found fails the check.
        return 0;
    }
    long long needed = 0;
    // Passes when extractsize + margin <= sizeKB, written as extractsize + margin - 1 < sizeKB;
    // e.g. a 100000 KB partition holds an extract of 89760 but not 89761. A sum that overflows
    // fails.
    if (!__builtin_add_overflow(extractsize, kSysPartitionMarginKB - 1, &needed) &&
        needed < static_cast<long long>(sizeKB)) {
        return 1;
    }
    // The figure shown is what the partition would need to hold.
    long long shown = extractsize > INT64_MAX - kSysPartitionMarginKB
                          ? INT64_MAX
                          : extractsize + kSysPartitionMarginKB;
    HOLKC_LOG(LOG_ERR, "System Partition is not sufficient. (%lu < %lld)",
              static_cast<unsigned long>(sizeKB), shown);
    return 0;
}

int UPDTIsSysPartitionResizeable(unsigned long long part1Sectors)
{
    uint64_t start = 0;
    int type = 0;
    // A partition 3 that cannot be read counts as not resizeable; otherwise it must start past
    // this sector, and partition 1 must match one of the growable counts exactly.
    if (RCPartitionConfigs(3, kDisk, &start, &type) < 0) {
        HOLKC_LOG(LOG_ERR, "RCPartitionConfigs(/dev/sda3) failed");
        return 0;
    }
    if (start <= kPart3MinStartSector) {
        HOLKC_LOG(LOG_ERR, "System Partition is not resizeable. (%llu)",
                  static_cast<unsigned long long>(start));
        return 0;
    }
    for (uint64_t growable : kGrowablePart1Sectors) {
        if (part1Sectors == growable) {
            return 1;
        }
    }
    return 0;
}

namespace {

// Weight of one component of a dotted version: its number, or a rank for the
// pre-release words.
int ComponentWeight(const char *c)
{
    // A nonzero number is its own weight; alpha, beta and rc weigh -30, -20 and -10, and any other
    // word weighs the same as 0, so 1.rc ranks below 1.0.
    int v = UPDTStrToInt(c);
    if (v != 0) {
        return v;
    }
    if (strcasecmp(c, "alpha") == 0) {
        return -30;
    }
    if (strcasecmp(c, "beta") == 0) {
        return -20;
    }
    if (strcasecmp(c, "rc") == 0) {
        return -10;
    }
    return 0;
}

} // namespace

int UPDTCompareVersionString(const char *a, const char *b)
{
    // A null argument compares as equal; an empty string ranks below any nonempty one.
    if (a == nullptr || b == nullptr) {
        return 0;
    }
    if (a[0] == '\0' && b[0] != '\0') {
        return -1;
    }
    if (b[0] == '\0' && a[0] != '\0') {
        return 1;
    }
    char ca[32];
    char cb[32];
    // Each string is copied into 32 bytes, so at most its first 31 characters are compared; the
    // dots are cut only in the copies.
    snprintf(ca, sizeof ca, "%s", a);
    snprintf(cb, sizeof cb, "%s", b);
    char *pa = ca;
    char *pb = cb;
    for (;;) {
        char *dotA = strchr(pa, '.');
        char *dotB = strchr(pb, '.');
        if (dotA != nullptr) {
            *dotA = '\0';
        }
        if (dotB != nullptr) {
            *dotB = '\0';
        }
        int wa = ComponentWeight(pa);
        int wb = ComponentWeight(pb);
        if (wa > wb) {
            return 1;
        }
        if (wa < wb) {
            return -1;
        }
        // A component counts as more only when a character follows the dot, so "1." equals "1".
        // When a has more and b has no dot, a is greater, so 1.0 ranks above 1; 1.2 against 1.2.1
        // reaches 2 = 2 and then gives -1.
        bool moreA = dotA != nullptr && dotA[1] != '\0';
        bool moreB = dotB != nullptr && dotB[1] != '\0';
        if (moreA) {
            if (dotB == nullptr) {
                return 1;
            }
        } else if (moreB) {
            if (dotA == nullptr) {
                return -1;
            }
        } else {
            return 0;
        }
        // Both dots are present on every path that reaches here, so each pointer moves past its
        // own dot.
        pa = dotA + 1;
        pb = dotB + 1;
    }
}
