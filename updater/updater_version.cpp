// Version records: the installed system's (vorninfo.conf and VERSION below a
// root directory) and the update package's (its VERSION file).

#include "updater_version.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>

#include <string>

#include "holkc/keyvalue.h"
#include "holkc/owners.h"
#include "updater_error.h"
#include "updater_number.h"
#include "updater_patch_dir.h"
#include "updater_paths.h"
#include "updater_state.h"
#include "holkc/log.h"

namespace {

// The name of the package's record file: joined below a directory by UPDTGetPatchInfo, and opened
// inside the held patch directory by UPDTGetHeldPatchInfo.
constexpr char kPatchVersionFile[] = "VERSION";
// Used when vorninfo.conf has no usable os_name; it fits the nine-byte osName buffer with its
// terminator.
constexpr char kDefaultOsName[] = "HRX";

// Reads key (first match) into buf: its length + 1, 0 when absent, -1 when
// the file cannot be read or the value does not fit.
template <size_t N> int ReadKey(const char *path, const char *key, char (&buf)[N])
{
    // The buffer's whole size N is passed, so a value fits only with room for its terminator;
    // otherwise the lookup gives -1.
    return HOLKCFileGetKeyValue(path, key, buf, static_cast<int>(N), 0);
}

// Only the last two digits of minor count: major 4 and minor 2 give 402, major 6 and minor 123
// give 623.
int CombinedVersion(int major, int minor)
{
    return major * 100 + minor % 100;
}

// A build number of 0 or a combined version of 0 to 99 (major 0 with a minor below 100) makes the
// record invalid.
bool IsValidRecord(int buildnumber, int version)
{
    return buildnumber != 0 && version > 99;
}

} // namespace

// For example, 201 gives "4.3", 402 gives "4.3", 403 gives "5.0", and anything above 499 gives
// "5.2-5565".
const char *UPDTGateRelease(int version)
{
    // Highest combined version of each step, in order.
    struct Step {
        int upTo;
        const char *release;
    };
    static constexpr Step kSteps[] = {{200, "2.1"}, {402, "4.3"}, {499, "5.0"}};
    // The steps are checked in ascending order, so the first one whose upTo is not below version
    // wins; reordering kSteps would change the answer.
    for (const Step &step : kSteps) {
        if (version <= step.upTo) {
            return step.release;
        }
    }
    return "5.2-5565";
}

