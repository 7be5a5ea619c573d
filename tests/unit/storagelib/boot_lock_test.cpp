#include <algorithm>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <dlfcn.h>
#include <poll.h>
#include <string>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "storage_test_util.h"
#include "vorn/boot.h"
#include "vorn/fs.h"

// Each test case runs in a sandbox with an IPC namespace of its own: the lock
// does not exist until a case makes it.

namespace {

union SemArg {
    int val;
    semid_ds *buf;
    unsigned short *array;
};

bool gFailSetval = false;

} // namespace

// semctl passes through to the C library, except that an armed SETVAL fails
// once with EIDRM (the kernel's answer when the set goes away meanwhile).
extern "C" int semctl(int semid, int semnum, int cmd, ...)
{
    static auto real = reinterpret_cast<int (*)(int, int, int, ...)>(dlsym(RTLD_NEXT, "semctl"));
    SemArg arg{};
    switch (cmd) {
    case SETVAL:
    case GETALL:
    case SETALL:
    case IPC_STAT:
    case IPC_SET:
    case IPC_INFO:
    case SEM_INFO:
    case SEM_STAT:
    case SEM_STAT_ANY: {
        va_list ap;
        va_start(ap, cmd);
        arg = va_arg(ap, SemArg);
        va_end(ap);
        break;
    }
    default: break;
    }
    if (cmd == SETVAL && gFailSetval) {
        gFailSetval = false;
        errno = EIDRM;
        return -1;
    }
    return real(semid, semnum, cmd, arg);
}

