// The device layer seen from a process of the simulated appliance: these
// tests run inside the sandbox with the default flash (runner option
// --flash default) and libsimdev preloaded, and hold the layer to the rules
// of the kernel's MTD driver and of the appliance's flash driver.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
// <mtd/mtd-user.h> uses the ioctl macros without including them.
#include <mtd/mtd-user.h>

#include <gtest/gtest.h>

#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "simflash/flash.h"

namespace {

using simflash::FisEntryUpdate;
using simflash::FisRecord;
using simflash::PartResize;

const char kSim[] = "/run/sim";

// Owns a descriptor.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
    operator int() const { return fd; }
};

class SimdevTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string err;
        ASSERT_TRUE(simflash::ReadState(kSim, &state_, &err))
            << err << " (run with --flash default)";
        config_ = simflash::DefaultFlash(state_.erase_size, state_.base);
        eb_ = state_.erase_size;
    }

    static std::string Dev(int n) { return "/dev/mtd" + std::to_string(n); }
    // Numbers as the journal writes them.
    static std::string Hex(uint32_t v)
    {
        char b[16];
        std::snprintf(b, sizeof b, "%#x", v);
        return b;
    }

    // Journal lines without the program's name.
    static std::vector<std::string> Journal()
    {
        std::vector<std::string> out;
        for (const std::string &line : simflash::ReadJournal(kSim)) {
            simflash::JournalEntry e;
            out.push_back(simflash::ParseJournalLine(line, &e) ? e.call : line);
        }
        return out;
    }
    static bool Journaled(const std::string &line)
    {
        for (const std::string &l : Journal()) {
            if (l == line)
                return true;
        }
        return false;
    }

    static int Unlock(int fd, uint32_t start, uint32_t len)
    {
        erase_info_user e{start, len};
        return ioctl(fd, MEMUNLOCK, &e);
    }
    static int Erase(int fd, uint32_t start, uint32_t len)
    {
        erase_info_user e{start, len};
        return ioctl(fd, MEMERASE, &e);
    }

    // Runs a program of the host (with the layer preloaded, as every process
    // of the appliance) and returns its exit status.
    static int Run(const std::vector<std::string> &argv)
    {
        pid_t pid = fork();
        if (pid == 0) {
            std::vector<char *> v;
            for (const std::string &a : argv)
                v.push_back(const_cast<char *>(a.c_str()));
            v.push_back(nullptr);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            execv(v[0], v.data());
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    simflash::State state_{};
    simflash::FlashConfig config_;
    uint32_t eb_ = 0;
};

TEST_F(SimdevTest, GeometryOfEveryPartition)
{
    for (size_t i = 0; i < config_.parts.size(); ++i) {
        Fd fd(open(Dev(static_cast<int>(i)).c_str(), O_RDONLY));
        ASSERT_GE(fd, 0) << Dev(static_cast<int>(i));
        mtd_info_user info;
        std::memset(&info, 0xA5, sizeof info);
        ASSERT_EQ(ioctl(fd, MEMGETINFO, &info), 0);
        EXPECT_EQ(info.type, MTD_NORFLASH);
        EXPECT_EQ(info.flags, unsigned{MTD_CAP_NORFLASH});
        EXPECT_EQ(info.size, config_.parts[i].size);
        EXPECT_EQ(info.erasesize, eb_);
        EXPECT_EQ(info.writesize, 1u);
        EXPECT_EQ(info.oobsize, 0u);
        // A read-only descriptor may ask for the geometry but may not change flash.
        erase_info_user e{0, eb_};
        errno = 0;
        EXPECT_EQ(ioctl(fd, MEMERASE, &e), -1);
        EXPECT_EQ(errno, EPERM);
        EXPECT_EQ(ioctl(fd, MEMUNLOCK, &e), -1);
        EXPECT_EQ(errno, EPERM);
    }
    // As on the appliance: character devices of major 90, listed in /proc/mtd.
    struct stat st;
    ASSERT_EQ(stat("/dev/mtd2", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(major(st.st_rdev), 90u);
    EXPECT_EQ(minor(st.st_rdev), 4u);
    char line[128];
    std::snprintf(line, sizeof line, "mtd1: %08x %08x \"zImage\"\n", config_.parts[1].size, eb_);
    std::string proc;
    {
        Fd fd(open("/proc/mtd", O_RDONLY));
        ASSERT_GE(fd, 0);
        char buf[1024];
        ssize_t n = read(fd, buf, sizeof buf);
        ASSERT_GT(n, 0);
        proc.assign(buf, static_cast<size_t>(n));
    }
    EXPECT_NE(proc.find(line), std::string::npos) << proc;
}

TEST_F(SimdevTest, ReadsTheOldImageAndStopsAtTheEnd)
{
    const simflash::Partition &p = config_.parts[1];
    std::vector<uint8_t> want = simflash::OldImage(p.name, p.datalen);
    Fd fd(open("/dev/mtd1", O_RDONLY));
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> got(p.size);
    size_t have = 0;
    for (ssize_t n; (n = read(fd, got.data() + have, got.size() - have)) > 0;)
        have += static_cast<size_t>(n);
    ASSERT_EQ(have, p.size);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin()));
    EXPECT_EQ(got[p.datalen], 0xFF);
    EXPECT_EQ(got[p.size - 1], 0xFF);
    char c;
    EXPECT_EQ(read(fd, &c, 1), 0);
    EXPECT_EQ(pread(fd, &c, 1, p.size + 100), 0);
    EXPECT_EQ(lseek(fd, p.size, SEEK_SET), static_cast<off_t>(p.size));
    errno = 0;
    EXPECT_EQ(lseek(fd, p.size + 1, SEEK_SET), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(lseek(fd, 0, SEEK_END), static_cast<off_t>(p.size));
}

TEST_F(SimdevTest, EraseFollowsTheKernelsRules)
{
    const uint32_t size = config_.parts[2].size;
    const std::vector<uint8_t> original = simflash::ReadDevice(kSim, 2);
    Fd fd(open("/dev/mtd2", O_RDWR));
    ASSERT_GE(fd, 0);
    struct Case {
        uint32_t start, len;
        int want_errno; // with every block unlocked
    };
    const Case cases[] = {
        {0, eb_ / 2, EINVAL},          {eb_ / 2, eb_, EINVAL},  {size, eb_, EINVAL},
        {size - eb_, 2 * eb_, EINVAL}, {0, size + eb_, EINVAL}, {0, 0, 0},
        {size - eb_, eb_, 0},
    };
    // Locked partition: every aligned, in-range erase is refused with EROFS
    // and the range checks come first.
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - &*std::begin(cases)));
        errno = 0;
        int rc = Erase(fd, c.start, c.len);
        int got = rc == 0 ? 0 : errno;
        int want = c.want_errno != 0 ? c.want_errno : (c.len == 0 ? 0 : EROFS);
        EXPECT_EQ(rc, want == 0 ? 0 : -1) << std::hex << c.start << " " << c.len;
        EXPECT_EQ(got, want) << std::hex << c.start << " " << c.len;
    }
    EXPECT_TRUE(simflash::ReadDevice(kSim, 2) == original);
    ASSERT_EQ(Unlock(fd, 0, size), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - &*std::begin(cases)));
        errno = 0;
        int rc = Erase(fd, c.start, c.len);
        EXPECT_EQ(rc == 0 ? 0 : errno, c.want_errno) << std::hex << c.start << " " << c.len;
    }
    // Exactly the last block was erased.
    std::vector<uint8_t> dev = simflash::ReadDevice(kSim, 2);
    std::vector<uint8_t> old = simflash::OldImage("rd.gz", config_.parts[2].datalen);
    EXPECT_TRUE(std::equal(old.begin(), old.end(), dev.begin()));
    EXPECT_TRUE(
        std::all_of(dev.begin() + (size - eb_), dev.end(), [](uint8_t b) { return b == 0xFF; }));
    EXPECT_TRUE(Journaled("erase mtd2 0 " + Hex(eb_ / 2) + " -> EINVAL"));
    EXPECT_TRUE(Journaled("erase mtd2 " + Hex(size - eb_) + " " + Hex(eb_) + " -> EROFS"));
}