int UPDTGetSysInfo(const char *root, UPDTSysInfo *info, int *err)
{
    if (root == nullptr || info == nullptr || err == nullptr) {
        HOLKC_LOG(LOG_ERR, "bad parameters");
        return -1;
    }
    char infoPath[128];
    char versionPath[128];
    snprintf(infoPath, sizeof infoPath, "%s/%s", root, UPDT_SYS_INFO_FILE);
    snprintf(versionPath, sizeof versionPath, "%s/%s", root, UPDT_SYS_VERSION_FILE);

    // Each buffer has the size of its field in UPDTSysInfo (os_name 9, unique 129, productversion
    // 33), so the copies into info below are never cut.
    char unique[129] = {};
    char osName[9] = {};
    char major[5] = {};
    char minor[5] = {};
    char buildphase[17] = {};
    char productversion[33] = {};
    char buildnumber[9] = {};

    // An absent key (0) fails as an unreadable one does; unique alone gets UPDT_ERR_SYS_UNIQUE,
    // the version keys get UPDT_ERR_SYS_VERSION.
    if (ReadKey(infoPath, "unique", unique) <= 0) {
        HOLKC_LOG(LOG_ERR, "fail to read company in %s", infoPath);
        *err = UPDT_ERR_SYS_UNIQUE;
        return -1;
    }
    // os_name is optional: absent, unreadable or too long all fall back to the default.
    if (ReadKey(infoPath, "os_name", osName) <= 0) {
        snprintf(osName, sizeof osName, "%s", kDefaultOsName);
    }
    if (ReadKey(versionPath, "majorversion", major) <= 0) {
        HOLKC_LOG(LOG_ERR, "fail to read major version in %s", versionPath);
        *err = UPDT_ERR_SYS_VERSION;
        return -1;
    }
    if (ReadKey(versionPath, "minorversion", minor) <= 0) {
        HOLKC_LOG(LOG_ERR, "fail to read minor version in %s", versionPath);
        *err = UPDT_ERR_SYS_VERSION;
        return -1;
    }
    if (ReadKey(versionPath, "buildphase", buildphase) <= 0) {
        HOLKC_LOG(LOG_ERR, "fail to read buildphase in %s", versionPath);
        *err = UPDT_ERR_SYS_VERSION;
        return -1;
    }
    // productversion is optional: absent leaves the zeroed buffer empty, and a read error is
    // logged and clears it, but neither fails the call.
    if (ReadKey(versionPath, "productversion", productversion) < 0) {
        HOLKC_LOG(LOG_ERR, "fail to read porduct version in %s", versionPath);
        productversion[0] = '\0';
    }
    if (ReadKey(versionPath, "buildnumber", buildnumber) <= 0) {
        HOLKC_LOG(LOG_ERR, "fail to read buildnumber in %s", versionPath);
        *err = UPDT_ERR_SYS_VERSION;
        return -1;
    }

    // info is written only once every required key has been read, so an early failure leaves it
    // untouched.
    info->major = UPDTStrToInt(major);
    info->minor = UPDTStrToInt(minor);
    info->buildnumber = UPDTStrToInt(buildnumber);
    info->buildphase = UPDTStrToInt(buildphase);
    info->version = CombinedVersion(info->major, info->minor);
    snprintf(info->unique, sizeof info->unique, "%s", unique);
    snprintf(info->os_name, sizeof info->os_name, "%s", osName);
    snprintf(info->productversion, sizeof info->productversion, "%s", productversion);

    // A rejected record has still been copied into info, even though -1 is returned.
    if (IsValidRecord(info->buildnumber, info->version)) {
        return 0;
    }
    HOLKC_LOG(LOG_ERR, "bad buildnumber or version of system in [%s]: %s, %s, %s", root,
              buildnumber, major, minor);
    *err = UPDT_ERR_SYS_VERSION;
    return -1;
}

