#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "holkc/err.h"
#include "storage_test_util.h"
#include "vorn/disk.h"

namespace {

// The stand-in bound over "/sbin/sfdisk" answers "-N<n>" from the lines
// "<n>:<text>" of /run/sim/sfdisk/<disk> and records each command line.
void SfdiskFixture(const std::string &disk, const std::string &content)
{
    mkdir("/run/sim/sfdisk", 0755);
    hrxtest::WriteFile("/run/sim/sfdisk/" + disk, content);
}

std::string Calls()
{
    return hrxtest::ReadFile("/run/sim/sfdisk.calls");
}

struct Answer {
    int64_t size;
    uint64_t start;
    int type;
};

Answer Ask(int partNo, const char *disk)
{
    Answer a{0, 0xDEAD, -7};
    a.size = RCPartitionConfigs(partNo, disk, &a.start, &a.type);
    return a;
}

} // namespace

TEST(RCPartitionConfigs, ReadsTheDeviceLineOfThePartition)
{
    struct Case {
        const char *line; // what the tool prints for the partition
        int64_t size;     // -1: failure, out-parameters untouched
        uint64_t start;
        int type;
    } cases[] = {
        {"/dev/sda1          2048   4982527   4980480  fd  Linux raid autodetect\n", 4980480, 2048,
         0xfd},
        {"/dev/sda1\t2048\t4982527\t4980480\t83\tLinux\n", 4980480, 2048, 0x83},
        // The first field is skipped whatever it names, and a line that begins
        // with a blank has none: its first number is the start.
        {"/dev/mmcblk0p1 2048 4982527 4980480 83 Linux\n", 4980480, 2048, 0x83},
        {"/dev/nvme0n1p1 2048 4982527 4980480 83 Linux\n", 4980480, 2048, 0x83},
        {"/dev/sdb7 2048 4982527 4980480 83 Linux\n", 4980480, 2048, 0x83},
        {"   9176832 976773167 967596336  ee  GPT\n", 967596336, 9176832, 0xee},
        // The end sector is not read: an empty slot's "-" there is no refusal.
        {"/dev/sda2             0         -          0   0  Empty\n", 0, 0, 0},
        // Beyond 32 bits (a 3 TB disk).
        {"/dev/sda1 8589934592 14450467759 5860533168 fd Linux\n", 5860533168, 8589934592u, 0xfd},
        // Fields are read as far as their leading digits go.
        {"/dev/sda1 2048s 4982527 4980480sec 0fdx Linux\n", 4980480, 2048, 0xfd},
        // A bootable partition carries the boot flag "*" in a column of its
        // own between the device and the start; the numbers follow it.
        {"/dev/sda1   *      2048   4982527   4980480  fd  Linux raid autodetect\n", 4980480, 2048,
         0xfd},
        {"/dev/sda1   *   2048 4982527 4980480 fd Linux raid autodetect\n", 4980480, 2048, 0xfd},
        {"/dev/sda1\t*\t2048\t4982527\t4980480\t83\tLinux\n", 4980480, 2048, 0x83},
        {"/dev/sda1 * 8589934592 14450467759 5860533168 fd Linux\n", 5860533168, 8589934592u, 0xfd},
        // A field read that does not begin with a digit of its base is no
        // number: a newer tool's summary of the disk, a negative count, and
        // so too with the boot flag before it.
        {"Disk /dev/sda1: 2 GiB, 2550005760 bytes, 4980480 sectors\n", -1, 0, 0},
        {"Disk /dev/sda: 64 MiB, 67108864 bytes, 131072 sectors\n", -1, 0, 0},
        {"/dev/sda1 x 4982527 4980480 fd Linux\n", -1, 0, 0},
        {"/dev/sda1 * x 4982527 4980480 fd Linux\n", -1, 0, 0},
        {"/dev/sda1 * 2048 4982527 y fd Linux\n", -1, 0, 0},
        {"/dev/sda1 * 2048 4982527 4980480 zz Linux\n", -1, 0, 0},
        {"/dev/sda1 * 2048 4982527 -1 fd Linux\n", -1, 0, 0},
        // Only a lone "*" is the flag; the fields must still all be there.
        {"/dev/sda1 ** 2048 4982527 4980480 fd Linux\n", -1, 0, 0},
        {"/dev/sda1 * * 2048 4982527 4980480 fd Linux\n", -1, 0, 0},
        {"/dev/sda1 * 2048 4982527 4980480 fd\n", -1, 0, 0},
        {"/dev/sda1 * 2048 4982527\n", -1, 0, 0},
        {"/dev/sda1 *\n", -1, 0, 0},
        {"/dev/sda1 2048 4982527 y fd Linux\n", -1, 0, 0},
        {"/dev/sda1 2048 4982527 4980480 zz Linux\n", -1, 0, 0},
        {"/dev/sda1 2048 4982527 -1 fd Linux\n", -1, 0, 0},
        {"/dev/sda1 2048 4982527 -7 fd Linux\n", -1, 0, 0},
        {"/dev/sda1 -2048 4982527 4980480 fd Linux\n", -1, 0, 0},
        // Only blanks and tabs separate fields: a field of another white
        // space character is no number, and never borrows the digits of the
        // field after it.
        {"/dev/sda1 \r 7 9 fd Linux\n", -1, 0, 0},
        {"/dev/sda1 2048 9 \v 5 Linux\n", -1, 0, 0},
        {"/dev/sda1 2048 9 100 \f 83 Linux\n", -1, 0, 0},
        // A blank after the type is enough; the newline is no separator.
        {"/dev/sda1 2048 4982527 4980480 fd \n", 4980480, 2048, 0xfd},
        {"/dev/sda1 2048 4982527 4980480 fd\n", -1, 0, 0},
        {"/dev/sda1 2048 4982527 4980480 fd", -1, 0, 0},
        {"/dev/sda1 2048 4982527 4980480\n", -1, 0, 0},
        {"/dev/sda1 2048 4982527\n", -1, 0, 0},
        {"/dev/sda1 2048\n", -1, 0, 0},
        {"/dev/sda1\n", -1, 0, 0},
        {"\n", -1, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        SfdiskFixture("sda", std::string("1:") + c.line);
        Answer a = Ask(1, "sda");
        EXPECT_EQ(a.size, c.size);
        if (c.size < 0) {
            EXPECT_EQ(a.start, 0xDEADu);
            EXPECT_EQ(a.type, -7);
        } else {
            EXPECT_EQ(a.start, c.start);
            EXPECT_EQ(a.type, c.type);
        }
    }
}

TEST(RCPartitionConfigs, OnlyTheFirstLineCounts)
{
    SfdiskFixture("sda", "1:/dev/sda1 2048 4982527 4980480 fd Linux raid autodetect\n"
                         "1:/dev/sda1 1 2 3 83 Linux\n"
                         "3:/dev/sda3 9176832 976773167 967596336 83 Linux\n");
    Answer a = Ask(1, "sda");
    EXPECT_EQ(a.size, 4980480);
    EXPECT_EQ(a.start, 2048u);
    a = Ask(3, "sda");
    EXPECT_EQ(a.size, 967596336);
    EXPECT_EQ(a.type, 0x83);
    // Nothing printed for the partition, and a disk the tool cannot open.
    EXPECT_EQ(Ask(2, "sda").size, -1);
    EXPECT_EQ(Ask(1, "sdb").size, -1);
}

// What the build machine's own sfdisk prints for a partitioned disk begins
// with a summary of the disk, not with the partition's line: no answer.
TEST(RCPartitionConfigs, NewerToolListingIsRefused)
{
    const char *real = "/run/sim/bin/sfdisk.real";
    // A disk image standing where the disk is, so that the listing names it
    // as the appliance's tool would.
    int fd = open("/dev/sda", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 64 << 20), 0);
    close(fd);
    const hrxtest::RunResult made =
        hrxtest::RunCommand({real, "-q", "/dev/sda"}, "start=2048, size=129024, type=fd\n");
    ASSERT_EQ(made.status, 0) << made.err;
    const hrxtest::RunResult listed = hrxtest::RunCommand({real, "-l", "-uS", "-N1", "/dev/sda"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const std::string &listing = listed.out;
    ASSERT_EQ(listing.rfind("Disk /dev/sda: 64 MiB", 0), 0u) << listing;
    ASSERT_NE(listing.find("\n/dev/sda1 "), std::string::npos) << listing;

    std::string fixture;
    size_t begin = 0;
    while (begin < listing.size()) {
        size_t end = listing.find('\n', begin);
        end = end == std::string::npos ? listing.size() : end + 1;
        fixture += "1:" + listing.substr(begin, end - begin);
        begin = end;
    }
    SfdiskFixture("sda", fixture);
    Answer a = Ask(1, "sda");
    EXPECT_EQ(a.size, -1);
    EXPECT_EQ(a.start, 0xDEADu);
    EXPECT_EQ(a.type, -7);
}

// The disk is named with or without "/dev/"; the tool always gets the device
// path, as a vector of its own arguments.
TEST(RCPartitionConfigs, CommandLine)
{
    SfdiskFixture("sda", "1:/dev/sda1 2048 4982527 4980480 fd Linux\n3:/dev/sda3 1 2 3 83 Linux\n");
    SfdiskFixture("md 0;x", "12:/dev/md0 1 2 3 fd Linux\n");
    EXPECT_EQ(Ask(1, "sda").size, 4980480);
    EXPECT_EQ(Ask(1, "/dev/sda").size, 4980480);
    EXPECT_EQ(Ask(3, "/dev/sda").size, 3);
    EXPECT_EQ(Ask(12, "md 0;x").size, 3); // one argument, no shell
    EXPECT_EQ(Calls(), "-l -uS -N1 /dev/sda\n"
                       "-l -uS -N1 /dev/sda\n"
                       "-l -uS -N3 /dev/sda\n"
                       "-l -uS -N12 /dev/md 0;x\n");
}

TEST(RCPartitionConfigs, BadArgumentsRunNothing)
{
    SfdiskFixture("sda", "1:/dev/sda1 2048 4982527 4980480 fd Linux\n");
    uint64_t start = 5;
    int type = 6;
    EXPECT_EQ(RCPartitionConfigs(1, nullptr, &start, &type), -1);
    EXPECT_EQ(RCPartitionConfigs(0, "sda", &start, &type), -1);
    EXPECT_EQ(RCPartitionConfigs(-1, "sda", &start, &type), -1);
    EXPECT_EQ(RCPartitionConfigs(1, "sda", nullptr, &type), -1);
    EXPECT_EQ(RCPartitionConfigs(1, "sda", &start, nullptr), -1);
    // A device path that would not fit its buffer is not cut to another name.
    const std::string longName(59, 'a');
    SfdiskFixture(longName.substr(0, 58),
                  "1:/dev/" + longName.substr(0, 58) + "1 1 2 3 fd Linux\n");
    EXPECT_EQ(RCPartitionConfigs(1, longName.c_str(), &start, &type), -1);
    EXPECT_EQ(start, 5u);
    EXPECT_EQ(type, 6);
    EXPECT_EQ(Calls(), "");
    // The longest that fits.
    EXPECT_EQ(RCPartitionConfigs(1, longName.substr(0, 58).c_str(), &start, &type), 3);
}

TEST(DiskSysDevicePathGet, RaidModelsUseTheRaidDevice)
{
    struct Case {
        const char *conf; // "/etc.defaults/vorninfo.conf"
        const char *device;
    } cases[] = {
        {"supportraid=\"yes\"\n", "/dev/md0"},
        {"supportraid=\"no\"\n", "/dev/sda1"},
    };
    // The answer is cached for the process: each case in a child of its own.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.conf);
        hrxtest::WriteFile("/etc.defaults/vorninfo.conf", c.conf);
        pid_t pid = fork();
        if (pid == 0) {
            char buf[32] = {};
            _exit(VORNDiskSysDevicePathGet(buf, sizeof buf) == 0 && std::string(buf) == c.device
                      ? 0
                      : 1);
        }
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_EQ(status, 0);
    }
}

TEST(DiskSysDevicePathGet, SmallAndBadBuffers)
{
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(VORNDiskSysDevicePathGet(buf, 5), 0);
    EXPECT_STREQ(buf, "/dev");
    EXPECT_EQ(buf[5], 'x');
    EXPECT_EQ(VORNDiskSysDevicePathGet(nullptr, 8), -1);
    EXPECT_EQ(VORNDiskSysDevicePathGet(buf, 0), -1);
    EXPECT_EQ(VORNDiskSysDevicePathGet(buf, -1), -1);
    EXPECT_EQ(buf[5], 'x');
    EXPECT_TRUE(hrxtest::Logged("disk_sys_device_path_get.cpp",
                                "out put szDevPath can not be NULL and path length can't be zero"));
}