TEST_F(SimdevTest, LockBitsPerEraseBlock)
{
    Fd fd(open("/dev/mtd1", O_RDWR));
    ASSERT_GE(fd, 0);
    erase_info_user all{0, config_.parts[1].size};
    erase_info_user second{eb_, eb_};
    EXPECT_EQ(ioctl(fd, MEMISLOCKED, &all), 1);
    ASSERT_EQ(ioctl(fd, MEMUNLOCK, &second), 0);
    erase_info_user first{0, eb_};
    EXPECT_EQ(ioctl(fd, MEMISLOCKED, &first), 1);
    EXPECT_EQ(ioctl(fd, MEMISLOCKED, &second), 0);
    // Unaligned lock ranges are refused like erase ranges.
    erase_info_user odd{1, eb_};
    errno = 0;
    EXPECT_EQ(ioctl(fd, MEMLOCK, &odd), -1);
    EXPECT_EQ(errno, EINVAL);
    // Only the unlocked block takes an erase and a write.
    EXPECT_EQ(Erase(fd, eb_, eb_), 0);
    errno = 0;
    EXPECT_EQ(Erase(fd, 0, 2 * eb_), -1);
    EXPECT_EQ(errno, EROFS);
    const char data[] = "new";
    EXPECT_EQ(pwrite(fd, data, 3, eb_), 3);
    errno = 0;
    EXPECT_EQ(pwrite(fd, data, 3, eb_ - 1), -1); // touches the locked first block
    EXPECT_EQ(errno, EROFS);
    ASSERT_EQ(ioctl(fd, MEMLOCK, &second), 0);
    errno = 0;
    EXPECT_EQ(pwrite(fd, data, 3, eb_ + 8), -1);
    EXPECT_EQ(errno, EROFS);
    std::vector<uint8_t> dev = simflash::ReadDevice(kSim, 1, 2 * eb_);
    EXPECT_EQ(std::string(dev.begin() + eb_, dev.begin() + eb_ + 4), std::string("new\xFF"));
    EXPECT_EQ(dev[eb_ - 1], simflash::OldImage("zImage", eb_)[eb_ - 1]);
}

