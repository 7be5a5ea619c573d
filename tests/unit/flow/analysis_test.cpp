/*
 * Tests the updater's pre-install analysis: the version and package gate, the system partition
 * size check, the volume capacity rule, the whole CheckPackageSize pass and version string
 * comparison. Sfdisk and LoopDevice set up what the analysis code reads from the system, Sys and
 * Patch build the two version records, and Check runs UPDTCheckVersion and also checks that its
 * return agrees with its error output. Results are read back from return codes, from the user
 * message file and from the log lines kept under kSrc. NetInstallTest builds on
 * CheckPackageSizeTest's files and adds a mounted root partition for the network-install path.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <linux/loop.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "flow/updater_analysis.h"
#include "updater_error.h"
#include "updater_state.h"
#include "unit/updater/updt_fixture.h"

using namespace updt_test;

namespace {

// The source name under which hrxtest::Logged and LinesOf find the analysis code's log lines.
constexpr char kSrc[] = "updater_analysis.cpp";
// CheckPackageSizeTest copies this into gszPatchDir; the patch's VERSION record lives here, so
// unlinking /tmp/upd/VERSION removes it.
constexpr char kPatchDir[] = "/tmp/upd";
constexpr char kMessageFile[] = "/tmp/update.message";

// The package message starts with this heading and then lists the enabled packages' display names
// joined by <br>, as the expectations below show.
constexpr char kHeading[] =
    "<span style=\"color:red\">The following installed packages are not supported in HRX 6.0. "
    "You must uninstall/disable the packages below before upgrading to HRX 6.0.</span><br><br>";

// The message file holds a single line, extramsg="..." followed by a newline, around the
// user-facing text.
std::string Message(const std::string &text)
{
    return "extramsg=\"" + text + "\"\n";
}

// A package counts as enabled when its enabled entry exists as a file; a directory of that name
// does not count, as IncompatiblePackagesFromBuild5565To7277 shows.
void EnablePackage(const std::string &dir)
{
    Put("/var/packages/" + dir + "/enabled", "");
}

// "/sbin/sfdisk -l -uS -N<n> /dev/sda" answers with the line set for n.
class Sfdisk {
public:
    // The script takes n from whichever argument starts with -N and prints /tmp/sfdisk.n if that
    // file exists, exiting 0 either way; with no line file its output is empty, which
    // SizeThatCannotBeFound relies on.
    Sfdisk()
    {
        Put("/tmp/sfdisk-standin",
            "#!/bin/sh\n"
            "for a in \"$@\"; do case \"$a\" in -N*) n=${a#-N};; esac; done\n"
            "[ -f /tmp/sfdisk.$n ] && cat /tmp/sfdisk.$n\n"
            "exit 0\n",
            0755);
        // The bind mount puts the script where the analysis code runs sfdisk; EXPECT rather than
        // ASSERT because a constructor cannot return a fatal failure.
        EXPECT_EQ(mount("/tmp/sfdisk-standin", "/usr/sbin/sfdisk", nullptr, MS_BIND, nullptr), 0);
    }
    // Writes the line in "sfdisk -l -uS" form: device, start, end, sector count, id fd. The end is
    // start + sectors - 1, so start 2048 with 4000000 sectors ends at 4002047; 4000000 sectors of
    // 512 bytes are the 2000000 KB the tests expect.
    void Partition(int n, unsigned long long start, unsigned long long sectors)
    {
        // 160 bytes hold the fixed text and three numbers of up to 20 digits each.
        char line[160];
        snprintf(line, sizeof line, "/dev/sda%d   %llu   %llu   %llu  fd  Linux raid autodetect\n",
                 n, start, start + sectors - 1, sectors);
        Put("/tmp/sfdisk." + std::to_string(n), line);
    }
};

// A loop device over a sparse image of the given size, bound at dest. The
// sandbox's /dev allows no device nodes, so the nodes live on a tmpfs of
// their own; the device goes away with the test (autoclear on last close).
class LoopDevice {
public:
    void Attach(const std::string &dest, off_t bytes)
    {
        // Device nodes are made on this tmpfs, since the sandbox's /dev allows none.
        MountTmpfs("/tmp/devs", "mode=755", "devs");
        int img = open("/tmp/devs-image", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(img, 0);
        // ftruncate makes a sparse image of exactly the requested size; this is the size the loop
        // device then reports.
        ASSERT_EQ(ftruncate(img, bytes), 0);
        // Character device 10:237 is the kernel's loop-control node.
        ASSERT_EQ(mknod("/tmp/devs/loop-control", S_IFCHR | 0600, makedev(10, 237)), 0);
        int ctl = open("/tmp/devs/loop-control", O_RDWR | O_CLOEXEC);
        ASSERT_GE(ctl, 0);
        // Another sandbox may take the free device first: try again.
        for (int attempt = 0; attempt < 20 && fd_ < 0; ++attempt) {
            // LOOP_CTL_GET_FREE answers with the number of a free loop device; its block node is
            // made with major 7 and that number as minor.
            int n = ioctl(ctl, LOOP_CTL_GET_FREE);
            ASSERT_GE(n, 0) << std::strerror(errno);
            std::string node = "/tmp/devs/loop" + std::to_string(n);
            // A node left from an earlier attempt with the same number would make mknod fail with
            // EEXIST.
            unlink(node.c_str());
            ASSERT_EQ(mknod(node.c_str(), S_IFBLK | 0600, makedev(7, n)), 0);
            int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            // LOOP_SET_FD fails when the device was bound by someone else between the query and
            // this call; the node is closed and a fresh number is asked for.
            if (ioctl(fd, LOOP_SET_FD, img) != 0) {
                close(fd);
                continue;
            }
            struct loop_info64 info = {};
            // With autoclear the kernel detaches the device when its last descriptor closes, which
            // is the destructor's close of fd_.
            info.lo_flags = LO_FLAGS_AUTOCLEAR;
            EXPECT_EQ(ioctl(fd, LOOP_SET_STATUS64, &info), 0) << std::strerror(errno);
            // Setting fd_ ends the retry loop after this pass.
            fd_ = fd;
            // A bind mount needs an existing target, so an empty file is made at dest first.
            hrxtest::WriteFile(dest, "");
            EXPECT_EQ(mount(node.c_str(), dest.c_str(), nullptr, MS_BIND, nullptr), 0)
                << std::strerror(errno);
        }
        close(ctl);
        // The loop device keeps its own reference to the backing file once bound, so closing img
        // here does not detach it.
        close(img);
        // After 20 failed attempts fd_ is still -1 and the test stops here.
        ASSERT_GE(fd_, 0) << "no loop device";
    }
    ~LoopDevice()
    {
        if (fd_ >= 0)
            close(fd_);
    }

private:
    int fd_ = -1;
};

// The combined version is major * 100 + minor % 100, so 5.2 gives 502 and 4.99 gives 499.
// productversion is empty unless given, which changes how the update log writes the old version
// (see VersionLineInTheUpdateLog); unique matches Patch's so the model check passes.
UPDTSysInfo Sys(int major, int minor, int build, const char *product = "")
{
    UPDTSysInfo s = {};
    s.major = major;
    s.minor = minor;
    s.version = major * 100 + minor % 100;
    s.buildnumber = build;
    s.buildphase = 3;
    snprintf(s.productversion, sizeof s.productversion, "%s", product);
    snprintf(s.unique, sizeof s.unique, "hrx_model_a");
    return s;
}

// Minor is always 2, so the combined version is 602 by default and productversion reads "6.2";
// only build and major vary.
UPDTPatchInfo Patch(int build, int major = 6)
{
    UPDTPatchInfo p = {};
    p.major = major;
    p.minor = 2;
    p.version = major * 100 + 2;
    p.buildnumber = build;
    snprintf(p.productversion, sizeof p.productversion, "6.2");
    snprintf(p.unique, sizeof p.unique, "hrx_model_a");
    return p;
}

// Returns the error code; rc must be 0 when err is 0 and -1 otherwise, for every call.
int Check(const UPDTSysInfo &sys, const UPDTPatchInfo &patch, int net = 0, int disk = 0)
{
    int err = 0;
    int rc = UPDTCheckVersion(&sys, &patch, net, disk, &err);
    EXPECT_EQ(rc, err == 0 ? 0 : -1);
    return err;
}

// Free KB of a file system as the capacity rule sees it.
unsigned long long AvailKB(const char *path)
{
    struct statvfs st;
    EXPECT_EQ(statvfs(path, &st), 0);
    // Blocks free to unprivileged users times the block size, in KB: 2048 free blocks of 4096
    // bytes give 8192.
    return static_cast<unsigned long long>(st.f_bavail) * st.f_bsize >> 10;
}

} // namespace

// ---- UPDTCheckVersion ---------------------------------------------------

TEST(UPDTCheckVersion, GateTextByCombinedVersion)
{
    struct Case {
        int major, minor;
        const char *release;
    };
    // Each combined version maps to a release to upgrade to first: 200 asks for 2.1, 201 and 402
    // for 4.3, 403 and 499 for 5.0, 500 and 502 for 5.2-5565.
    const Case cases[] = {
        {2, 0, "2.1"},  {2, 1, "4.3"},      {4, 2, "4.3"},      {4, 3, "5.0"},
        {4, 99, "5.0"}, {5, 0, "5.2-5565"}, {5, 2, "5.2-5565"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - &*std::begin(cases)));
        // Removed for each case so the file read below comes from this call alone.
        unlink(kMessageFile);
        // Build 5564 is below 5565, so even 5.2 stops at the gate.
        const UPDTSysInfo sys = Sys(c.major, c.minor, 5564);
        EXPECT_EQ(Check(sys, Patch(7400)), UPDT_ERR_GATE);
        EXPECT_EQ(hrxtest::ReadFile(kMessageFile),
                  Message(std::string("Please upgrade to HRX ") + c.release + " first."))
            << sys.version;
        // The log shows the combined number, 402 for 4.2.
        EXPECT_TRUE(hrxtest::Logged(kSrc, "orgHRXVersion=" + std::to_string(sys.version)));
    }
}

TEST(UPDTCheckVersion, IncompatiblePackagesFromBuild5565To7277)
{
    // Enabled in the reverse of the message's order, to show the message follows the package
    // table.
    EnablePackage("Zarafa");
    EnablePackage("Symform");
    // Neither of these counts as enabled.
    updt_test::MakeDirs("/var/packages/IDrive/enabled");
    updt_test::MakeDirs("/var/packages/Asterisk");

    for (int build : {5565, 6000, 7277}) {
        unlink(kMessageFile);
        EXPECT_EQ(Check(Sys(5, 2, build), Patch(7400)), UPDT_ERR_GATE) << build;
        // Table order, not the order of enabling.
        EXPECT_EQ(hrxtest::ReadFile(kMessageFile),
                  Message(std::string(kHeading) + "Symform<br>Zarafa"));
    }
    unlink(kMessageFile);
    // Build 7278 is past the range, so the same packages no longer stop the update and no message
    // is written.
    EXPECT_EQ(Check(Sys(6, 0, 7278), Patch(7400)), 0);
    EXPECT_FALSE(hrxtest::Exists(kMessageFile));
    // Nor during a network install.
    EXPECT_EQ(Check(Sys(5, 2, 6000), Patch(7400), 1), 0);
    EXPECT_FALSE(hrxtest::Exists(kMessageFile));
}

TEST(UPDTCheckVersion, AllTwelvePackagesFit)
{
    // Directory names differ from the names shown: IDrive is shown as iDrive, elephantdrive as
    // ElephantDrive, XunleiYuanCheng as Xunlei, bittorrentsync as BitTorrentSync.
    const char *dirs[] = {"Symform",       "IDrive",          "xCloud",       "WonderBox",
                          "elephantdrive", "XunleiYuanCheng", "Zarafa",       "bittorrentsync",
                          "CloudFleet",    "MinimServer",     "LoadBalancer", "Asterisk"};
    for (const char *d : dirs)
        EnablePackage(d);
    EXPECT_EQ(Check(Sys(5, 2, 6000), Patch(7400)), UPDT_ERR_GATE);
    EXPECT_EQ(hrxtest::ReadFile(kMessageFile),
              Message(std::string(kHeading) +
                      "Symform<br>iDrive<br>xCloud<br>WonderBox<br>ElephantDrive<br>Xunlei<br>"
                      "Zarafa<br>BitTorrentSync<br>CloudFleet<br>MinimServer<br>LoadBalancer<br>"
                      "Asterisk"));
}

TEST(UPDTCheckVersion, OrderOfBuildNumbers)
{
    struct Case {
        int sysBuild, patchBuild, net, disk, err;
    };
    // The patch build must be strictly newer; an equal build passes only when net or disk is set,
    // and an older build fails in every case.
    const Case cases[] = {
        {7300, 7301, 0, 0, 0},
        {7300, 7300, 0, 0, UPDT_ERR_NOT_NEWER},
        {7300, 7300, 1, 0, 0},
        {7300, 7300, 0, 1, 0},
        {7300, 7300, 1, 1, 0},
        {7300, 7299, 0, 0, UPDT_ERR_NOT_NEWER},
        {7300, 7299, 1, 0, UPDT_ERR_NOT_NEWER},
        {7300, 7299, 0, 1, UPDT_ERR_NOT_NEWER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - &*std::begin(cases)));
        EXPECT_EQ(Check(Sys(6, 1, c.sysBuild), Patch(c.patchBuild), c.net, c.disk), c.err)
            << c.sysBuild << " -> " << c.patchBuild << " net " << c.net << " disk " << c.disk;
        // Both build numbers are logged in every case, passing or not.
        EXPECT_TRUE(hrxtest::Logged(kSrc, "orgBuildNumber = " + std::to_string(c.sysBuild) +
                                              ", newBuildNumber=" + std::to_string(c.patchBuild)));
    }
}

TEST(UPDTCheckVersion, OrderOfChecks)
{
    EnablePackage("Symform");
    // Major versions come first, even before the gate, also in a network
    // install.
    EXPECT_EQ(Check(Sys(1, 0, 5000), Patch(7400)), UPDT_ERR_MAJOR);
    EXPECT_TRUE(hrxtest::Logged(kSrc, "orgMajorVersion=1, patch version: 6"))
        << Dump(LinesOf(kSrc));
    // A patch major below the system's fails as well, also with net set.
    EXPECT_EQ(Check(Sys(6, 0, 7300), Patch(7400, 1)), UPDT_ERR_MAJOR);
    EXPECT_EQ(Check(Sys(6, 0, 7300), Patch(7400, 1), 1), UPDT_ERR_MAJOR);
    EXPECT_FALSE(hrxtest::Exists(kMessageFile));
    // The gate before the build order, the packages before the build order.
    EXPECT_EQ(Check(Sys(5, 0, 5000), Patch(4000)), UPDT_ERR_GATE);
    // At 5.2 build 6000 the enabled Symform stops the update before the older build is noticed.
    EXPECT_EQ(Check(Sys(5, 2, 6000), Patch(4000)), UPDT_ERR_GATE);
    // A network install skips gate and packages and goes to the build order.
    EXPECT_EQ(Check(Sys(5, 0, 5000), Patch(4000), 1), UPDT_ERR_NOT_NEWER);
    // Equal builds pass in a network install.
    EXPECT_EQ(Check(Sys(5, 0, 5000), Patch(5000), 1), 0);
}

TEST(UPDTCheckVersion, VersionLineInTheUpdateLog)
{
    // With productversion set the old version is written as productversion.build, 6.1.7300; with
    // it empty it is major.minor.buildphase.build, 5.2.3.7300.
    EXPECT_EQ(Check(Sys(6, 1, 7300, "6.1"), Patch(7400)), 0);
    EXPECT_EQ(Check(Sys(5, 2, 7300), Patch(7401)), 0);
    const std::string log = hrxtest::ReadFile("/var/log/vornupdate.log");
    EXPECT_NE(log.find("\tUpgrade from version 6.1.7300 to version 6.2.7400\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("\tUpgrade from version 5.2.3.7300 to version 6.2.7401\n"),
              std::string::npos)
        << log;
}

TEST(UPDTCheckVersion, NullArguments)
{
    const UPDTSysInfo sys = Sys(6, 1, 7300);
    const UPDTPatchInfo patch = Patch(7400);
    int err = 1234;
    EXPECT_EQ(UPDTCheckVersion(nullptr, &patch, 0, 0, &err), -1);
    EXPECT_EQ(UPDTCheckVersion(&sys, nullptr, 0, 0, &err), -1);
    EXPECT_EQ(UPDTCheckVersion(&sys, &patch, 0, 0, nullptr), -1);
    // No null case writes err.
    EXPECT_EQ(err, 1234);
    EXPECT_TRUE(hrxtest::Logged(kSrc, "bad parameters"));
}

// ---- System partition -------------------------------------------------

TEST(UPDTCheckSysPartitionSize, MarginOf10240KB)
{
    Sfdisk sfdisk;
    // 4000000 sectors of 512 bytes are 2000000 KB.
    sfdisk.Partition(1, 2048, 4000000); // 2000000 KB
    sfdisk.Partition(3, 9000000, 1000);
    // The check passes when the need plus a 10240 KB margin fits: 2000000 - 10240 passes, one KB
    // more fails and is logged as 2000000 < 2000001.
    EXPECT_EQ(UPDTCheckSysPartitionSize(2000000 - 10240), 1);
    EXPECT_EQ(UPDTCheckSysPartitionSize(2000000 - 10239), 0);
    EXPECT_TRUE(hrxtest::Logged(kSrc, "System Partition is not sufficient. (2000000 < 2000001)"))
        << Dump(LinesOf(kSrc));
    // The largest int64 need fails.
    EXPECT_EQ(UPDTCheckSysPartitionSize(INT64_MAX), 0);
}

TEST(UPDTCheckSysPartitionSize, PartitionThatWillBeGrown)
{
    Sfdisk sfdisk;
    sfdisk.Partition(1, 2048, 530082);
    sfdisk.Partition(3, 1333332, 1000);
    // The argument equal to sda1's sector count or below gives 1; one sector more gives 0.
    EXPECT_EQ(UPDTIsSysPartitionResizeable(530082), 1);
    EXPECT_EQ(UPDTIsSysPartitionResizeable(273042), 1);
    EXPECT_EQ(UPDTIsSysPartitionResizeable(530083), 0);
    // Because sda1 can grow, the check measures against 361431 KB rather than the current 265041
    // KB (530082 sectors / 2).
    EXPECT_EQ(UPDTCheckSysPartitionSize(361431 - 10240), 1); // not 265041 KB
    EXPECT_EQ(UPDTCheckSysPartitionSize(361431 - 10239), 0);

    // With sda3 one sector earlier sda1 can no longer grow; the start is logged and the checks
    // fall back to the current 265041 KB.
    sfdisk.Partition(3, 1333331, 1000);
    EXPECT_EQ(UPDTIsSysPartitionResizeable(530082), 0);
    EXPECT_TRUE(hrxtest::Logged(kSrc, "System Partition is not resizeable. (1333331)"));
    EXPECT_EQ(UPDTCheckSysPartitionSize(265041 - 10240), 1);
    EXPECT_EQ(UPDTCheckSysPartitionSize(265041 - 10239), 0);
}

TEST(UPDTCheckSysPartitionSize, SizeThatCannotBeFound)
{
    Sfdisk sfdisk; // no partition lines
    // sda3 is read for the resize check and sda1 for the size; with no lines both reads fail and
    // even a need of 0 fails.
    EXPECT_EQ(UPDTIsSysPartitionResizeable(530082), 0);
    EXPECT_TRUE(hrxtest::Logged(kSrc, "RCPartitionConfigs(/dev/sda3) failed"));
    EXPECT_EQ(UPDTCheckSysPartitionSize(0), 0);
    EXPECT_TRUE(hrxtest::Logged(kSrc, "RCPartitionConfigs(/dev/sda1) failed"));
}

TEST(UPDTCheckSysPartitionSize, RaidModelAsksTheDevice)
{
    // With supportraid set, the size comes from /dev/md0 instead of sfdisk.
    Put("/etc.defaults/vorninfo.conf", "supportraid=\"yes\"\n");
    LoopDevice md0;
    // 40 MiB: 40960 KiB, the size the checks below are measured against.
    constexpr size_t kSystemPartition = 40 << 20;
    // ASSERT_NO_FATAL_FAILURE stops the test when Attach's own ASSERTs fail.
    ASSERT_NO_FATAL_FAILURE(md0.Attach("/dev/md0", kSystemPartition));
    EXPECT_EQ(UPDTCheckSysPartitionSize(40960 - 10240), 1) << Dump(LinesOf(kSrc));
    EXPECT_EQ(UPDTCheckSysPartitionSize(40960 - 10239), 0);
    EXPECT_TRUE(hrxtest::Logged(kSrc, "System Partition is not sufficient. (40960 < 40961)"))
        << Dump(LinesOf(kSrc));
}

TEST(UPDTCheckSysPartitionSize, RaidModelWithoutDevice)
{
    Put("/etc.defaults/vorninfo.conf", "supportraid=\"yes\"\n");
    EXPECT_EQ(UPDTCheckSysPartitionSize(0), 0);
    EXPECT_TRUE(hrxtest::Logged(kSrc, "Failed to open [/dev/md0]")) << Dump(LinesOf(kSrc));

    // Not a block device.
    hrxtest::WriteFile("/dev/md0", "");
    // A regular file opens, but the BLKGETSIZE64 ioctl fails on it, and the check fails.
    EXPECT_EQ(UPDTCheckSysPartitionSize(0), 0);
    EXPECT_TRUE(hrxtest::Logged(kSrc, "Failed to ioctl get size [BLKGETSIZE64]"))
        << Dump(LinesOf(kSrc));
}

// ---- Volume capacity ----------------------------------------------------

TEST(UPDTCheckVolumeCapacity, InternalVolumeNeedsMoreThanTwiceThePackages)
{
    DropVolume1();
    MountTmpfs("/volume1", "size=8m");
    const unsigned long long avail = AvailKB("/volume1");
    ASSERT_GT(avail, 4u);
    // An even figure makes avail / 2 exact, so twice the package size lands on avail.
    ASSERT_EQ(avail % 2, 0u);
    uint64_t need = 0;
    // Free space must exceed twice the package size: with avail 8192, 4096 needs 8192 and fails,
    // reported through need; 4095 needs 8190 and passes.
    EXPECT_EQ(UPDTCheckVolumeCapacity(static_cast<long long>(avail / 2), "Rule", &need),
              UPDT_CAPACITY_NO_ROOM);
    EXPECT_EQ(need, avail);
    // Exactly two log lines: the volume count and the result.
    EXPECT_EQ(LinesOf(kSrc), (std::vector<std::string>{
                                 "[Rule] Find [1] internal volume, external volume count= [0]",
                                 "Rule, err=-1",
                             }));
    // need may be null.
    EXPECT_EQ(UPDTCheckVolumeCapacity(static_cast<long long>(avail / 2 - 1), "Rule", nullptr),
              UPDT_CAPACITY_PASS);
    EXPECT_TRUE(hrxtest::Logged(kSrc, "Rule, err=0"));
}

TEST(UPDTCheckVolumeCapacity, FirstInternalVolumeWithRoomPasses)
{
    DropVolume1();
    MountTmpfs("/volumeUSB1", "size=64m");                  // external: never counts
    MountTmpfs("/volume1", "size=1m");                      // too small
    MountTmpfs("/volume2", "size=64m", "tmpfs", MS_RDONLY); // read-only: not listed
    MountTmpfs("/volume3", "size=16m");
    EXPECT_EQ(UPDTCheckVolumeCapacity(4096, "Rule", nullptr), UPDT_CAPACITY_PASS);
    // Paths listed: /volumeUSB1, /volume1, /volume3; one external so far.
    EXPECT_TRUE(
        hrxtest::Logged(kSrc, "[Rule] Find [3] internal volume, external volume count= [1]"))
        << Dump(LinesOf(kSrc));
    // 16384 KB of packages need 32768 KB, more than any listed internal volume holds.
    EXPECT_EQ(UPDTCheckVolumeCapacity(16384, "Rule", nullptr), UPDT_CAPACITY_NO_ROOM);
}

TEST(UPDTCheckVolumeCapacity, OnlyExternalVolumesOrNone)
{
    DropVolume1();
    // With no volumes at all the rule passes.
    EXPECT_EQ(UPDTCheckVolumeCapacity(1000000, "Rule", nullptr), UPDT_CAPACITY_PASS);
    MountTmpfs("/volumeUSB1", "size=1m");
    MountTmpfs("/volumeX2", "size=1m");
    MountTmpfs("/volumes", "size=1m"); // no volume path at all
    EXPECT_EQ(UPDTCheckVolumeCapacity(1000000, "Rule", nullptr), UPDT_CAPACITY_PASS);
    // Neither run found an internal volume, so neither logged a count line.
    EXPECT_EQ(LinesOf(kSrc), (std::vector<std::string>{"Rule, err=0", "Rule, err=0"}));
}

TEST(UPDTCheckVolumeCapacity, FullVolumeFailsEvenForNoPackages)
{
    DropVolume1();
    MountTmpfs("/volume1", "size=4k");
    hrxtest::WriteFile("/volume1/fill", std::string(4096, 'x'));
    ASSERT_EQ(AvailKB("/volume1"), 0u);
    // 0 KB free is not more than twice 0, so the rule fails even for no packages.
    EXPECT_EQ(UPDTCheckVolumeCapacity(0, "Rule", nullptr), UPDT_CAPACITY_NO_ROOM);
}

// ---- CheckPackageSize ---------------------------------------------------

class CheckPackageSizeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every test of the fixture sees a 2000000 KB system partition and the default system and
        // patch records.
        snprintf(gszPatchDir, sizeof gszPatchDir, "%s", kPatchDir);
        sfdisk_.Partition(1, 2048, 4000000);
        sfdisk_.Partition(3, 9000000, 1000);
        sys_.Write();
        patch_.Write(kPatchDir);
    }
    int Run(int net = 0)
    {
        UPDTPatchInfo info;
        // A fill pattern shows whether a passing run filled in the record; on success the build
        // must be the patch's 7400.
        memset(&info, 0x5A, sizeof info);
        int rc = CheckPackageSize(net, &info);
        if (rc == 0) {
            EXPECT_EQ(info.buildnumber, 7400);
        }
        return rc;
    }
    Sfdisk sfdisk_;
    SysFiles sys_;
    PatchFiles patch_;
};

TEST_F(CheckPackageSizeTest, Passes)
{
    UPDTPatchInfo info = {};
    ASSERT_EQ(CheckPackageSize(0, &info), 0) << Dump(LinesOf(kSrc));
    EXPECT_STREQ(info.unique, "hrx_model_a");
    // Both sizes come from the patch record's defaults.
    EXPECT_EQ(info.extractsize, 200000);
    EXPECT_EQ(info.packageextractsize, 1000);
    EXPECT_FALSE(hrxtest::Exists(kMessageFile));
}

TEST_F(CheckPackageSizeTest, PatchRecord)
{
    patch_.Set("unique", "");
    patch_.Write(kPatchDir);
    // An empty patch unique is reported before anything else is checked.
    EXPECT_EQ(Run(), UPDT_ERR_PATCH_UNIQUE);
    unlink("/tmp/upd/VERSION");
    EXPECT_EQ(Run(), UPDT_ERR_PATCH_VERSION);
}

TEST_F(CheckPackageSizeTest, SystemPartitionTooSmall)
{
    // One KB more than the 2000000 KB partition allows with its 10240 KB margin.
    patch_.Set("extractsize", std::to_string(2000000 - 10239));
    patch_.Write(kPatchDir);
    unlink("/etc.defaults/VERSION"); // not read any more
    EXPECT_EQ(Run(), UPDT_ERR_SPACE);
    EXPECT_EQ(hrxtest::ReadFile(kMessageFile),
              Message("System volume is insufficient to extract upgrade patch, please backup all "
                      "files and restore to factory default."));
}

TEST_F(CheckPackageSizeTest, SystemRecord)
{
    sys_.unique = "";
    sys_.Write();
    EXPECT_EQ(Run(), UPDT_ERR_SYS_UNIQUE);
    sys_.unique = "hrx_model_a";
    // Build 0 is treated as an unreadable system version.
    sys_.buildnumber = "0";
    sys_.Write();
    EXPECT_EQ(Run(), UPDT_ERR_SYS_VERSION);
}

TEST_F(CheckPackageSizeTest, VersionCheck)
{
    sys_.buildnumber = "5564";
    sys_.major = "5";
    sys_.minor = "0";
    sys_.Write();
    EXPECT_EQ(Run(), UPDT_ERR_GATE);
    EXPECT_EQ(hrxtest::ReadFile(kMessageFile), Message("Please upgrade to HRX 5.2-5565 first."));
    // The build now equals the patch's, which outside a network install is not newer.
    sys_.buildnumber = "7400";
    sys_.Write();
    EXPECT_EQ(Run(), UPDT_ERR_NOT_NEWER);
}

TEST_F(CheckPackageSizeTest, ModelIdentity)
{
    sys_.unique = "HRX_Model_A"; // case does not matter
    sys_.Write();
    EXPECT_EQ(Run(), 0);
    sys_.unique = "hrx_model_b";
    sys_.Write();
    EXPECT_EQ(Run(), UPDT_ERR_UNIQUE_DIFFERS);
    // The log names both models.
    EXPECT_TRUE(hrxtest::Logged(kSrc, "Org Unique = [hrx_model_b], New Unique=[hrx_model_a]"));
}

TEST_F(CheckPackageSizeTest, VolumeCapacityUpToBuild7277)
{
    DropVolume1();
    MountTmpfs("/volume1", "size=8m");
    patch_.Set("packageextractsize", "600000"); // need 1200000 KB
    patch_.Write(kPatchDir);

    // Builds after 7277 skip the capacity rule, so an 8 MB volume passes and no err=-1 line is
    // logged.
    sys_.buildnumber = "7278";
    sys_.Write();
    EXPECT_EQ(Run(), 0);
    EXPECT_FALSE(hrxtest::Logged(kSrc, "CheckPackageSize, err=-1"));

    sys_.buildnumber = "7277";
    sys_.Write();
    EXPECT_EQ(Run(), UPDT_ERR_SPACE);
    EXPECT_EQ(hrxtest::ReadFile(kMessageFile),
              Message("Insufficient capacity for update. Please make sure the volume has at least "
                      "1172.00 MB available."));
    EXPECT_TRUE(hrxtest::Logged(kSrc,
                                "[CheckPackageSize] Find [1] internal volume, external volume "
                                "count= [0]"));
    EXPECT_TRUE(hrxtest::Logged(kSrc, "CheckPackageSize, err=-1"));
}

class NetInstallTest : public CheckPackageSizeTest {
protected:
    void SetUp() override
    {
        CheckPackageSizeTest::SetUp();
        // The network-install path reads the system record on the disk's root partition.
        gIsNetInstall = 1;
        // The disk's root partition: a tmpfs whose source reads as the
        // system partition, so the mount helper finds it mounted already.
        MountTmpfs("/tmpRoot", "size=1m", "/dev/sda1");
    }
};

TEST_F(NetInstallTest, SystemOnTheDiskIsCompared)
{
    SysFiles disk;
    disk.buildnumber = "7400";
    disk.Write("/tmpRoot");
    // Equal builds pass, and the run unmounts /tmpRoot afterwards.
    EXPECT_EQ(Run(1), 0); // equal builds are fine here
    EXPECT_FALSE(IsMountPoint("/tmpRoot"));

    // Mounted again because the previous run unmounted it.
    MountTmpfs("/tmpRoot", "size=1m", "/dev/sda1");
    disk.buildnumber = "7401";
    disk.Write("/tmpRoot");
    // A disk build newer than the patch's fails.
    EXPECT_EQ(Run(1), UPDT_ERR_NOT_NEWER);
    EXPECT_FALSE(IsMountPoint("/tmpRoot"));
}

TEST_F(NetInstallTest, BlankDiskPasses)
{
    // With no system record on the disk the comparison passes.
    EXPECT_EQ(Run(1), 0);
    EXPECT_FALSE(IsMountPoint("/tmpRoot"));
}

TEST_F(NetInstallTest, GateIsSkippedButUnmountHappensOnEveryWayOut)
{
    sys_.buildnumber = "5000";
    sys_.Write();
    // Build 5000 would hit the gate outside a network install.
    EXPECT_EQ(Run(1), 0);
    EXPECT_FALSE(IsMountPoint("/tmpRoot"));

    MountTmpfs("/tmpRoot", "size=1m", "/dev/sda1");
    unlink("/tmp/upd/VERSION");
    // A failure after mounting still unmounts /tmpRoot.
    EXPECT_EQ(Run(1), UPDT_ERR_PATCH_VERSION);
    EXPECT_FALSE(IsMountPoint("/tmpRoot"));
}

TEST_F(NetInstallTest, RootPartitionThatCannotBeMounted)
{
    // With nothing mounted at /tmpRoot the run must mount it itself, which fails here.
    ASSERT_EQ(umount("/tmpRoot"), 0);
    EXPECT_EQ(Run(1), UPDT_ERR_MOUNT_ROOT);
    EXPECT_TRUE(hrxtest::Logged(kSrc, "fail to mount root partition at /tmpRoot"))
        << Dump(LinesOf(kSrc));
}

// ---- UPDTCompareVersionString --------------------------------------------

TEST(UPDTCompareVersionString, Table)
{
    struct Case {
        const char *a, *b;
        int result;
    };
    // Components are split at dots: alpha < beta < rc < a number, letters compare without case,
    // numbers compare by value (10 > 9), and a missing component ranks below a present one but
    // equals an empty one ("1.2." and "1.2.0"). Either string null gives 0.
    const Case cases[] = {
        {"6.1", "6.0", 1},
        {"6.0", "6.1", -1},
        {"6.0.alpha", "6.0.beta", -1},
        {"6.0.beta", "6.0.rc", -1},
        {"6.0.rc", "6.0.0", -1},
        {"1.2", "1.2.0", -1},
        {"1.2.", "1.2.0", 0},
        {"1.2.alpha", "1.2", 1},
        {"10", "9", 1},
        {"6.0.RC", "6.0.rc", 0},
        {"6.0.rc1", "6.0.0", 0},
        {"", "1", -1},
        {"1", "", 1},
        {"", "", 0},
        {"6.0", "6.0", 0},
        // Only the first 31 characters count.
        {"1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.2", "1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.3", 0},
        {nullptr, "1", 0},
        {"1", nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - &*std::begin(cases)));
        // Null strings are printed as (null) so the trace stays readable.
        EXPECT_EQ(UPDTCompareVersionString(c.a, c.b), c.result)
            << (c.a ? c.a : "(null)") << " vs " << (c.b ? c.b : "(null)");
    }
}