namespace {

// The patch's record from its VERSION file, read at readPath; path names the
// file in the messages, and st is its stat (null when it has none).
int PatchInfoFrom(const char *readPath, const char *path, const struct stat *st,
                  UPDTPatchInfo *info, int *err)
{
    // A regular, non-empty file whose owner may read it (links followed).
    if (st == nullptr || st->st_size == 0 ||
        (st->st_mode & (S_IFMT | S_IRUSR)) != (S_IFREG | S_IRUSR)) {
        // A file that is missing (null st), empty, not regular or not readable by its owner ends
        // here, always with UPDT_ERR_PATCH_VERSION.
        HOLKC_LOG(LOG_ERR, "the file [%s]", path);
        *err = UPDT_ERR_PATCH_VERSION;
        return -1;
    }

    char unique[129] = {};
    char major[5] = {};
    char minor[5] = {};
    char buildphase[17] = {};
    char productversion[33] = {};
    char buildnumber[9] = {};
    char extractsize[128] = {};
    char packageextractsize[128] = {};
    char indexdbextractsize[128] = {};
    char vornhdpackimgextractsize[128] = {};

    // A missing unique is the only required key that fails without a log line, and it gets its own
    // error.
    if (ReadKey(readPath, "unique", unique) <= 0) {
        *err = UPDT_ERR_PATCH_UNIQUE;
        return -1;
    }
    struct Required {
        const char *key;
        char *buf;
        int size;
        const char *failure;
    };
    // Two tables keep the read order: productversion, the optional key, is read between them, and
    // this order decides which failure is reported first.
    const Required beforeProduct[] = {
        {"majorversion", major, sizeof major, "Fail to read new major version"},
        {"minorversion", minor, sizeof minor, "Fail to read new minor version"},
        {"buildphase", buildphase, sizeof buildphase, "Fail to read new build phase"},
    };
    const Required afterProduct[] = {
        {"buildnumber", buildnumber, sizeof buildnumber, "Fail to read new build number"},
        {"extractsize", extractsize, sizeof extractsize, "Fail to get patch size"},
        {"packageextractsize", packageextractsize, sizeof packageextractsize,
         "Fail to get package size"},
        {"indexdbextractsize", indexdbextractsize, sizeof indexdbextractsize,
         "Fail to get indexdb size"},
        {"vornhdpackimgextractsize", vornhdpackimgextractsize, sizeof vornhdpackimgextractsize,
         "Fail to get vornhdpack size"},
    };
    // A value longer than zero succeeds; absent or unreadable logs the entry's own message and
    // sets the error.
    auto readRequired = [&](const Required &r) {
        if (HOLKCFileGetKeyValue(readPath, r.key, r.buf, r.size, 0) > 0) {
            return true;
        }
        HOLKC_LOG(LOG_ERR, "%s", r.failure);
        *err = UPDT_ERR_PATCH_VERSION;
        return false;
    };
    for (const Required &r : beforeProduct) {
        if (!readRequired(r)) {
            return -1;
        }
    }
    // As for the installed system, a missing product version is no failure.
    if (ReadKey(readPath, "productversion", productversion) < 0) {
        HOLKC_LOG(LOG_ERR, "Fail to read new product version");
        productversion[0] = '\0';
    }
    for (const Required &r : afterProduct) {
        if (!readRequired(r)) {
            return -1;
        }
    }

    snprintf(info->unique, sizeof info->unique, "%s", unique);
    snprintf(info->productversion, sizeof info->productversion, "%s", productversion);
    info->major = UPDTStrToInt(major);
    info->minor = UPDTStrToInt(minor);
    info->buildphase = UPDTStrToInt(buildphase);
    info->buildnumber = UPDTStrToInt(buildnumber);
    info->version = CombinedVersion(info->major, info->minor);
    // strtoll stops at the first non-digit and gives 0 for text with no leading number; no error
    // is checked, so such a size counts as 0.
    info->extractsize = strtoll(extractsize, nullptr, 10);
    info->packageextractsize = strtoll(packageextractsize, nullptr, 10);
    info->indexdbextractsize = strtoll(indexdbextractsize, nullptr, 10);
    info->vornhdpackimgextractsize = strtoll(vornhdpackimgextractsize, nullptr, 10);

    if (IsValidRecord(info->buildnumber, info->version)) {
        return 0;
    }
    HOLKC_LOG(LOG_ERR, "bad buildnumber or version of patch in [%s]: %s, %s, %s", path, buildnumber,
              major, minor);
    *err = UPDT_ERR_PATCH_VERSION;
    return -1;
}

} // namespace

int UPDTGetPatchInfo(const char *dir, UPDTPatchInfo *info, int *err)
{
    if (dir == nullptr || info == nullptr || err == nullptr) {
        HOLKC_LOG(LOG_ERR, "bad parameters");
        return -1;
    }
    char path[512];
    // The same path serves both for reading and for the messages.
    snprintf(path, sizeof path, "%s/%s", dir, kPatchVersionFile);
    struct stat st;
    // stat follows links, so a link to a regular, readable VERSION passes the check in
    // PatchInfoFrom.
    return PatchInfoFrom(path, path, stat(path, &st) == 0 ? &st : nullptr, info, err);
}

int UPDTGetHeldPatchInfo(UPDTPatchInfo *info, int *err)
{
    if (info == nullptr || err == nullptr) {
        HOLKC_LOG(LOG_ERR, "bad parameters");
        return -1;
    }
    char path[512];
    snprintf(path, sizeof path, "%s/%s", gszPatchDir, kPatchVersionFile);
    // Opened once; every key is read from this file again through its
    // descriptor.
    struct stat st;
    // A negative descriptor leaves st unused: the null passed below makes PatchInfoFrom reject the
    // record.
    HOLKCFd fd(UPDTPatchOpenRegular(kPatchVersionFile, O_RDONLY, &st));
    // Each key lookup reopens this path, which names the file open at fd, so all keys come from
    // the same file.
    const std::string readPath = UPDTProcFdPath(fd.get());
    return PatchInfoFrom(readPath.c_str(), path, fd.get() >= 0 ? &st : nullptr, info, err);
}