namespace {

// The lock's semaphore as the kernel sees it; -1 when there is none.
int SemId()
{
    return semget(VORN_BOOT_SEM_KEY, 1, 0);
}

int Value()
{
    int id = SemId();
    return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

int Waiters()
{
    int id = SemId();
    return id < 0 ? -1 : semctl(id, 0, GETNCNT);
}

// Waits poll for the event itself; this bound only ends a hung test, and is
// long enough for a loaded machine under the sanitizers or an emulator.
constexpr int kHangGuardMs = 60000;

template <typename Pred> bool WaitFor(Pred pred, int ms = kHangGuardMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Waits for a child; its exit status, or -1 when it did not end in time
// (then it is killed).
int Reap(pid_t pid, int ms = kHangGuardMs)
{
    int status = -1;
    bool ended = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, ms);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool Readable(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

bool LoggedText(const std::string &text)
{
    std::vector<std::string> errors = hrxtest::TextsAt(LOG_ERR);
    return std::find(errors.begin(), errors.end(), text) != errors.end();
}

bool MountedDevice(const char *dir, const char *device)
{
    FS_INFO *info = nullptr;
    bool yes = FSInfoGet(dir, &info) == 1 && std::strcmp(info->szDevice, device) == 0;
    FSInfoFree(info);
    return yes;
}

} // namespace

TEST(BootLock, TheFirstCallerCreatesTheLockFree)
{
    EXPECT_EQ(VORNBootDeviceSupport(), 0);
    EXPECT_EQ(SemId(), -1);
    int id = -1;
    ASSERT_EQ(VORNBootSemGet(&id), 1);
    EXPECT_EQ(id, SemId());
    EXPECT_EQ(Value(), 1);
    int again = -1;
    EXPECT_EQ(VORNBootSemGet(&again), 1);
    EXPECT_EQ(again, id);
    EXPECT_EQ(VORNBootSemGet(nullptr), 0);
    semid_ds ds{};
    ASSERT_EQ(semctl(id, 0, IPC_STAT, SemArg{.buf = &ds}), 0);
    EXPECT_EQ(ds.sem_perm.mode & 0777, 0666u);
    EXPECT_EQ(ds.sem_nsems, 1u);
}

TEST(BootLock, LockAndUnlock)
{
    ASSERT_EQ(VORNBootLock(), 1);
    EXPECT_EQ(Value(), 0);
    EXPECT_EQ(VORNBootUnlock(), 1);
    EXPECT_EQ(Value(), 1);
    ASSERT_EQ(VORNBootLock(), 1);
    EXPECT_EQ(VORNBootSemSignal(), 1);
    EXPECT_EQ(Value(), 1);
}

// Giving back a lock that is not held would raise the semaphore to 2 and let
// two holders in.
TEST(BootLock, OnlyTheHolderGivesTheLockBack)
{
    int id = -1;
    ASSERT_EQ(VORNBootSemGet(&id), 1);
    EXPECT_EQ(VORNBootUnlock(), 1);
    EXPECT_EQ(VORNBootSemSignal(), 0);
    EXPECT_EQ(Value(), 1);

    ASSERT_EQ(VORNBootLock(), 1);
    ASSERT_EQ(VORNBootUnlock(), 1);
    EXPECT_EQ(VORNBootUnlock(), 1); // a second unlock
    EXPECT_EQ(Value(), 1);

    // A child does not inherit its parent's hold.
    ASSERT_EQ(VORNBootLock(), 1);
    pid_t pid = fork();
    if (pid == 0) {
        VORNBootUnlock();
        VORNBootSemSignal();
        _exit(0);
    }
    ASSERT_EQ(Reap(pid), 0);
    EXPECT_EQ(Value(), 0);
    EXPECT_EQ(VORNBootUnlock(), 1);
    EXPECT_EQ(Value(), 1);
    EXPECT_TRUE(hrxtest::LoggedFn("boot_lock.cpp", "boot lock not held by this process"));
}

TEST(BootLock, AnotherProcessWaitsUntilTheHolderUnlocks)
{
    ASSERT_EQ(VORNBootLock(), 1);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        int got = VORNBootLock();
        char c = got == 1 ? 'L' : 'F';
        _exit(write(fds[1], &c, 1) == 1 && got == 1 ? 0 : 1);
    }
    close(fds[1]);
    EXPECT_TRUE(WaitFor([] { return Waiters() == 1; })) << "the child is not waiting for the lock";
    EXPECT_FALSE(Readable(fds[0], 100)) << "the child took a held lock";
    EXPECT_EQ(VORNBootUnlock(), 1);
    ASSERT_TRUE(Readable(fds[0], kHangGuardMs));
    char c = 0;
    EXPECT_EQ(read(fds[0], &c, 1), 1);
    EXPECT_EQ(c, 'L');
    EXPECT_EQ(Reap(pid), 0);
    close(fds[0]);
    // The child ended holding it: the kernel gave it back.
    EXPECT_EQ(Value(), 1);
}

TEST(BootLock, AHolderThatDiesLetsTheWaiterIn)
{
    int holderPipe[2];
    int waiterPipe[2];
    ASSERT_EQ(pipe(holderPipe), 0);
    ASSERT_EQ(pipe(waiterPipe), 0);
    pid_t holder = fork();
    if (holder == 0) {
        char c = VORNBootLock() == 1 ? 'L' : 'F';
        if (write(holderPipe[1], &c, 1) == 1) {
            pause(); // dies holding the lock
        }
        _exit(1);
    }
    char c = 0;
    ASSERT_TRUE(Readable(holderPipe[0], kHangGuardMs));
    ASSERT_EQ(read(holderPipe[0], &c, 1), 1);
    ASSERT_EQ(c, 'L');
    EXPECT_EQ(Value(), 0);

    pid_t waiter = fork();
    if (waiter == 0) {
        int got = VORNBootLock();
        char w = got == 1 ? 'L' : 'F';
        _exit(write(waiterPipe[1], &w, 1) == 1 && got == 1 ? 0 : 1);
    }
    EXPECT_TRUE(WaitFor([] { return Waiters() == 1; })) << "the waiter is not waiting for the lock";
    EXPECT_FALSE(Readable(waiterPipe[0], 100)) << "the waiter took a held lock";
    kill(holder, SIGKILL);
    EXPECT_EQ(Reap(holder), 128 + SIGKILL);
    ASSERT_TRUE(Readable(waiterPipe[0], kHangGuardMs));
    EXPECT_EQ(read(waiterPipe[0], &c, 1), 1);
    EXPECT_EQ(c, 'L');
    EXPECT_EQ(Reap(waiter), 0);
    for (int fd : {holderPipe[0], holderPipe[1], waiterPipe[0], waiterPipe[1]}) {
        close(fd);
    }
    EXPECT_EQ(Value(), 1);
    EXPECT_EQ(VORNBootLock(), 1);
    EXPECT_EQ(VORNBootUnlock(), 1);
}

// A new set whose value cannot be set would stay at 0, held by nobody, and
// every later caller would wait for ever: it is removed instead.
TEST(BootLock, ANewSetThatCannotBeMadeFreeIsRemoved)
{
    gFailSetval = true;
    int id = -1;
    EXPECT_EQ(VORNBootSemGet(&id), 0);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(SemId(), -1);
    EXPECT_EQ(errno, ENOENT);

    gFailSetval = true;
    EXPECT_EQ(VORNBootLock(), 0);
    EXPECT_TRUE(LoggedText("VORNBootSemGet fail\n"));
    EXPECT_TRUE(LoggedText("Wait fail"));
    EXPECT_EQ(SemId(), -1);

    // The next caller makes it properly.
    ASSERT_EQ(VORNBootLock(), 1);
    EXPECT_EQ(Value(), 0);
    EXPECT_EQ(VORNBootUnlock(), 1);
    EXPECT_EQ(Value(), 1);
}

TEST(BootDeviceMount, MountsTheBootDeviceUnderTheLock)
{
    ASSERT_EQ(VORNBootDeviceMount(), 0);
    EXPECT_TRUE(MountedDevice("/tmp/bootmnt", "/dev/vornboot2"));
    EXPECT_EQ(Value(), 0);
    hrxtest::WriteFile("/tmp/bootmnt/zImage", "kernel");
    EXPECT_EQ(VORNBootDeviceUmount(), 0);
    EXPECT_FALSE(MountedDevice("/tmp/bootmnt", "/dev/vornboot2"));
    EXPECT_EQ(Value(), 1);

    // The default device, and the files stayed on it.
    ASSERT_EQ(VORNBootDeviceMountOp(nullptr, 1), 0);
    EXPECT_TRUE(MountedDevice("/tmp/bootmnt", "/dev/vornboot2"));
    EXPECT_EQ(hrxtest::ReadFile("/tmp/bootmnt/zImage"), "kernel");
    EXPECT_EQ(VORNBootDeviceMountOp(nullptr, 0), 0);
    EXPECT_EQ(Value(), 1);
}

TEST(BootDeviceMount, AMountPointOfRootsIsUsedUnderAnyUmask)
{
    // Under umask 002 the mount point is made group-writable; it is still a
    // real directory of root's, and the mount covers what it holds.
    {
        hrxtest::ScopedUmask mask(002);
        ASSERT_EQ(VORNBootDeviceMount(), 0);
    }
    EXPECT_TRUE(MountedDevice("/tmp/bootmnt", "/dev/vornboot2"));
    EXPECT_EQ(VORNBootDeviceUmount(), 0);
    EXPECT_EQ(Value(), 1);

    ASSERT_EQ(mkdir("/tmp/shared-mnt", 0755), 0);
    ASSERT_EQ(chmod("/tmp/shared-mnt", 0775), 0);
    EXPECT_EQ(VORNBootDeviceMountAt("/dev/vornboot2", "/tmp/shared-mnt"), 0);
    EXPECT_TRUE(MountedDevice("/tmp/shared-mnt", "/dev/vornboot2"));
}

TEST(BootDeviceMount, AnAlreadyMountedDeviceFailsQuietlyAndFreesTheLock)
{
    ASSERT_TRUE(storagetest::Mount("/dev/vornboot2", "/tmp/bootmnt", "ext2"));
    // The device's own top directory, group-writable as a vfat one mounted
    // under umask 002: the mount point is left as it is.
    ASSERT_EQ(chmod("/tmp/bootmnt", 0775), 0);
    EXPECT_EQ(VORNBootDeviceMount(), -1);
    EXPECT_EQ(Value(), 1);
    EXPECT_TRUE(storagetest::LoggedContaining("failed to mount").empty());
    EXPECT_TRUE(storagetest::LoggedContaining("not a directory of root's").empty());
    struct stat st;
    ASSERT_EQ(lstat("/tmp/bootmnt", &st), 0);
    EXPECT_EQ(st.st_mode, S_IFDIR | 0775u);
}

TEST(BootDeviceMount, ADeviceOfNeitherTypeReportsTheVfatError)
{
    // What the kernel answers for a vfat mount of this device here (EINVAL,
    // or ENODEV where there is no vfat driver).
    mkdir("/tmp/probe", 0755);
    ASSERT_NE(mount("/dev/vornboot1", "/tmp/probe", "vfat", MS_SILENT, nullptr), 0);
    const int vfatErrno = errno;

    EXPECT_EQ(VORNBootEfiMountOp(1), -1);
    EXPECT_TRUE(hrxtest::LoggedFn("boot_lock.cpp",
                                  "failed to mount boot device /dev/vornboot1 /boot/efi (errno:" +
                                      std::to_string(vfatErrno) + ")"));
    struct stat st;
    EXPECT_EQ(stat("/boot/efi", &st), 0); // the mount point was made
    EXPECT_EQ(Value(), 1);
    // Unmounting what is not mounted still answers 0, and gives nothing back.
    EXPECT_EQ(VORNBootEfiMountOp(0), 0);
    EXPECT_EQ(Value(), 1);
}

TEST(BootDeviceMount, MountAtMakesTheMountPoint)
{
    EXPECT_EQ(VORNBootDeviceMountAt("/dev/vornboot2", "/tmp/deep/a/b"), 0);
    EXPECT_TRUE(MountedDevice("/tmp/deep/a/b", "/dev/vornboot2"));

    hrxtest::WriteFile("/tmp/file", "");
    EXPECT_EQ(VORNBootDeviceMountAt("/dev/vornboot2", "/tmp/file/x"), -1);
    EXPECT_TRUE(hrxtest::LoggedFn("boot_lock.cpp", "failed to mkdir."));
}

TEST(BootDeviceMount, APlantedMountPointIsNeverMountedOn)
{
    // A link to a directory, or a directory a local user made: mkdir -p is
    // content with both, mount would follow the link.
    ASSERT_EQ(mkdir("/tmp/victim", 0755), 0);
    ASSERT_EQ(symlink("/tmp/victim", "/tmp/mnt-link"), 0);
    ASSERT_EQ(mkdir("/tmp/mnt-user", 0755), 0);
    ASSERT_EQ(chown("/tmp/mnt-user", 1000, 1000), 0);
    for (const char *dir : {"/tmp/mnt-link", "/tmp/mnt-user"}) {
        SCOPED_TRACE(dir);
        EXPECT_EQ(VORNBootDeviceMountAt("/dev/vornboot2", dir), -1);
        EXPECT_FALSE(MountedDevice("/tmp/victim", "/dev/vornboot2"));
        EXPECT_FALSE(MountedDevice(dir, "/dev/vornboot2"));
    }
    EXPECT_TRUE(hrxtest::LoggedFn("boot_lock.cpp",
                                  "mount point /tmp/mnt-user is not a directory of root's"));
}

// The path forms of a mount point ("mkdir -p" takes a trailing slash) and a
// mount point of the right mode on a read-only file system, whose mode is
// then left as it is.
TEST(BootDeviceMount, MountAtTakesAnyPathFormAndAReadOnlyParent)
{
    EXPECT_EQ(VORNBootDeviceMountAt("/dev/vornboot2", "/tmp/mp/"), 0);
    EXPECT_TRUE(MountedDevice("/tmp/mp", "/dev/vornboot2"));
    ASSERT_EQ(umount("/tmp/mp"), 0);

    ASSERT_EQ(mkdir("/tmp/ro", 0755), 0);
    ASSERT_EQ(mount("tmpfs", "/tmp/ro", "tmpfs", 0, "mode=0755"), 0);
    ASSERT_EQ(mkdir("/tmp/ro/mp", 0755), 0);
    ASSERT_EQ(chmod("/tmp/ro/mp", 0755), 0);
    ASSERT_EQ(mount(nullptr, "/tmp/ro", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    EXPECT_EQ(VORNBootDeviceMountAt("/dev/vornboot2", "/tmp/ro/mp"), 0);
    EXPECT_TRUE(MountedDevice("/tmp/ro/mp", "/dev/vornboot2"));
    EXPECT_FALSE(hrxtest::Logged("trust_policy.cpp", "fail to set the mode of [/tmp/ro/mp]"));
}
