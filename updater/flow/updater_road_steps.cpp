// The named steps of the update road that stand on their own: the MTD
// driver's buffer, the boot-loader script, the small update's identity check,
// the backup directory's removal and the failure tail's upgrade-reason reset.
#include "updater_road.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "holkc/err.h"
#include "holkc/keyvalue.h"
#include "holkc/list.h"
#include "holkc/owners.h"
#include "holkc/safefile.h"
#include "bootimage/updater_flash_common.h"
#include "updater_patch_dir.h"
#include "updater_paths.h"
#include "updater_state.h"
#include "updater_util.h"
#include "updater_version.h"
#include "vorn/servicecfg.h"
#include "holkc/log.h"

namespace {

// The boot-loader script a patch may carry.
constexpr char kScript[] = "uboot_do_upd.sh";

// The only installed build whose packages can carry the stale reason.
constexpr char kAffectedBuild[] = "7135";
// The reason an upgrade leaves in a package service's custom information.
constexpr char kUpgradeReason[] = "hrx-upgrade";

using ListPtr = HOLKCListPtr;

// The stat of the running updater as it lies in its own directory, held
// open as dir: the file of the name the running program has there, reached
// through the held descriptor (a link followed, as it was when started).
// Only the name is taken from /proc/self/exe, which the emulator answers
// for the program it runs; its stat would be the emulator's. False when it
// cannot be told.
bool RunnerStat(int dir, struct stat *st)
{
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
        return false;
    }
    exe[n] = '\0';
    const char *slash = std::strrchr(exe, '/');
    const char *base = slash != nullptr ? slash + 1 : exe;
    return *base != '\0' && fstatat(dir, base, st, 0) == 0 && S_ISREG(st->st_mode);
}

} // namespace

// The call goes through libc's syscall(): off the appliance the simulated
// appliance's device layer answers it there.
int UPDTMtdDriverBufferAlloc()
{
    return static_cast<int>(syscall(UPDT_SYS_MTD_DRIVER_BUFFER, 1L));
}

int UPDTMtdDriverBufferFree()
{
    return static_cast<int>(syscall(UPDT_SYS_MTD_DRIVER_BUFFER, 0L));
}

bool UPDTPatchProgramIsTrusted(int where, const char *name, const char *shown)
{
    char why[512] = "";
    const int dir = UPDTPatchDirFd();
    if (dir < 0) {
        std::snprintf(why, sizeof why, "%s", std::strerror(errno));
    } else {
        // From the updater's own directory, its programs are trusted as far
        // as the updater is.
        struct stat runner;
        const bool known = where == HOLKC_PROGRAM_OWN_DIR && RunnerStat(dir, &runner);
        if (HOLKCProgramIsTrusted(dir, name, where, known ? &runner : nullptr, why, sizeof why) ==
            1) {
            return true;
        }
    }
    HOLKC_LOG(LOG_ERR, "refuse to run untrusted program %s: %s", shown, why);
    return false;
}

int VORNRedBootUpdCheckAndApply(int where)
{
    struct stat st;
    if (UPDTPatchStatAt(kScript, &st, 0) != 0) {
        HOLKC_LOG(LOG_ERR, "%s(%d): Skip bootloader update, no %s exists", __func__, __LINE__,
                  kScript);
        return 0;
    }
    // The shell runs the script directly, with the updater's environment and
    // standard streams, in the patch directory the road holds (the script is
    // named relative to it), and is waited for. The script's own exit status
    // is its business; a shell that could not be started, or that a signal
    // ended, leaves the boot loader's state unknown. (Under an extra "sh -c"
    // a killed script would look like an exit status.)
    char cmd[64];
    std::snprintf(cmd, sizeof cmd, "/bin/sh %s", kScript);
    char path[sizeof gszPatchDir + sizeof kScript + 1];
    std::snprintf(path, sizeof path, "%s/%s", gszPatchDir, kScript);
    const char *const argv[] = {"/bin/sh", kScript, nullptr};
    if (!UPDTPatchProgramIsTrusted(where, kScript, path) ||
        UPDTPatchRun(argv, {.logAs = nullptr}) < 0) {
        HOLKC_LOG(LOG_ERR, "%s(%d):Execute %s Error", __func__, __LINE__, cmd);
        return -1;
    }
    return 0;
}

