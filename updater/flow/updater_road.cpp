// The update road, read top to bottom in UPDTRunUpdate: each step either
// goes on or leaves an error number and the stage letter for the clean-up
// and the failure tail.
#include "updater_road.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "holkc/conf.h"
#include "holkc/keyvalue.h"
#include "holkc/owners.h"
#include "holkc/safefile.h"
#include "updater_analysis.h"
#include "updater_error.h"
#include "bootimage/updater_flash_plan.h"
#include "bootimage/updater_flash_run.h"
#include "updater_flash_stage.h"
#include "updater_patch_dir.h"
#include "updater_paths.h"
#include "updater_post_action.h"
#include "updater_progress.h"
#include "updater_state.h"
#include "updater_util.h"
#include "updater_version.h"
#include "holkc/log.h"

namespace {

constexpr char kRebootMessage[] = "Please reboot the system and upgrade immediately.";

// What the road carries from step to step.
struct Road {
    const UPDTOptions *opt;
    int bootDeviceSupport;    // asked once at start-up, for the flash stage
    int err = 0;              // the updater's error number; 0 while all is well
    char letter = 'A';        // stage letter of the progress line
    int skipFlash = 0;        // the patch directory holds "noflashupdate"
    UPDTPatchInfo patch = {}; // filled by the analysis: the post-action's size figures
    // The flash image directory as the flash stage read it before writing;
    // freed by the clean-up.
    FIS_DIR_ENTRY *fisList = nullptr;
    int fisCount = 0;
    // The flash run: what the flash stage planned, saved and changed, which
    // the rollback works from.
    UPDTFlashRun flashRun = {};
    // The staging run: what the staging moved and placed on the volume,
    // which its failure and the rollback work from.
    UPDTStagingRun stagingRun{};
    // An error of the flash stage that does not stop the post-action; it
    // becomes the run's error after the completion.
    int carriedErr = 0;
    // The flash partitions could not be restored from "b@ckup": it is then
    // the only copy of their old images and stays.
    bool keepBackup = false;
    // Where the patch directory was found, which says how far its programs
    // are trusted; the directory itself is held by updater_patch_dir.h from
    // its entry to the clean-up.
    int patchWhere = HOLKC_PROGRAM_WALKED_DIR;
};

void SetExtraMessage(const char *text)
{
    UPDTSetFileKeyValue(UPDT_MESSAGE_FILE, UPDT_MESSAGE_KEY, text, UPDT_MESSAGE_FORMAT);
}

// gszPatchDir from the program's own path: the directory the updater lies
// in, or "<volume>/upd@te" when it was found through PATH. A directory part
// that does not fit is refused rather than cut to name another directory.
bool DerivePatchDir(const char *argv0)
{
    std::memset(gszPatchDir, 0, sizeof gszPatchDir);
    const char *slash = std::strrchr(argv0, '/');
    if (!slash) {
        std::snprintf(gszPatchDir, sizeof gszPatchDir, "%s/upd@te", gszVolumePath);
        return true;
    }
    size_t len = static_cast<size_t>(slash - argv0);
    if (len == 0) { // "/updater": the root directory
        gszPatchDir[0] = '/';
        return true;
    }
    if (len >= sizeof gszPatchDir) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(gszPatchDir, argv0, len);
    return true;
}

// The directory the running program lies in: /proc/self/exe names the
// program itself (under an emulator too), whatever argv[0] says. False when
// it cannot be told.
bool ProgramDirectory(struct stat *st)
{
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
        return false;
    }
    exe[n] = '\0';
    char *slash = std::strrchr(exe, '/');
    if (slash == nullptr) {
        return false;
    }
    slash[slash == exe ? 1 : 0] = '\0';
    return stat(exe, st) == 0;
}

