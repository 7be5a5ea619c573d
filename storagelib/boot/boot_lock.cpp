#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "holkc/log.h"
#include "holkc/proc.h"
#include "holkc/safefile.h"
#include "vorn/boot.h"

namespace {

constexpr char kInstallFlag[] = "/proc/sys/kernel/vorn_install_flag";
constexpr char kBootDevice[] = "/dev/vornboot2";
constexpr char kBootMountPoint[] = "/tmp/bootmnt";
constexpr char kEfiDevice[] = "/dev/vornboot1";
constexpr char kEfiMountPoint[] = "/boot/efi";

// The process that holds the lock through this library, 0 when none. A hold
// is the process's own: the kernel's undo record that frees it when the
// holder dies is not inherited by a forked child, so neither is the hold.
// Giving back a lock that this process does not hold would raise the
// semaphore above 1 and let two holders in.
pid_t gHolder = 0;

// The fourth argument of semctl; the caller defines it.
union SemArg {
    int val;
    semid_ds *buf;
    unsigned short *array;
};

bool Held()
{
    return gHolder != 0 && gHolder == getpid();
}

// One semop on the lock's semaphore with SEM_UNDO.
bool SemOp(int semId, short delta)
{
    sembuf op{};
    op.sem_num = 0;
    op.sem_op = delta;
    op.sem_flg = SEM_UNDO;
    if (semop(semId, &op, 1) != 0) {
        syslog(LOG_ERR, "semop fail semid %d errno %d\n", semId, errno);
        return false;
    }
    return true;
}

// Writes one byte to the install flag: "1" raises the kernel's count, "0"
// lowers it. False (logged with what) when the file cannot be opened or
// written.
bool WriteInstallFlag(char value, const char *what)
{
    int fd = open(kInstallFlag, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        HOLKC_LOG_FN_FILE(LOG_ERR, "failed to open %s", kInstallFlag);
        return false;
    }
    bool ok = HOLKCProcWrite(fd, &value, 1) == 1;
    if (!ok) {
        HOLKC_LOG_FN_FILE(LOG_ERR, "failed to %s refcnt on %s", what, kInstallFlag);
    }
    close(fd);
    return ok;
}

int MountOp(const char *dev, const char *dir, int op)
{
    char device[4096];
    snprintf(device, sizeof device, "%s", dev);
    if (op == 1) {
        // Without the lock nothing is mounted: another program may be
        // changing the partition.
        if (!VORNBootLock()) {
            return -1;
        }
        if (VORNBootDeviceMountAt(device, dir) == 0) {
            return 0;
        }
        VORNBootUnlock();
        return -1;
    }
    umount(dir);
    VORNBootUnlock();
    return 0;
}

} // namespace

int VORNBootDeviceSupport()
{
    return 0;
}

int VORNBootSemGet(int *semId)
{
    if (semId == nullptr) {
        return 0;
    }
    int id = semget(VORN_BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666);
    if (id >= 0) {
        if (semctl(id, 0, SETVAL, SemArg{.val = 1}) != 0) {
            // A new set left at 0 would make every later caller wait for a
            // holder that does not exist: remove it, the next caller makes
            // it again.
            semctl(id, 0, IPC_RMID);
            return 0;
        }
        *semId = id;
        return 1;
    }
    if (errno != EEXIST) {
        return 0;
    }
    id = semget(VORN_BOOT_SEM_KEY, 1, 0666);
    if (id < 0) {
        return 0;
    }
    *semId = id;
    return 1;
}

int VORNBootSemSignal()
{
    if (!Held()) {
        HOLKC_LOG_FN_FILE(LOG_ERR, "boot lock not held by this process");
        return 0;
    }
    int semId = -1;
    if (!VORNBootSemGet(&semId)) {
        syslog(LOG_ERR, "VORNBootSemGet fail\n");
        return 0;
    }
    if (!SemOp(semId, 1)) {
        return 0;
    }
    gHolder = 0;
    return 1;
}

int VORNBootLock()
{
    int semId = -1;
    if (!VORNBootSemGet(&semId)) {
        syslog(LOG_ERR, "VORNBootSemGet fail\n");
        syslog(LOG_ERR, "Wait fail");
        return 0;
    }
    if (!SemOp(semId, -1)) {
        syslog(LOG_ERR, "Wait fail");
        return 0;
    }
    gHolder = getpid();
    if (!VORNBootDeviceSupport()) {
        return 1;
    }
    if (!WriteInstallFlag('1', "inc")) {
        VORNBootSemSignal();
        return 0;
    }
    return 1;
}

int VORNBootUnlock()
{
    if (!Held()) {
        // Nothing to give back (and no install flag raised by this process).
        HOLKC_LOG_FN_FILE(LOG_ERR, "boot lock not held by this process");
        return 1;
    }
    int result = 1;
    if (VORNBootDeviceSupport() && !WriteInstallFlag('0', "dec")) {
        result = 0;
    }
    if (!VORNBootSemSignal()) {
        syslog(LOG_ERR, "Signal fail");
    }
    return result;
}

int VORNBootDeviceMountAt(const char *dev, const char *dir)
{
    if (HOLKCProcExeclQuiet("/bin/mkdir", "-p", dir, nullptr, nullptr) != 0) {
        HOLKC_LOG_FN_FILE(LOG_ERR, "failed to mkdir.");
        return -1;
    }
    if (HOLKCMountPointIsRoots(dir) != 1) {
        HOLKC_LOG_FN_FILE(LOG_ERR, "mount point %s is not a directory of root's", dir);
        return -1;
    }
    if (mount(dev, dir, "ext2", MS_SILENT, nullptr) == 0) {
        return 0;
    }
    if (errno == EBUSY) {
        return -1; // already mounted
    }
    if (mount(dev, dir, "vfat", MS_SILENT, nullptr) == 0) {
        return 0;
    }
    if (errno != EBUSY) {
        HOLKC_LOG_FN_FILE(LOG_ERR, "failed to mount boot device %s %s (errno:%d)", dev, dir, errno);
    }
    return -1;
}

int VORNBootDeviceMountOp(const char *dev, int op)
{
    return MountOp(dev != nullptr ? dev : kBootDevice, kBootMountPoint, op);
}

int VORNBootDeviceMount()
{
    return VORNBootDeviceMountOp(kBootDevice, 1);
}

int VORNBootDeviceUmount()
{
    return VORNBootDeviceMountOp(kBootDevice, 0);
}

int VORNBootEfiMountOp(int op)
{
    return MountOp(kEfiDevice, kEfiMountPoint, op);
}