int UPDTCheckSmallUpdateUnique()
{
    UPDTSysInfo sys = {};
    int err = 0;
    if (UPDTGetSysInfo("/", &sys, &err) != 0) {
        return -1;
    }

    // The file is named by its path in messages only: it is read in the
    // patch directory the road holds.
    char path[4096];
    std::snprintf(path, sizeof path, "%s/%s", gszPatchDir, "VERSION");
    struct stat st;
    // A regular file (a link followed) with its owner-read bit set, and not
    // empty.
    HOLKCFd version(UPDTPatchOpenRegular("VERSION", O_RDONLY, &st));
    if (version.get() < 0 || st.st_size == 0 || (st.st_mode & 0xF100) != 0x8100) {
        HOLKC_LOG(LOG_ERR, "the file [%s] is not exist", path);
        return -1;
    }

    char unique[129] = {};
    if (HOLKCFileGetKeyValue(UPDTProcFdPath(version.get()).c_str(), "unique", unique, sizeof unique,
                             0) <= 0) {
        HOLKC_LOG(LOG_ERR, "Fail to Read Patch Unique");
        return -1;
    }
    if (strncasecmp(sys.unique, unique, 128) != 0) {
        HOLKC_LOG(LOG_ERR, "Org Unique = [%s], New Unique=[%s]", sys.unique, unique);
        return -1;
    }
    return 0;
}

void UPDTRemoveBackupDir()
{
    char path[1024];
    // The path names the directory in the messages; one that does not fit
    // is not cut to name another.
    if (!UPDTBackupDirPath(path)) {
        HOLKC_LOG(LOG_ERR, "fail to remove %s/%s [path too long]", gszPatchDir,
                  UPDT_FLASH_BACKUP_DIR);
        return;
    }
    // The path is for the message: rm removes "b@ckup" of the patch
    // directory the road holds, whatever is at gszPatchDir by now.
    const char *const argv[] = {"/bin/rm", "-rf", UPDT_FLASH_BACKUP_DIR, nullptr};
    int r = UPDTPatchRun(argv, {.logAs = nullptr, .flags = UPDT_QUIET_FLAGS});
    if (r != 0) {
        HOLKC_LOG(LOG_ERR, "fail to remove %s [%d]", path, r);
    }
}

void UPDTResetUpgradeReason()
{
    char build[16] = {};
    if (HOLKCFileGetKeyValue(UPDT_SYS_VERSION_FILE, "buildnumber", build, sizeof build, 0) < 0) {
        HOLKC_LOG(LOG_ERR, "Failed to get build number " HOLKC_ERR_FMT, HOLKC_ERR_ARGS);
        return;
    }
    if (std::strcmp(build, kAffectedBuild) != 0) {
        HOLKC_LOG(LOG_ERR, "No need to reset reason for v.%s ", build);
        return;
    }
    HOLKC_LOG(LOG_ERR, "Start reset reason for v.%s ", build);

    ListPtr services(HOLKCListAlloc(1024));
    ListPtr custom(HOLKCListAlloc(1024));
    if (!services || !custom) {
        HOLKC_LOG(LOG_ERR, "Failed to alloc list " HOLKC_ERR_FMT, HOLKC_ERR_ARGS);
        return;
    }
    // The appending calls may move a list; the guards follow the pointers.
    STR_LIST *list = services.release();
    const int enumerated = VORNServiceEnum(&list);
    services.reset(list);
    if (enumerated != 0) {
        HOLKC_LOG(LOG_ERR, "Failed to enum service " HOLKC_ERR_FMT, HOLKC_ERR_ARGS);
        return;
    }

    for (int i = 0; i < services->count; ++i) {
        const char *name = HOLKCListGet(services.get(), i);
        if (name == nullptr || *name == '\0' || !VORNServiceIsPackage(name)) {
            continue;
        }
        HOLKCListClear(custom.get());
        list = custom.release();
        const int got = VORNServiceCfgConfigInfoGet(name, SERVICECFG_INFO_CUSTOM, &list);
        custom.reset(list);
        if (got != 0) {
            HOLKC_LOG(LOG_ERR, "Failed to get info of %s " HOLKC_ERR_FMT, name, HOLKC_ERR_ARGS);
            continue;
        }
        const int at = HOLKCListFind(custom.get(), kUpgradeReason);
        if (at < 0) {
            continue;
        }
        if (HOLKCListRemove(custom.get(), at) == nullptr ||
            VORNServiceCfgConfigInfoSet(name, SERVICECFG_INFO_CUSTOM, custom.get()) != 0) {
            HOLKC_LOG(LOG_ERR, "Failed to reset %s " HOLKC_ERR_FMT, name, HOLKC_ERR_ARGS);
        }
    }
}