TEST_F(SimdevTest, WritesProgramLikeNorFlash)
{
    const uint32_t size = config_.parts[3].size;
    Fd fd(open("/dev/mtd3", O_RDWR));
    ASSERT_GE(fd, 0);
    ASSERT_EQ(Unlock(fd, 0, size), 0);
    // Without an erase, only bits that are 1 in both survive.
    const uint8_t pattern[2] = {0x0F, 0xF0};
    ASSERT_EQ(write(fd, pattern, 2), 2);
    std::vector<uint8_t> old = simflash::OldImage("vendor", 2);
    std::vector<uint8_t> dev = simflash::ReadDevice(kSim, 3, 2);
    EXPECT_EQ(dev[0], old[0] & 0x0F);
    EXPECT_EQ(dev[1], old[1] & 0xF0);
    ASSERT_EQ(Erase(fd, 0, size), 0);
    ASSERT_EQ(pwrite(fd, pattern, 2, 0), 2);
    dev = simflash::ReadDevice(kSim, 3, 4);
    EXPECT_EQ(dev, (std::vector<uint8_t>{0x0F, 0xF0, 0xFF, 0xFF}));
    // The end of the device: a write across it is cut short, one at or past
    // it fails with ENOSPC.
    uint8_t buf[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(pwrite(fd, buf, 8, size - 3), 3);
    errno = 0;
    EXPECT_EQ(pwrite(fd, buf, 1, size), -1);
    EXPECT_EQ(errno, ENOSPC);
    errno = 0;
    EXPECT_EQ(pwrite(fd, buf, 1, size + 5), -1);
    EXPECT_EQ(errno, ENOSPC);
    ASSERT_EQ(lseek(fd, size, SEEK_SET), static_cast<off_t>(size));
    errno = 0;
    EXPECT_EQ(write(fd, buf, 1), -1);
    EXPECT_EQ(errno, ENOSPC);
    dev = simflash::ReadDevice(kSim, 3);
    EXPECT_EQ(std::vector<uint8_t>(dev.end() - 4, dev.end()),
              (std::vector<uint8_t>{0xFF, 0, 1, 2}));
    // A read-only descriptor cannot write.
    Fd ro(open("/dev/mtd3", O_RDONLY));
    errno = 0;
    EXPECT_EQ(write(ro, buf, 1), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(SimdevTest, DirectoryEntryRequestRewritesOneRecord)
{
    FisEntryUpdate u;
    std::memset(&u, 0, sizeof u);
    std::strcpy(u.name, "ZIMAGE"); // names match without regard to case
    u.flash_start = state_.base + config_.parts[1].offset + eb_;
    u.size = config_.parts[1].size - eb_;
    u.data_length = 0x1234;
    {
        Fd ro(open("/dev/mtd5", O_RDONLY));
        errno = 0;
        EXPECT_EQ(ioctl(ro, simflash::kReqFisEntry, &u), -1);
        EXPECT_EQ(errno, EPERM);
        Fd other(open("/dev/mtd1", O_RDWR));
        errno = 0;
        EXPECT_EQ(ioctl(other, simflash::kReqFisEntry, &u), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    Fd fd(open("/dev/mtd5", O_RDWR));
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ioctl(fd, simflash::kReqFisEntry, &u), 0);
    FisEntryUpdate unknown = u;
    std::strcpy(unknown.name, "kernel");
    errno = 0;
    EXPECT_EQ(ioctl(fd, simflash::kReqFisEntry, &unknown), -1);
    EXPECT_EQ(errno, ENOENT);
    FisEntryUpdate too_long = u;
    too_long.data_length = u.size + 1;
    errno = 0;
    EXPECT_EQ(ioctl(fd, simflash::kReqFisEntry, &too_long), -1);
    EXPECT_EQ(errno, EINVAL);

    // Another process reading the directory device sees the new record, with
    // its load address kept, and the others unchanged.
    std::vector<FisRecord> before = simflash::DirectoryFor(config_);
    std::vector<FisRecord> after = simflash::ReadDirectory(kSim);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
        if (i == 1)
            continue;
        EXPECT_EQ(std::memcmp(&after[i], &before[i], sizeof(FisRecord)), 0) << i;
    }
    EXPECT_STREQ(after[1].name, "zImage");
    EXPECT_EQ(after[1].flash_base, u.flash_start);
    EXPECT_EQ(after[1].size, u.size);
    EXPECT_EQ(after[1].data_length, 0x1234u);
    EXPECT_EQ(after[1].mem_base, before[1].mem_base);
    char line[128];
    std::snprintf(line, sizeof line, "fis mtd5 \"ZIMAGE\" %#x %#x 0x1234 -> 0", u.flash_start,
                  u.size);
    EXPECT_TRUE(Journaled(line)) << line;
}

TEST_F(SimdevTest, PartitionRequestMovesTheWindowForEveryProcess)
{
    // Move mtd1 to start one block later and grow it by one block into rd.gz.
    const simflash::Partition &z = config_.parts[1];
    PartResize r{state_.base + z.offset + eb_, z.size + eb_};
    const PartResize bad[] = {
        {state_.base + z.offset + 1, z.size},             // not on an erase block
        {state_.base + z.offset, z.size + 1},             // not whole blocks
        {state_.base - eb_, z.size},                      // below the flash
        {state_.base + state_.flash_size - eb_, 2 * eb_}, // beyond it
        {state_.base + z.offset, 0},
    };
    Fd fd(open("/dev/mtd1", O_RDWR));
    ASSERT_GE(fd, 0);
    for (const PartResize &b : bad) {
        SCOPED_TRACE(testing::Message() << "case " << (&b - &*std::begin(bad)));
        errno = 0;
        EXPECT_EQ(ioctl(fd, simflash::kReqPartResize, &b), -1)
            << std::hex << b.start << " " << b.size;
        EXPECT_EQ(errno, EINVAL);
    }
    ASSERT_EQ(ioctl(fd, simflash::kReqPartResize, &r), 0);
    mtd_info_user info;
    ASSERT_EQ(ioctl(fd, MEMGETINFO, &info), 0);
    EXPECT_EQ(info.size, z.size + eb_);
    EXPECT_EQ(lseek(fd, 0, SEEK_END), static_cast<off_t>(z.size + eb_));

    // Offset 0 now reaches the old image's second block; the last two blocks
    // are rd.gz's first two.
    std::vector<uint8_t> old = simflash::OldImage("zImage", z.datalen);
    uint8_t head[32];
    ASSERT_EQ(pread(fd, head, sizeof head, 0), 32);
    EXPECT_EQ(std::memcmp(head, old.data() + eb_, sizeof head), 0);
    ASSERT_EQ(pread(fd, head, sizeof head, z.size - eb_), 32);
    EXPECT_EQ(std::memcmp(head, simflash::OldImage("rd.gz", 32).data(), sizeof head), 0);

    // A write through the new window lands at the new flash address, and a
    // later process (dd, a program of the host) reads the new window.
    ASSERT_EQ(Unlock(fd, 0, z.size + eb_), 0);
    ASSERT_EQ(Erase(fd, 0, eb_), 0);
    ASSERT_EQ(pwrite(fd, "moved", 5, 0), 5);
    EXPECT_EQ(simflash::ReadImage(kSim, z.offset + eb_, 5),
              (std::vector<uint8_t>{'m', 'o', 'v', 'e', 'd'}));
    ASSERT_EQ(Run({"/bin/dd", "if=/dev/mtd1", "of=/tmp/copy", "bs=4096"}), 0);
    std::vector<uint8_t> copy = simflash::ReadImage(kSim, z.offset + eb_, z.size + eb_);
    Fd c(open("/tmp/copy", O_RDONLY));
    std::vector<uint8_t> got(z.size + eb_ + 1);
    EXPECT_EQ(read(c, got.data(), got.size()), static_cast<ssize_t>(z.size + eb_));
    got.resize(z.size + eb_);
    EXPECT_TRUE(got == copy);
    simflash::State now;
    std::string err;
    ASSERT_TRUE(simflash::ReadState(kSim, &now, &err));
    EXPECT_EQ(now.window[1].offset, z.offset + eb_);
    EXPECT_EQ(now.window[1].size, z.size + eb_);

    // Placed again where it lies, it keeps its window; placed back, it has
    // the old one again, for this process and a later one.
    ASSERT_EQ(ioctl(fd, simflash::kReqPartResize, &r), 0);
    EXPECT_EQ(lseek(fd, 0, SEEK_END), static_cast<off_t>(z.size + eb_));
    const PartResize back{state_.base + z.offset, z.size};
    ASSERT_EQ(ioctl(fd, simflash::kReqPartResize, &back), 0);
    ASSERT_EQ(ioctl(fd, simflash::kReqPartResize, &back), 0);
    EXPECT_EQ(lseek(fd, 0, SEEK_END), static_cast<off_t>(z.size));
    ASSERT_EQ(pread(fd, head, sizeof head, 0), 32);
    EXPECT_EQ(std::memcmp(head, old.data(), sizeof head), 0);
    ASSERT_EQ(Run({"/bin/dd", "if=/dev/mtd1", "of=/tmp/back", "bs=4096"}), 0);
    struct stat st;
    ASSERT_EQ(stat("/tmp/back", &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(z.size));
}

// The journal stays open between calls of a process, but a journal that was
// removed is started afresh, and a descriptor that the program closed and
// reused for a file of its own is left to the program.
TEST_F(SimdevTest, JournalFollowsItsFile)
{
    Fd fd(open("/dev/mtd1", O_RDONLY));
    ASSERT_GE(fd, 0);
    mtd_info_user info;
    ASSERT_EQ(ioctl(fd, MEMGETINFO, &info), 0);
    ASSERT_TRUE(Journaled("getinfo mtd1 -> 0"));
    ASSERT_EQ(unlink("/run/sim/journal"), 0);
    ASSERT_EQ(ioctl(fd, MEMGETINFO, &info), 0);
    EXPECT_EQ(Journal(), (std::vector<std::string>{"getinfo mtd1 -> 0"}));

    int held = -1;
    for (int i = 0; i < 1024 && held < 0; ++i) {
        char link[64], target[256];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", i);
        ssize_t n = readlink(link, target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == "/run/sim/journal")
            held = i;
    }
    ASSERT_GE(held, 0);
    ASSERT_EQ(close(held), 0);
    Fd mine(open("/tmp/mine", O_RDWR | O_CREAT | O_TRUNC, 0644));
    ASSERT_EQ(static_cast<int>(mine), held);
    ASSERT_EQ(ioctl(fd, MEMGETINFO, &info), 0);
    struct stat st;
    ASSERT_EQ(fstat(mine, &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(Journal(), (std::vector<std::string>{"getinfo mtd1 -> 0", "getinfo mtd1 -> 0"}));
}

TEST_F(SimdevTest, SystemCall405)
{
    errno = 0;
    EXPECT_EQ(syscall(405, 1), -1);
    EXPECT_EQ(errno, ENOSYS);
    std::string err;
    ASSERT_TRUE(simflash::WriteConf(kSim, "sys405 0\nfail sys405 any 3 EBUSY\n", &err)) << err;
    EXPECT_EQ(syscall(405, 0), 0);
    errno = 0;
    EXPECT_EQ(syscall(405, 1), -1);
    EXPECT_EQ(errno, EBUSY);
    ASSERT_TRUE(simflash::WriteConf(kSim, "sys405 -1 EPERM\n", &err)) << err;
    errno = 0;
    EXPECT_EQ(syscall(405, 0), -1);
    EXPECT_EQ(errno, EPERM);
    // Other numbers still reach the kernel.
    EXPECT_EQ(syscall(SYS_getpid), getpid());
    std::vector<std::string> j = Journal();
    std::vector<std::string> want = {"sys405 - 0x1 -> ENOSYS", "sys405 - 0 -> 0",
                                     "sys405 - 0x1 -> EBUSY injected", "sys405 - 0 -> EPERM"};
    EXPECT_EQ(j, want);
}

TEST_F(SimdevTest, FailsTheNthCallOfAKind)
{
    std::string err;
    ASSERT_TRUE(
        simflash::WriteConf(kSim,
                            "# write 2 and 3 on mtd4, every erase from the 2nd on any device\n"
                            "fail write mtd4 2 EIO 2\n"
                            "fail erase any 2 ETIMEDOUT all\n"
                            "fail open mtd0 1 ENODEV\n"
                            "fail getinfo mtd3 1 EIO\n",
                            &err))
        << err;
    errno = 0;
    EXPECT_EQ(open("/dev/mtd0", O_RDONLY), -1);
    EXPECT_EQ(errno, ENODEV);
    Fd m0(open("/dev/mtd0", O_RDONLY)); // the second open works
    EXPECT_GE(m0, 0);
    Fd fd(open("/dev/mtd4", O_RDWR));
    ASSERT_GE(fd, 0);
    ASSERT_EQ(Unlock(fd, 0, eb_), 0);
    EXPECT_EQ(Erase(fd, 0, eb_), 0);
    errno = 0;
    EXPECT_EQ(Erase(fd, 0, eb_), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    char b = 'x';
    EXPECT_EQ(pwrite(fd, &b, 1, 0), 1);
    for (int i = 0; i < 2; ++i) {
        errno = 0;
        EXPECT_EQ(pwrite(fd, &b, 1, 1), -1);
        EXPECT_EQ(errno, EIO);
    }
    EXPECT_EQ(pwrite(fd, &b, 1, 2), 1);
    // Counters are per device: mtd3's first MEMGETINFO fails, mtd4's do not.
    mtd_info_user info;
    EXPECT_EQ(ioctl(fd, MEMGETINFO, &info), 0);
    Fd m3(open("/dev/mtd3", O_RDONLY));
    EXPECT_EQ(ioctl(m3, MEMGETINFO, &info), -1);
    EXPECT_EQ(ioctl(m3, MEMGETINFO, &info), 0);
    EXPECT_EQ(simflash::ReadDevice(kSim, 4, 4), (std::vector<uint8_t>{'x', 0xFF, 'x', 0xFF}));
    EXPECT_TRUE(Journaled("write mtd4 0x1 0x1 -> EIO injected"));
    EXPECT_TRUE(Journaled("erase mtd4 0 " + Hex(eb_) + " -> ETIMEDOUT injected"));
    EXPECT_TRUE(Journaled("open mtd0 O_RDONLY -> ENODEV injected"));
}

TEST_F(SimdevTest, CountersAndFlipsAreSharedByAllProcesses)
{
    std::string err;
    // The 2nd read of mtd3 fails, and the 2nd read that covers byte 0x10 of
    // mtd2 returns it with its low bit flipped.
    ASSERT_TRUE(simflash::WriteConf(kSim, "fail read mtd3 2 EIO\nflip mtd2 2 0x10 0x01\n", &err))
        << err;
    Fd fd(open("/dev/mtd3", O_RDONLY));
    char b;
    EXPECT_EQ(read(fd, &b, 1), 1);
    // dd is the second reader of mtd3.
    EXPECT_NE(Run({"/bin/dd", "if=/dev/mtd3", "of=/dev/null", "bs=512", "count=1"}), 0);
    EXPECT_EQ(read(fd, &b, 1), 1);

    std::vector<uint8_t> old = simflash::OldImage("rd.gz", 0x20);
    Fd m2(open("/dev/mtd2", O_RDONLY));
    uint8_t buf[0x20];
    ASSERT_EQ(pread(m2, buf, 0x10, 0), 0x10); // does not cover 0x10: not counted
    ASSERT_EQ(pread(m2, buf, 0x20, 0), 0x20);
    EXPECT_EQ(buf[0x10], old[0x10]);
    ASSERT_EQ(pread(m2, buf, 0x20, 0), 0x20);
    EXPECT_EQ(buf[0x10], old[0x10] ^ 0x01);
    EXPECT_EQ(std::memcmp(buf, old.data(), 0x10), 0);
    ASSERT_EQ(pread(m2, buf, 0x20, 0), 0x20);
    EXPECT_EQ(buf[0x10], old[0x10]);
    EXPECT_EQ(simflash::ReadDevice(kSim, 2, 0x20), old); // the flash keeps its bytes

    std::vector<std::string> j = Journal();
    std::vector<std::string> reads;
    for (const std::string &l : j) {
        if (l.rfind("read ", 0) == 0)
            reads.push_back(l);
    }
    std::vector<std::string> want = {
        "read mtd3 0 0x1 -> 0x1",   "read mtd3 0 0x200 -> EIO injected",
        "read mtd3 0x1 0x1 -> 0x1", "read mtd2 0 0x10 -> 0x10",
        "read mtd2 0 0x20 -> 0x20", "read mtd2 0 0x20 -> 0x20 flipped",
        "read mtd2 0 0x20 -> 0x20",
    };
    EXPECT_EQ(reads, want);
}

TEST_F(SimdevTest, DescriptorsSurviveDupAndExec)
{
    Fd fd(open("/dev/mtd4", O_RDWR));
    ASSERT_EQ(Unlock(fd, 0, eb_), 0);
    ASSERT_EQ(Erase(fd, 0, eb_), 0);
    int copy = dup(fd);
    ASSERT_GE(copy, 0);
    EXPECT_EQ(write(copy, "ab", 2), 2);
    close(copy);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 2); // one open file, one position
    // A descriptor inherited across exec, and a shell redirection that opens
    // the device and hands it to a program as its standard output: the layer
    // sees both writes.
    ASSERT_EQ(dup2(fd, 9), 9);
    EXPECT_EQ(Run({"/bin/sh", "-c", "printf cd >&9"}), 0);
    close(9);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 4);
    ASSERT_EQ(Run({"/bin/sh", "-c", "printf AB 1<>/dev/mtd4"}), 0);
    // "AB" was programmed over "ab" without an erase: 'a' & 'A' is 'A'.
    std::vector<uint8_t> dev = simflash::ReadDevice(kSim, 4, 5);
    EXPECT_EQ(std::string(dev.begin(), dev.end()), std::string("ABcd\xFF"));
}

// C stdio reads with the C library's internal calls, which no preloaded
// library sees: such a reader gets the loop device itself, and must still
// see what the layer wrote.
TEST_F(SimdevTest, ReadersThatBypassTheLayerSeeTheCurrentFlash)
{
    auto stdio_head = [] {
        std::string out(4, '\0');
        FILE *f = std::fopen("/dev/mtd3", "r");
        if (f == nullptr)
            return std::string("no file");
        size_t n = std::fread(out.data(), 1, out.size(), f);
        std::fclose(f);
        out.resize(n);
        return out;
    };
    EXPECT_EQ(stdio_head(), "vend");
    Fd fd(open("/dev/mtd3", O_RDWR));
    ASSERT_EQ(Unlock(fd, 0, eb_), 0);
    ASSERT_EQ(Erase(fd, 0, eb_), 0);
    ASSERT_EQ(write(fd, "WXYZ", 4), 4);
    EXPECT_EQ(stdio_head(), "WXYZ");
}

// "cut N" and "cut N half": the power goes at the Nth call that reads or
// changes the flash, before it reaches the flash or half-way through it.
// Every process of the caller's pid namespace is killed, so each call runs
// in a namespace of its own.
class PowerCutTest : public SimdevTest {
protected:
    // Flash calls since the flash was created, as "cut N" counts them.
    static uint32_t FlashCalls()
    {
        simflash::State st;
        std::string err;
        EXPECT_TRUE(simflash::ReadState(kSim, &st, &err)) << err;
        uint32_t n = 0;
        for (int k :
             {simflash::kKindRead, simflash::kKindWrite, simflash::kKindErase, simflash::kKindPart,
              simflash::kKindFis, simflash::kKindFormat, simflash::kKindRepart}) {
            n += st.calls[k][simflash::kMaxDevices];
        }
        return n;
    }

    // Cuts the power at the next flash call, which fn makes in a new pid
    // namespace (as its second process: the namespace's init is spared by a
    // kill of every process, so fn's process must not be it). Returns the
    // journal's last two lines: the cut call and "power cut" or "power cut
    // half".
    static std::vector<std::string> Cut(const std::string &how, const std::function<void()> &fn)
    {
        std::string err;
        EXPECT_TRUE(
            simflash::WriteConf(kSim, "cut " + std::to_string(FlashCalls() + 1) + how + "\n", &err))
            << err;
        pid_t outer = fork();
        if (outer == 0) {
            if (unshare(CLONE_NEWPID) != 0)
                _exit(100);
            pid_t init = fork();
            if (init == 0) {
                pid_t worker = fork();
                if (worker == 0) {
                    fn();
                    _exit(0); // the power stayed on
                }
                int status = 0;
                while (waitpid(worker, &status, 0) < 0 && errno == EINTR) {
                }
                _exit(WIFSIGNALED(status) ? WTERMSIG(status) : 101);
            }
            int status = 0;
            while (waitpid(init, &status, 0) < 0 && errno == EINTR) {
            }
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 102);
        }
        int status = 0;
        waitpid(outer, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == SIGKILL) << "status " << status;
        EXPECT_TRUE(simflash::WriteConf(kSim, "", &err)) << err;
        std::vector<std::string> j = Journal();
        if (j.size() < 2)
            return j;
        return {j[j.size() - 2], j.back()};
    }
};

TEST_F(PowerCutTest, WholeOrHalfWayThroughACall)
{
    using Lines = std::vector<std::string>;
    const uint32_t e = eb_;
    // mtd3 (vendor, one block) erased, rd.gz unlocked.
    {
        Fd v(open("/dev/mtd3", O_RDWR));
        ASSERT_EQ(Unlock(v, 0, e), 0);
        ASSERT_EQ(Erase(v, 0, e), 0);
        Fd r(open("/dev/mtd2", O_RDWR));
        ASSERT_EQ(Unlock(r, 0, config_.parts[2].size), 0);
    }
    std::vector<uint8_t> data(0x101);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7);
    auto write_vendor = [&] {
        int fd = open("/dev/mtd3", O_RDWR);
        pwrite(fd, data.data(), data.size(), 0x10);
    };
    const std::vector<uint8_t> erased(e, 0xFF);

    // A write cut before it reaches the flash leaves nothing; half-way, the
    // first half of its bytes (0x80 of 0x101).
    EXPECT_EQ(Cut("", write_vendor), (Lines{"write mtd3 0x10 0x101 -> EIO injected", "power cut"}));
    EXPECT_EQ(simflash::ReadDevice(kSim, 3), erased);
    EXPECT_EQ(Cut(" half", write_vendor),
              (Lines{"write mtd3 0x10 0x101 -> EIO injected", "power cut half"}));
    std::vector<uint8_t> want = erased;
    std::copy(data.begin(), data.begin() + 0x80, want.begin() + 0x10);
    EXPECT_EQ(simflash::ReadDevice(kSim, 3), want);

    // An erase of three blocks half-way clears the first one; of one block,
    // none.
    const std::vector<uint8_t> rd = simflash::ReadDevice(kSim, 2, 5 * e);
    auto erase_rd = [&](uint32_t start, uint32_t len) {
        return [=] {
            int fd = open("/dev/mtd2", O_RDWR);
            Erase(fd, start, len);
        };
    };
    EXPECT_EQ(Cut(" half", erase_rd(0, 3 * e)),
              (Lines{"erase mtd2 0 " + Hex(3 * e) + " -> EIO injected", "power cut half"}));
    EXPECT_EQ(
        Cut(" half", erase_rd(4 * e, e)),
        (Lines{"erase mtd2 " + Hex(4 * e) + " " + Hex(e) + " -> EIO injected", "power cut half"}));
    want = rd;
    std::fill(want.begin(), want.begin() + e, 0xFF);
    EXPECT_EQ(simflash::ReadDevice(kSim, 2, 5 * e), want);

    // A directory entry half-way: the directory's block erased and programmed
    // with the first half of the new records (three of six here); the kernel
    // and the updater then find three.
    FisEntryUpdate u;
    std::memset(&u, 0, sizeof u);
    std::strcpy(u.name, "zImage");
    u.flash_start = state_.base + config_.parts[1].offset;
    u.size = config_.parts[1].size + e;
    u.data_length = 0x4321;
    auto fis = [&] {
        int fd = open("/dev/mtd5", O_RDWR);
        ioctl(fd, simflash::kReqFisEntry, &u);
    };
    std::vector<FisRecord> records = simflash::DirectoryFor(config_);
    records[1].size = u.size;
    records[1].data_length = u.data_length;
    want = erased;
    std::memcpy(want.data(), records.data(), records.size() * sizeof(FisRecord) / 2);
    char line[128];
    std::snprintf(line, sizeof line, "fis mtd5 \"zImage\" %#x %#x 0x4321 -> EIO injected",
                  u.flash_start, u.size);
    EXPECT_EQ(Cut(" half", fis), (Lines{line, "power cut half"}));
    EXPECT_EQ(simflash::ReadDevice(kSim, 5), want);
    EXPECT_EQ(simflash::ReadDirectory(kSim).size(), records.size() / 2);

    // The partition request and a read leave nothing half-way: the window
    // stays, and the journal says the call never reached the flash.
    PartResize r{state_.base + config_.parts[1].offset, config_.parts[1].size + e};
    EXPECT_EQ(
        Cut(" half",
            [&] {
                int fd = open("/dev/mtd1", O_RDWR);
                ioctl(fd, simflash::kReqPartResize, &r);
            }),
        (Lines{"part mtd1 " + Hex(r.start) + " " + Hex(r.size) + " -> EIO injected", "power cut"}));
    simflash::State now;
    std::string err;
    ASSERT_TRUE(simflash::ReadState(kSim, &now, &err)) << err;
    EXPECT_EQ(now.window[1].size, config_.parts[1].size);
    EXPECT_EQ(Cut(" half",
                  [] {
                      char b[16];
                      int fd = open("/dev/mtd1", O_RDONLY);
                      read(fd, b, sizeof b);
                  }),
              (Lines{"read mtd1 0 0x10 -> EIO injected", "power cut"}));
}

} // namespace