// The patch directory's descriptor. The running program's own directory is
// trusted as the program is: whoever can write there chose what root runs
// already, and a volume that a group may write (or an ACL mask) is no reason
// to refuse it. Any other directory (the "<volume>/upd@te" of a program
// found through PATH) is walked like sudo's secure path, following only
// root's links, and entered by the walk's descriptor: otherwise a local user
// who made "/tmp/upd@te", or a link there to an old package of root's, would
// choose what root runs. *where tells which of the two it is, for the
// programs run from it. -1 (logged) when it cannot be entered or trusted.
int OpenPatchDir(int *where)
{
    HOLKCFd dir(open(gszPatchDir, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (dir.get() < 0) {
        int e = errno;
        HOLKC_LOG(LOG_ERR, "fail to chdir, errno = %d, %s", e, std::strerror(e));
        return -1;
    }
    struct stat own;
    struct stat st;
    if (ProgramDirectory(&own) && fstat(dir.get(), &st) == 0 && st.st_dev == own.st_dev &&
        st.st_ino == own.st_ino) {
        *where = HOLKC_PROGRAM_OWN_DIR;
        return dir.Release();
    }
    dir.Close();
    char why[sizeof gszPatchDir + 64];
    const int walked = HOLKCPathOpenSecure(gszPatchDir, why, sizeof why);
    *where = HOLKC_PROGRAM_WALKED_DIR;
    if (walked < 0) {
        HOLKC_LOG(LOG_ERR, "untrusted patch directory %s: %s", gszPatchDir, why);
    }
    return walked;
}

// Enters gszPatchDir and replaces it by its absolute form, for messages and
// command lines; the descriptor it entered by is held for the rest of the
// run, and every file and program of the package is reached through it. A
// path that getcwd cannot give back whole fails too: the messages and the
// preparation program's argument would name another directory.
bool EnterPatchDir(Road &r)
{
    int where = HOLKC_PROGRAM_WALKED_DIR;
    HOLKCFd dir(OpenPatchDir(&where));
    if (dir.get() < 0) {
        return false;
    }
    if (fchdir(dir.get()) != 0) {
        int e = errno;
        HOLKC_LOG(LOG_ERR, "fail to chdir, errno = %d, %s", e, std::strerror(e));
        return false;
    }
    char cwd[sizeof gszPatchDir];
    if (!getcwd(cwd, sizeof cwd)) {
        int e = errno;
        HOLKC_LOG(LOG_ERR, "fail to getcwd, errno = %d, %s", e, std::strerror(e));
        return false;
    }
    std::memcpy(gszPatchDir, cwd, sizeof cwd);
    UPDTPatchDirHold(dir.Release());
    r.patchWhere = where;
    return true;
}

bool FindPatchDir(Road &r, const char *argv0)
{
    if (!DerivePatchDir(argv0)) {
        int e = errno;
        HOLKC_LOG(LOG_ERR, "fail to chdir, errno = %d, %s", e, std::strerror(e));
        return false;
    }
    return EnterPatchDir(r);
}

// A group update has no analysis unless -r asks for the small-update check.
void Analyse(Road &r)
{
    if (r.opt->smallUpdate) {
        if (UPDTCheckSmallUpdateUnique() != 0) {
            HOLKC_LOG(LOG_ERR, "fail to analyze smallupdate Unique");
            r.err = UPDT_ERR_UNIQUE_DIFFERS;
        }
        return;
    }
    if (gIsGroupUpdate) {
        return;
    }
    int e = CheckPackageSize(gIsNetInstall, &r.patch);
    if (e != 0) {
        int saved = errno;
        HOLKC_LOG(LOG_ERR, "fail to analyze, error = %d, %s", e, std::strerror(saved));
        r.err = e;
    }
}

// Whether name (a link followed) is in the patch directory.
bool InPackage(const char *name)
{
    struct stat st;
    return UPDTPatchStatAt(name, &st, 0) == 0;
}

// The package's own preparation program gets the patch directory and the
// volume as arguments; its result is only logged. It is the file the trust
// check looked at, in the directory the road entered, whatever is at
// gszPatchDir by now; it starts in "/", as the quiet runner's programs do.
void RunPreparationProgram(const Road &r)
{
    static constexpr char kName[] = "updater_manutil";
    char path[sizeof gszPatchDir + 32];
    std::snprintf(path, sizeof path, "%s/%s", gszPatchDir, kName);
    if (!InPackage(kName)) {
        return;
    }
    HOLKC_LOG(LOG_ERR, "%s exist, execute %s", kName, kName);
    const char *const argv[] = {path, gszPatchDir, gszVolumePath, nullptr};
    if (!UPDTPatchProgramIsTrusted(r.patchWhere, kName, path) ||
        UPDTPatchRunProgram(kName, argv, UPDT_QUIET_FLAGS) != 0) {
        HOLKC_LOG(LOG_ERR, "Fail to execute %s", path);
    }
}

bool FlashSkipped()
{
    if (!InPackage("noflashupdate")) {
        return false;
    }
    HOLKC_LOG(LOG_ERR, "==== Skip flash update ====");
    return true;
}

// Logs a failed call to provide or release the mtd driver buffer, both with
// the same text (line: the caller's), and tells whether it ends the run.
// ENOSYS does not: a kernel without the call needs no buffer. Anything else
// sets the error and the reboot message; true then.
bool DriverBufferFailureEndsRun(Road &r, int line)
{
    int e = errno;
    syslog(LOG_ERR, "%s:%d fail to malloc mtd driver buffer, error = %d, %s", __FILE_NAME__, line,
           e, std::strerror(e));
    if (e == ENOSYS) {
        return false;
    }
    SetExtraMessage(kRebootMessage);
    r.err = UPDT_ERR_DRIVER_BUFFER;
    return true;
}

// Everything between the decision to write the boot images and the flash
// stage itself: the tables, the patch directory again, the driver buffer and
// the boot-loader script.
bool PrepareFlash(Road &r)
{
    UPDTFillPatchTables(r.bootDeviceSupport);

    // Enter the patch directory again through the descriptor the road
    // entered it by: its path may name another directory by now, and the
    // program's own path may be relative to the directory the run started in.
    if (UPDTPatchDirEnter() != 0) {
        int e = errno;
        HOLKC_LOG(LOG_ERR, "fail to chdir, errno = %d, %s", e, std::strerror(e));
        r.err = UPDT_ERR_CHDIR_PATCH;
        return false;
    }

    UPDTSetProgress('A', 10);

    if (UPDTMtdDriverBufferAlloc() != 0 && DriverBufferFailureEndsRun(r, __LINE__)) {
        return false;
    }

    UPDTSetProgress('P', 0);
    r.letter = 'P';
    if (VORNRedBootUpdCheckAndApply(r.patchWhere) != 0) {
        HOLKC_LOG(LOG_ERR, "fail to check if the uboot update is needed");
        r.err = UPDT_ERR_PREPARE;
        return false;
    }
    return true;
}

// Only a run that made backups (no group update) and wrote the flash (no
// "noflashupdate") has anything to roll back.
bool RollBackRuns(const Road &r)
{
    return !gIsGroupUpdate && !r.skipFlash;
}

// The migration backup and the staging. False with r.err set when the run
// goes on to the rollback.
bool PostAction(Road &r)
{
    UPDTSetProgress('C', 0);
    r.letter = 'C';
    if (gIsGroupUpdate || r.opt->smallUpdate) {
        return true;
    }
    // A failed backup matters only where a second head relies on it.
    if (!HOLKCConfIsFlexcradle() && UPDTBackupForMigration() != 0 && HOLKCConfSupportDualHead()) {
        HOLKC_LOG(LOG_ERR, "Failed to backup image");
        r.err = UPDT_ERR_MIGRATION;
        return false;
    }
    if (UPDTStagePatchFiles(&r.patch, r.opt->decompressAlways, r.stagingRun) != 0) {
        // The rollback that follows removes the staged files after it has
        // put the boot images back; only where none runs are they removed
        // here. Once in a run: the removal puts back what it moved out of
        // the package, and leaves what it cannot put back, with one outcome.
        if (!RollBackRuns(r)) {
            UPDTRemoveStagedFiles(r.stagingRun);
        }
        HOLKC_LOG(LOG_ERR, "Fail to move/extract hda1 and packages!!");
        r.err = UPDT_ERR_STAGE;
        return false;
    }
    return true;
}

void Complete(Road &r)
{
    UPDTSetProgress('C', 100);
    HOLKC_LOG(LOG_ERR, "==== Finish updater post-action ====");
    r.letter = r.opt->finalLetterS ? 'S' : 'R';
    UPDTSetProgress(r.letter, 0);
    static constexpr char kDone[] = "Congratulations!! The update has been completed!!";
    HOLKC_LOG(LOG_ERR, "%s", kDone);
    UPDTLog(kDone);
}

// Puts back what the flash stage wrote, then removes the staged files.
void RollBack(Road &r)
{
    if (!RollBackRuns(r)) {
        return;
    }
    if (UPDTFlashRollBack(r.fisList, r.fisCount, r.flashRun, r.stagingRun) != 0) {
        r.keepBackup = true;
    }
}

void RemoveBackupDir(const Road &r)
{
    if (r.keepBackup) {
        HOLKC_LOG(LOG_ERR, "keep %s/%s: the flash was not restored from it", gszPatchDir,
                  UPDT_FLASH_BACKUP_DIR);
        return;
    }
    UPDTRemoveBackupDir();
}

// The steps after the start directory was saved. Returns with r.err set when
// the run goes straight to the clean-up.
void Drive(Road &r, const char *argv0)
{
    if (!FindPatchDir(r, argv0)) {
        r.err = UPDT_ERR_CHDIR_PATCH;
        return;
    }
    Analyse(r);
    if (r.err) {
        return;
    }
    RunPreparationProgram(r);

    bool rollBack = false;
    if (FlashSkipped()) {
        r.skipFlash = 1;
    } else {
        if (!PrepareFlash(r)) {
            return;
        }
        const UPDTFlashOutcome flash = UPDTFlashStage(r.bootDeviceSupport, r.opt->smallUpdate,
                                                      &r.fisList, &r.fisCount, r.flashRun);
        if (flash.next == UPDT_FLASH_CLEAN_UP) {
            r.err = flash.err;
            return;
        }
        if (flash.next == UPDT_FLASH_ROLL_BACK) {
            r.err = flash.err;
            rollBack = true;
        } else {
            r.carriedErr = flash.err;
        }
    }

    // A failed post-action goes to the rollback without the completion; an
    // error the flash stage carried goes there after it.
    if (!rollBack) {
        rollBack = !PostAction(r);
    }
    if (!rollBack) {
        Complete(r);
        if (r.carriedErr != 0) {
            r.err = r.carriedErr;
            rollBack = true;
        }
    }
    if (rollBack) {
        RollBack(r);
    }
    RemoveBackupDir(r);
    if (!rollBack && !r.skipFlash) {
        UPDTFlashStageEnd();
    }
}

// Every way out but a failure to save the start directory.
void CleanUp(Road &r, int startDir)
{
    // Released on every way out, also when it was never provided.
    if (UPDTMtdDriverBufferFree() != 0) {
        DriverBufferFailureEndsRun(r, __LINE__);
    }
    std::free(r.fisList);
    r.fisList = nullptr;
    r.fisCount = 0;
    UPDTPatchDirRelease();
    if (fchdir(startDir) != 0) {
        r.err = UPDT_ERR_RETURN_CWD;
    }
    close(startDir);
}

int FailureTail(const Road &r)
{
    UPDTResetUpgradeReason();
    char line[64];
    std::snprintf(line, sizeof line, "Failed to accomplish the update! (errno = %d)", r.err);
    HOLKC_LOG(LOG_ERR, "%s", line);
    UPDTLog(line);
    UPDTSetProgress(r.letter, -r.err);
    return r.err;
}

} // namespace

int UPDTRunUpdate(const char *argv0, const UPDTOptions *opt, int bootDeviceSupport)
{
    Road r{opt, bootDeviceSupport};

    int startDir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (startDir < 0) {
        int e = errno;
        HOLKC_LOG(LOG_ERR, "fail to open current directory. errno=%d, %s", e, std::strerror(e));
        r.err = UPDT_ERR_OPEN_CWD;
        return FailureTail(r);
    }

    Drive(r, argv0);
    CleanUp(r, startDir);

    if (r.err) {
        return FailureTail(r);
    }
    // The final line once more: the stage letter with 0.
    UPDTSetProgress(r.letter, 0);
    return 0;
}
