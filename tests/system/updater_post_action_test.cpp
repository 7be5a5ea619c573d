// The post-action of a complete update: the migration copy of the patch on
// the installed system's root partition (an ext4 image at /dev/md0), and the
// staging of the system archive, its checksum list and its companions on the
// volume (T's /volume1, or a size-limited tmpfs).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "updater_box.h"

using updtest::Has;
using updtest::HasPrefix;
using updtest::kPatchDir;
using updtest::UpdaterBox;

namespace {

const std::string kPatch = kPatchDir;
const std::string kBackup = kPatch + "/b@ckup";
const std::string kDone = "Congratulations!! The update has been completed!!";

// The failure line of a command the staging runs as the update driver does.
bool RunFailed(const hrxtest::RunResult &r, const std::string &cmd, int ret)
{
    return std::any_of(r.syslog.begin(), r.syslog.end(), [&](const hrxtest::SyslogEntry &e) {
        return hrxtest::IsRunFailure(e.text, "updater_util.cpp", "UPDTExecute", cmd, ret);
    });
}

int RunFailures(const hrxtest::RunResult &r)
{
    return static_cast<int>(std::count_if(r.syslog.begin(), r.syslog.end(), [](const auto &e) {
        return e.text.find("): failed to execute cmd=[") != std::string::npos;
    }));
}
// Where RunSavingVolume leaves a copy of a tmpfs volume's content.
const std::string kSaved = "/tmp/saved-volume";

std::string Failed(int err)
{
    return "Failed to accomplish the update! (errno = " + std::to_string(err) + ")";
}

// CRC-32 of the Ethernet/zlib polynomial, bit by bit: an independent check of
// what the cksum stand-in printed.
uint32_t Crc32(const std::string &data)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

std::vector<std::string> Words(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    std::string w;
    while (in >> w) {
        words.push_back(w);
    }
    return words;
}

std::vector<std::string> Lines(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> lines;
    std::string l;
    while (std::getline(in, l)) {
        lines.push_back(l);
    }
    return lines;
}

// The list is exactly one entry line for data stored as name: CRC, size, name,
// sample offset plus size, and the sum of the four bytes at that offset.
void ExpectListDescribes(const std::string &list, const std::string &name, const std::string &data)
{
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.find('\n'), list.size() - 1) << "one line: [" << list << "]";
    std::vector<std::string> f = Words(list);
    ASSERT_EQ(f.size(), 5u) << list;
    EXPECT_EQ(f[0], std::to_string(Crc32(data))) << list;
    EXPECT_EQ(f[1], std::to_string(data.size())) << list;
    EXPECT_EQ(f[2], name);
    long long offset = std::stoll(f[3]) - static_cast<long long>(data.size());
    ASSERT_GE(offset, 0) << list;
    ASSERT_LE(offset + 4, static_cast<long long>(data.size())) << list;
    int sum = 0;
    for (long long i = offset; i < offset + 4; ++i) {
        sum += static_cast<unsigned char>(data[static_cast<size_t>(i)]);
    }
    EXPECT_EQ(f[4], std::to_string(sum)) << list;
}

// The tar inside the package's hda1.tgz, unpacked on the build machine.
std::string Unpacked(const UpdaterBox &u)
{
    hrxtest::RunResult r =
        hrxtest::RunCommand({"/usr/bin/xz", "-dc", u.box.Path(kPatch + "/hda1.tgz")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(r.out.empty());
    return r.out;
}

// An installed RAID model whose system partition /dev/md0 has room for the
// package but no file system: the migration backup cannot mount it.
void Appliance(UpdaterBox &u)
{
    u.system.info.Set("supportraid", "yes");
    u.BlockDevice("/dev/md0", 64ull << 20);
}

// A RAID model whose system partition /dev/md0 is an ext4 image holding an
// earlier migration copy (the image's host path goes to *image).
void ApplianceWithRoot(UpdaterBox &u, std::string *image)
{
    u.system.info.Set("supportraid", "yes");
    u.box.Write("/run/sim/md0-root/.vorn/patch/stale", "from an earlier backup");
    std::string root = u.box.Path("/run/sim/md0-root");
    *image = u.box.Tree() + "/md0.img";
    std::string err;
    ASSERT_TRUE(simpkg::MakeExt4Image(*image, root, 64, &err)) << err;
    u.box.options.insert(u.box.options.end(), {"--loop", *image, "/dev/md0"});
}

// The companions of the archive in the patch directory.
void Companions(UpdaterBox &u)
{
    u.box.Write(kPatch + "/packages/hello.spk", "package");
    u.box.Write(kPatch + "/indexdb.txz", "index");
    u.box.Write(kPatch + "/vornhdpack_img.txz", "hdpack");
}

// The package's checksum list: a line for each name.
void PackageList(UpdaterBox &u, const std::vector<std::string> &names)
{
    std::string text;
    int n = 1;
    for (const auto &name : names) {
        text += std::to_string(1000 + n) + " " + std::to_string(n) + " " + name + " " +
                std::to_string(n + 1) + " " + std::to_string(n) + "\n";
        ++n;
    }
    u.box.Write(kPatch + "/checksum.vorn", text);
}

// Runs the updater through a shell in the sandbox and copies the volume's
// content to kSaved before the sandbox (and a tmpfs volume with it) ends.
hrxtest::RunResult RunSavingVolume(UpdaterBox &u, const std::vector<std::string> &args,
                                   const std::string &volume)
{
    std::string emulator = hrxtest::TargetEmulator();
    std::string cmd = (emulator.empty() ? "" : emulator + " ") + kPatch + "/updater";
    for (const auto &a : args) {
        cmd += " " + a;
    }
    cmd += "; s=$?; mkdir -p " + kSaved + " && cp -a " + volume + "/. " + kSaved + "/; exit $s";
    return u.box.RunHost({"/bin/sh", "-c", cmd});
}

// Lays a program of T over /usr/bin/xz; the real one stays at /run/sim/xz.real.
void WrapXz(UpdaterBox &u, const std::string &body)
{
    u.Script("/run/sim/xz-wrapper", body);
    u.box.options.insert(u.box.options.end(),
                         {"--ro-bind", "/usr/bin/xz", "/run/sim/xz.real", "--ro-bind",
                          u.box.Path("/run/sim/xz-wrapper"), "/usr/bin/xz"});
}

// Lays a program of T over /bin/mv (/usr/bin/mv); the real one stays at
// /run/sim/mv.real. The updater runs "mv -f -T -- from to": from is $4, to $5.
void WrapMv(UpdaterBox &u, const std::string &body)
{
    u.Script("/run/sim/mv-wrapper", body);
    u.box.options.insert(u.box.options.end(),
                         {"--ro-bind", "/usr/bin/mv", "/run/sim/mv.real", "--ro-bind",
                          u.box.Path("/run/sim/mv-wrapper"), "/usr/bin/mv"});
}

// Names of a directory of an ext4 image (debugfs "ls -p": /inode/mode/uid/gid/name/size/).
std::vector<std::string> ImageDir(const std::string &image, const std::string &dir)
{
    hrxtest::RunResult r = hrxtest::RunCommand({"/sbin/debugfs", "-R", "ls -p " + dir, image});
    std::vector<std::string> names;
    for (const auto &line : Lines(r.out)) {
        std::vector<std::string> parts;
        std::stringstream ss(line);
        std::string p;
        while (std::getline(ss, p, '/')) {
            parts.push_back(p);
        }
        if (parts.size() >= 6 && parts[5] != "." && parts[5] != "..") {
            names.push_back(parts[5]);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string ImageFile(const std::string &image, const std::string &path)
{
    return hrxtest::RunCommand({"/sbin/debugfs", "-R", "cat " + path, image}).out;
}

// Runs recorded by the recorder preloaded into the updater: its syncs and
// progress writes, in order (tests/system/probe/recorder.cpp).
void Record(UpdaterBox &u)
{
    u.box.options.insert(u.box.options.end(), {"--preload", HRXTEST_RECORDER_PRELOAD});
}

// The recorded lines, in order.
std::vector<std::string> Recorded(const UpdaterBox &u)
{
    return Lines(u.box.Read("/run/sim/record"));
}

// A sync of path (exactly) fails with EIO.
void FailSync(UpdaterBox &u, const std::string &path)
{
    Record(u);
    u.box.options.insert(u.box.options.end(), {"--setenv", "HRX_FSYNC_FAIL", path});
}

// Extract sizes the volume cannot hold: the archive is moved.
void MoveArchive(UpdaterBox &u)
{
    std::string text;
    for (const std::string &line : Lines(u.box.Read(kPatch + "/VERSION"))) {
        if (line.rfind("packageextractsize=", 0) != 0) {
            text += line + "\n";
        }
    }
    u.box.Write(kPatch + "/VERSION", text + "packageextractsize=\"999999999\"\n");
}

} // namespace

TEST(UpdaterPostAction, StagesTheArchiveItsListAndTheCompanions)
{
    UpdaterBox u;
    Appliance(u);
    ASSERT_NO_FATAL_FAILURE(u.Build());
    Companions(u);
    std::string tar = Unpacked(u);
    // An extract size twice the archive's makes the extraction's own progress
    // value 35 once the archive is complete.
    u.package.version.Set("extractsize", std::to_string(tar.size() / 1024 * 2));
    u.box.Write(kPatch + "/VERSION", u.package.version.Text());
    // What an earlier run left: the other form of the archive, a staged
    // package directory and a longer list.
    u.box.Write("/volume1/VornUpgrade.tar.gz", "stale");
    u.box.Write("/volume1/VornUpgradePackages/old.spk", "stale");
    u.box.Write("/volume1/checksum.vorn", "1 2 a 3 4\n5 6 b 7 8\n");
    // xz records the progress line when it starts and, once its output is
    // complete, waits until the updater has reported it.
    WrapXz(u,
           "progress() { cut -d: -f1,2 /tmp/update.progress; }\n"
           "progress >/tmp/xz.seen\n"
           "/run/sim/xz.real \"$@\" || exit $?\n"
           "i=0\n"
           "while [ \"$(progress)\" != C:35 ] && [ $i -lt 3000 ]; do sleep 0.05; i=$((i+1)); done\n"
           "progress >>/tmp/xz.seen\n");

    hrxtest::RunResult r = u.Run({});
    ASSERT_EQ(r.status, 0) << updtest::Dump(r);
    EXPECT_EQ(u.Progress(), "R:0");
    EXPECT_EQ(u.box.Read("/tmp/xz.seen"), "C:0\nC:35\n");

    EXPECT_EQ(u.box.Read("/volume1/VornUpgrade.tar"), tar);
    ExpectListDescribes(u.box.Read("/volume1/checksum.vorn"), "VornUpgrade.tar", tar);
    EXPECT_FALSE(u.Exists("/volume1/VornUpgrade.tar.gz"));
    // The extraction leaves the package's archive in place; the companions move.
    EXPECT_TRUE(u.Exists(kPatch + "/hda1.tgz"));
    EXPECT_EQ(u.box.Read("/volume1/VornUpgradePackages/hello.spk"), "package");
    EXPECT_FALSE(u.Exists("/volume1/VornUpgradePackages/old.spk"));
    EXPECT_FALSE(u.Exists("/volume1/VornUpgradePackages/packages"));
    EXPECT_EQ(u.box.Read("/volume1/VornUpgradeIndexdb.txz"), "index");
    EXPECT_EQ(u.box.Read("/volume1/VornUpgradeVornhdpackImg.txz"), "hdpack");
    for (const char *name : {"packages", "indexdb.txz", "vornhdpack_img.txz"}) {
        EXPECT_FALSE(u.Exists(kPatch + "/" + name)) << name;
    }

    EXPECT_TRUE(Has(r, "Decompress hda1.tgz to VornUpgrade.tar")) << updtest::Dump(r);
    EXPECT_TRUE(Has(r, "checksum of /volume1/VornUpgrade.tar is written")) << updtest::Dump(r);
    // Not a dual-head model: the backup's failure does not stop the staging.
    EXPECT_TRUE(Has(r, "fail to mount root partition at /tmpRoot")) << updtest::Dump(r);
    EXPECT_LT(updtest::IndexOf(r, "checksum of /volume1/VornUpgrade.tar is written"),
              updtest::IndexOf(r, "==== Finish updater post-action ===="));
}

TEST(UpdaterPostAction, ArchiveIsMovedWhenTheVolumeLacksRoom)
{
    struct Case {
        const char *what;
        std::string tmpfs; // size of a tmpfs at /volume2 ("" the default volume)
        std::vector<std::string> args;
        bool zeroSizes; // the four extract sizes are 0
        bool extracted;
        std::string line; // "" none to check; "Require" the room line
    } cases[] = {
        {"a 4 MiB volume", "4M", {"-v", "/volume2"}, false, false, "Require"},
        {"a 4 MiB volume with -x", "4M", {"-v", "/volume2", "-x"}, false, true, ""},
        {"extract sizes that add up to 0", "", {}, true, false, "Bad parameters 0"},
        // The progress divides by the extract size.
        {"extract sizes of 0 with -x", "", {"-x"}, true, true, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        UpdaterBox u;
        Appliance(u);
        if (c.zeroSizes) {
            u.package.version.Set("extractsize", "0");
        }
        ASSERT_NO_FATAL_FAILURE(u.Build());
        Companions(u);
        std::string archive = u.box.Read(kPatch + "/hda1.tgz");
        std::string tar = Unpacked(u);
        std::string volume = "/volume1";
        hrxtest::RunResult r;
        if (c.tmpfs.empty()) {
            r = u.Run(c.args);
        } else {
            u.box.options.insert(u.box.options.end(), {"--tmpfs-volume", "/volume2", c.tmpfs});
            r = RunSavingVolume(u, c.args, "/volume2");
            volume = kSaved;
        }
        ASSERT_EQ(r.status, 0) << c.what << updtest::Dump(r);
        EXPECT_EQ(u.Progress(), "R:0") << c.what;
        std::string list = u.box.Read(volume + "/checksum.vorn");
        if (c.extracted) {
            EXPECT_EQ(u.box.Read(volume + "/VornUpgrade.tar"), tar) << c.what;
            ExpectListDescribes(list, "VornUpgrade.tar", tar);
            EXPECT_FALSE(u.Exists(volume + "/VornUpgrade.tar.gz")) << c.what;
            EXPECT_TRUE(u.Exists(kPatch + "/hda1.tgz")) << c.what;
        } else {
            EXPECT_EQ(u.box.Read(volume + "/VornUpgrade.tar.gz"), archive) << c.what;
            ExpectListDescribes(list, "VornUpgrade.tar.gz", archive);
            EXPECT_FALSE(u.Exists(volume + "/VornUpgrade.tar")) << c.what;
            EXPECT_FALSE(u.Exists(kPatch + "/hda1.tgz")) << c.what;
            EXPECT_TRUE(Has(r, "Move hda1.tgz to VornUpgrade.tar.gz"))
                << c.what << updtest::Dump(r);
        }
        EXPECT_EQ(u.box.Read(volume + "/VornUpgradePackages/hello.spk"), "package") << c.what;
        EXPECT_EQ(u.box.Read(volume + "/VornUpgradeIndexdb.txz"), "index") << c.what;
        if (c.line == "Require") {
            // The package builder wrote the archive's size as extractsize.
            std::string v = u.box.Read(kPatch + "/VERSION");
            long long need = std::stoll(v.substr(v.find("\nextractsize=\"") + 14));
            EXPECT_TRUE(
                Has(r, "Require " + std::to_string(need + 10240) + " KB > free space 4096 KB"))
                << c.what << updtest::Dump(r);
        } else {
            EXPECT_FALSE(HasPrefix(r, "Require ")) << c.what;
            if (!c.line.empty()) {
                EXPECT_TRUE(Has(r, c.line)) << c.what << updtest::Dump(r);
            }
        }
    }
}

TEST(UpdaterPostAction, CompanionThatCannotBeMovedIsOnlyLogged)
{
    UpdaterBox u;
    Appliance(u);
    ASSERT_NO_FATAL_FAILURE(u.Build());
    Companions(u);
    // Too big for the volume: the move across file systems runs out of room.
    u.box.Write(kPatch + "/packages/big.spk", std::string(256 * 1024, 'p'));
    u.box.options.insert(u.box.options.end(), {"--tmpfs-volume", "/volume2", "96K"});
    hrxtest::RunResult r = RunSavingVolume(u, {"-v", "/volume2"}, "/volume2");
    ASSERT_EQ(r.status, 0) << updtest::Dump(r);
    EXPECT_EQ(u.Progress(), "R:0");
    EXPECT_TRUE(Has(r, "mv packages to /volume2/VornUpgradePackages fail.")) << updtest::Dump(r);
    EXPECT_TRUE(RunFailed(r, "/bin/mv -f " + kPatch + "/packages /volume2/VornUpgradePackages", 1))
        << updtest::Dump(r);
    EXPECT_TRUE(Has(r, kDone));
    // What the failed copy got through is gone, under any name; the others
    // are staged.
    for (const auto &e : std::filesystem::directory_iterator(u.box.Path(kSaved))) {
        EXPECT_FALSE(e.path().filename().string().starts_with("VornUpgradePackages")) << e.path();
    }
    EXPECT_TRUE(u.Exists(kSaved + "/VornUpgrade.tar.gz"));
    EXPECT_EQ(u.box.Read(kSaved + "/VornUpgradeIndexdb.txz"), "index");
}

// A companion that cannot be synced is not staged, no more than one that
// cannot be moved: it goes back into the package, and the update completes.
TEST(UpdaterPostAction, CompanionThatCannotBeSyncedGoesBackIntoThePackage)
{
    struct Case {
        const char *failing; // the synced path that fails
        const char *staged;
        const char *source; // in the package
        const char *file;   // a file of it, and its content
        const char *content;
    } cases[] = {
        {"/volume1/VornUpgradeIndexdb.txz", "/volume1/VornUpgradeIndexdb.txz", "/indexdb.txz",
         "/indexdb.txz", "index"},
        {"/volume1/VornUpgradePackages/hello.spk", "/volume1/VornUpgradePackages", "/packages",
         "/packages/hello.spk", "package"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.failing);
        UpdaterBox u;
        Appliance(u);
        ASSERT_NO_FATAL_FAILURE(u.Build());
        Companions(u);
        FailSync(u, c.failing);
        hrxtest::RunResult r = u.Run({});
        ASSERT_EQ(r.status, 0) << updtest::Dump(r);
        EXPECT_EQ(u.Progress(), "R:0");
        EXPECT_TRUE(Has(r, kDone));
        EXPECT_TRUE(Has(r, std::string("fsync ") + c.failing + " fail [Input/output error]"))
            << updtest::Dump(r);
        EXPECT_TRUE(Has(r, std::string(c.staged) + " moved back to " + kPatch + c.source))
            << updtest::Dump(r);
        EXPECT_FALSE(u.Exists(c.staged));
        EXPECT_EQ(u.box.Read(kPatch + c.file), c.content);
        // The others are staged.
        EXPECT_TRUE(u.Exists("/volume1/VornUpgrade.tar"));
        EXPECT_EQ(u.box.Read("/volume1/VornUpgradeVornhdpackImg.txz"), "hdpack");
    }
}

TEST(UpdaterPostAction, StagingFailureEndsWith26AndLeavesNothingStaged)
{
    struct Case {
        const char *what;
        void (*setup)(UpdaterBox &);
        std::vector<std::string> args;
        std::string tmpfs; // size of a tmpfs at /volume2 ("" none)
        std::string line;  // the failure's own log line
        std::string cmd;   // the command of the failure line ("" none)
        int ret;           // and its result
    } cases[] = {
        {"a corrupt archive",
         [](UpdaterBox &u) { u.box.Write(kPatch + "/hda1.tgz", "not xz"); },
         {},
         "",
         "UPDTExecute(/usr/bin/xz -cd " + kPatch + "/hda1.tgz > /volume1/VornUpgrade.tar) fail.",
         "/usr/bin/xz -cd " + kPatch + "/hda1.tgz > /volume1/VornUpgrade.tar",
         1},
        {"xz killed by a signal after part of the archive",
         [](UpdaterBox &u) { WrapXz(u, "head -c 5000 /dev/zero\nkill -KILL $$\n"); },
         {},
         "",
         "UPDTExecute(/usr/bin/xz -cd " + kPatch + "/hda1.tgz > /volume1/VornUpgrade.tar) fail.",
         "/usr/bin/xz -cd " + kPatch + "/hda1.tgz > /volume1/VornUpgrade.tar",
         -1},
        {"an extraction that fills the volume (-x)",
         nullptr,
         {"-v", "/volume2", "-x"},
         "8K",
         "UPDTExecute(/usr/bin/xz -cd " + kPatch + "/hda1.tgz > /volume2/VornUpgrade.tar) fail.",
         "/usr/bin/xz -cd " + kPatch + "/hda1.tgz > /volume2/VornUpgrade.tar",
         1},
        {"a list that cannot be replaced",
         [](UpdaterBox &u) { u.box.Write("/volume1/checksum.vorn/keep", "a directory"); },
         {},
         "",
         "Failed to write checksum of /volume1/VornUpgrade.tar under /volume1",
         "",
         0},
        {"a volume that does not exist",
         nullptr,
         {"-v", "/volume9"},
         "",
         "UPDTExecute(/bin/mv -f " + kPatch + "/hda1.tgz /volume9/VornUpgrade.tar.gz) fail.",
         "/bin/mv -f " + kPatch + "/hda1.tgz /volume9/VornUpgrade.tar.gz",
         1},
        // The archive was moved: it goes back into the package, its only
        // other place, so that the package can be run again.
        {"a moved archive whose list cannot be replaced",
         [](UpdaterBox &u) {
             MoveArchive(u);
             u.box.Write("/volume1/checksum.vorn/keep", "a directory");
         },
         {},
         "",
         "Failed to write checksum of /volume1/VornUpgrade.tar.gz under /volume1",
         "",
         0},
        // Nothing counts as staged before it is on the medium; what was
        // moved out of the package goes back.
        {"a moved archive that cannot be synced",
         [](UpdaterBox &u) {
             MoveArchive(u);
             FailSync(u, "/volume1/VornUpgrade.tar.gz");
         },
         {},
         "",
         "fsync /volume1/VornUpgrade.tar.gz fail [Input/output error]",
         "",
         0},
        {"the volume's directory that cannot be synced",
         [](UpdaterBox &u) { FailSync(u, "/volume1"); },
         {},
         "",
         "fsync /volume1 fail [Input/output error]",
         "",
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        UpdaterBox u;
        Appliance(u);
        ASSERT_NO_FATAL_FAILURE(u.Build());
        Companions(u);
        u.box.Write(kBackup + "/mtd_zImage", "old");
        if (c.setup) {
            c.setup(u);
        }
        const std::string archive = u.box.Read(kPatch + "/hda1.tgz");
        std::string volume = "/volume1";
        hrxtest::RunResult r;
        if (c.tmpfs.empty()) {
            r = u.Run(c.args);
        } else {
            u.box.options.insert(u.box.options.end(), {"--tmpfs-volume", "/volume2", c.tmpfs});
            r = RunSavingVolume(u, c.args, "/volume2");
            volume = kSaved;
        }
        EXPECT_EQ(r.status, 26) << c.what << updtest::Dump(r);
        EXPECT_EQ(u.Progress(), "C:-26") << c.what;
        EXPECT_TRUE(Has(r, c.line)) << c.what << updtest::Dump(r);
        EXPECT_EQ(RunFailures(r), c.cmd.empty() ? 0 : 1) << c.what << updtest::Dump(r);
        if (!c.cmd.empty()) {
            EXPECT_TRUE(RunFailed(r, c.cmd, c.ret)) << c.what << updtest::Dump(r);
        }
        EXPECT_TRUE(Has(r, "Fail to move/extract hda1 and packages!!")) << c.what;
        EXPECT_TRUE(Has(r, Failed(26))) << c.what;
        EXPECT_EQ(u.UpdateLog().back(), Failed(26)) << c.what;
        EXPECT_FALSE(Has(r, kDone)) << c.what;
        for (const char *name : {"VornUpgrade.tar", "VornUpgrade.tar.gz", "VornUpgradePackages",
                                 "VornUpgradeIndexdb.txz", "VornUpgradeVornhdpackImg.txz"}) {
            EXPECT_FALSE(u.Exists(volume + "/" + name)) << c.what << " " << name;
        }
        // The archive and the companions stay in the package, or are back;
        // the flash backups are removed as after every run that got as far
        // as the post-action.
        EXPECT_EQ(u.box.Read(kPatch + "/hda1.tgz"), archive) << c.what;
        EXPECT_EQ(u.box.Read(kPatch + "/packages/hello.spk"), "package") << c.what;
        EXPECT_EQ(u.box.Read(kPatch + "/indexdb.txz"), "index") << c.what;
        EXPECT_EQ(u.box.Read(kPatch + "/vornhdpack_img.txz"), "hdpack") << c.what;
        EXPECT_FALSE(u.Exists(kBackup)) << c.what;
    }
}

TEST(UpdaterPostAction, OnlyWhatWasMovedOutGoesBackIntoThePackage)
{
    // The staging moved the archive and the companions out of the package,
    // then failed (the volume's directory cannot be synced). What root moved
    // out goes back; what a share user put at a staged name meanwhile stays
    // on the volume, and so does what cannot be moved back (the only copy),
    // with or without the flash rollback that follows.
    const std::string plain = "exec /run/sim/mv.real \"$@\"\n";
    // A share user replaces the archive on the volume once root has placed
    // it (the recorder does so right before root's first rename of the
    // staged name, as the move back starts).
    const std::string replace = plain;
    // Nothing on the volume can be moved back into the package. Within one
    // file system root renames it back; mv copies it back from another one
    // (a tmpfs volume at /volume2), and that copy fails.
    const std::string stuck =
        "case \"$4\" in /proc/self/fd/*/VornUpgrade*) exit 1;; esac\n" + plain;
    struct Case {
        const char *what;
        bool noFlash; // "noflashupdate": no rollback after the failure
        const std::string &mv;
        bool other = false; // the volume on a file system of its own (a tmpfs)
    } cases[] = {
        {"moved back", false, plain},
        {"moved back, no flash stage", true, plain},
        {"moved back from another file system", false, plain, true},
        {"replaced on the volume after the move", false, replace},
        {"replaced, no flash stage", true, replace},
        {"cannot be moved back", false, stuck, true},
    };
    struct Name {
        std::string staged, source, content;
    };
    const std::string source = kPatch + "/hda1.tgz";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const bool other = c.other;
        const std::string volume = other ? "/volume2" : "/volume1";
        // Where the volume's content is read afterwards.
        const std::string read = other ? kSaved : volume;
        const Name names[] = {
            {"/VornUpgradePackages/hello.spk", kPatch + "/packages/hello.spk", "package"},
            {"/VornUpgradeIndexdb.txz", kPatch + "/indexdb.txz", "index"},
            {"/VornUpgradeVornhdpackImg.txz", kPatch + "/vornhdpack_img.txz", "hdpack"},
        };
        const std::string staged = volume + "/VornUpgrade.tar.gz";
        UpdaterBox u;
        Appliance(u);
        ASSERT_NO_FATAL_FAILURE(u.Build());
        Companions(u);
        MoveArchive(u);
        FailSync(u, volume);
        if (c.noFlash) {
            u.box.Write(kPatch + "/noflashupdate", "");
        }
        WrapMv(u, c.mv);
        if (&c.mv == &replace) {
            u.box.options.insert(u.box.options.end(), {"--setenv", "HRX_SWAP_BEFORE_RENAME", staged,
                                                       "--setenv", "HRX_SWAP_KIND", "file"});
        }
        const std::string archive = u.box.Read(source);
        hrxtest::RunResult r;
        if (other) {
            u.box.options.insert(u.box.options.end(), {"--tmpfs-volume", volume, "16M"});
            r = RunSavingVolume(u, {"-v", volume}, volume);
        } else {
            r = u.Run({});
        }
        EXPECT_EQ(r.status, 26) << updtest::Dump(r);
        EXPECT_EQ(u.Progress(), "C:-26");
        EXPECT_TRUE(Has(r, "Fail to move/extract hda1 and packages!!")) << updtest::Dump(r);

        auto logged = [&](const std::string &text) {
            return std::count_if(r.syslog.begin(), r.syslog.end(), [&](const auto &e) {
                return e.text.find(text) != std::string::npos;
            });
        };
        if (&c.mv == &replace) {
            // Theirs is neither taken into the package nor removed.
            EXPECT_FALSE(u.Exists(source));
            EXPECT_EQ(u.box.Read(staged), "theirs\n");
            EXPECT_EQ(logged(staged + " is not what was moved out of " + source + ", it stays"), 1)
                << updtest::Dump(r);
        } else if (&c.mv == &stuck) {
            // Each logged once, and there it is afterwards.
            EXPECT_EQ(u.box.Read(read + "/VornUpgrade.tar.gz"), archive);
            EXPECT_FALSE(u.Exists(source));
            EXPECT_EQ(logged("fail to move " + staged + " back to " + source + ", it stays"), 1)
                << updtest::Dump(r);
        } else {
            EXPECT_EQ(u.box.Read(source), archive);
            EXPECT_FALSE(u.Exists(read + "/VornUpgrade.tar.gz"));
            EXPECT_EQ(logged(staged + " moved back to " + source), 1) << updtest::Dump(r);
        }
        const bool stays = &c.mv == &stuck;
        for (const Name &n : names) {
            SCOPED_TRACE(n.staged);
            EXPECT_EQ(u.box.Read(stays ? read + n.staged : n.source), n.content);
            EXPECT_FALSE(u.Exists(stays ? n.source : read + n.staged));
        }
    }
}

TEST(UpdaterPostAction, MigrationBackupCopiesThePatchFilesAndTheirLines)
{
    UpdaterBox u;
    std::string image;
    ASSERT_NO_FATAL_FAILURE(ApplianceWithRoot(u, &image));
    ASSERT_NO_FATAL_FAILURE(u.Build());
    Companions(u);
    u.box.Write(kPatch + "/zImage", "kernel");
    // Names from the package are neither options nor patterns.
    u.box.Write(kPatch + "/-n.cfg", "dash");
    u.box.Write(kPatch + "/boot[1].env", "brackets");
    PackageList(u, {"VERSION", "hda1.tgz", "updater", "ZIMAGE", "rd.bin", "-n.cfg", "boot[1].env"});
    hrxtest::RunResult r = u.Run({});
    ASSERT_EQ(r.status, 0) << updtest::Dump(r);
    EXPECT_TRUE(
        Has(r, "successfully backup image for System Migration in path (/tmpRoot/.vorn/patch)."))
        << updtest::Dump(r);

    // The system patch files only, the earlier copy gone.
    EXPECT_EQ(ImageDir(image, "/.vorn/patch"),
              (std::vector<std::string>{"-n.cfg", "VERSION", "boot[1].env", "checksum.vorn",
                                        "updater", "zImage"}));
    EXPECT_EQ(ImageFile(image, "/.vorn/patch/zImage"), "kernel");
    EXPECT_EQ(ImageFile(image, "/.vorn/patch/-n.cfg"), "dash");
    EXPECT_EQ(ImageFile(image, "/.vorn/patch/boot[1].env"), "brackets");
    EXPECT_EQ(ImageFile(image, "/.vorn/patch/VERSION"), u.box.Read(kPatch + "/VERSION"));
    EXPECT_EQ(ImageFile(image, "/.vorn/patch/updater"), u.box.Read(kPatch + "/updater"));
    // Their lines of the package's list, names compared without case.
    std::vector<std::string> lines = Lines(ImageFile(image, "/.vorn/patch/checksum.vorn"));
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"1001 1 VERSION 2 1", "1003 3 updater 4 3",
                                               "1004 4 ZIMAGE 5 4", "1006 6 -n.cfg 7 6",
                                               "1007 7 boot[1].env 8 7"}));
    // The staging went on.
    EXPECT_TRUE(u.Exists("/volume1/VornUpgrade.tar"));
}

TEST(UpdaterPostAction, MigrationFailureStopsOnlyDualHeadModels)
{
    struct Case {
        const char *what;
        bool dualHead;
        bool flexcradle;
        bool root;      // an ext4 root partition
        int extraFiles; // more system patch files, each with its line
        bool orphan;    // a system patch file without a line in the list
        int status;
        std::string line; // logged ("" none to check)
    } cases[] = {
        {"root partition cannot be mounted, dual-head", true, false, false, 0, false, 61,
         "fail to mount root partition at /tmpRoot"},
        {"root partition cannot be mounted, other model", false, false, false, 0, false, 0,
         "fail to mount root partition at /tmpRoot"},
        {"flexcradle dual-head: no backup at all", true, true, false, 0, false, 0, ""},
        {"33 system patch files, dual-head", true, false, true, 31, false, 61,
         "fail to get system patch file names"},
        {"a file without a line in the list, dual-head", true, false, true, 0, true, 61,
         "failed to get checksum, file(orphan), Error[1]"},
        // The copy is not made until it is on the medium.
        {"a copy that cannot be synced, dual-head", true, false, true, 0, false, 61,
         "fsync /tmpRoot/.vorn/patch/VERSION fail [Input/output error]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        UpdaterBox u;
        std::string image;
        if (c.root) {
            ASSERT_NO_FATAL_FAILURE(ApplianceWithRoot(u, &image));
        } else {
            Appliance(u);
        }
        if (c.dualHead) {
            u.system.info.Set("support_dual_head", "yes");
        }
        if (c.flexcradle) {
            u.system.info.Set("flexcradle", "yes");
        }
        ASSERT_NO_FATAL_FAILURE(u.Build());
        Companions(u);
        u.box.Write(kBackup + "/mtd_zImage", "old");
        std::vector<std::string> listed = {"VERSION", "updater"};
        for (int i = 0; i < c.extraFiles; ++i) {
            std::string name = "file" + std::to_string(i);
            u.box.Write(kPatch + "/" + name, name);
            listed.push_back(name);
        }
        if (c.orphan) {
            u.box.Write(kPatch + "/orphan", "no line");
        }
        PackageList(u, listed);
        if (c.line.rfind("fsync ", 0) == 0) {
            FailSync(u, "/tmpRoot/.vorn/patch/VERSION");
        }

        hrxtest::RunResult r = u.Run({});
        EXPECT_EQ(r.status, c.status) << c.what << updtest::Dump(r);
        if (!c.line.empty()) {
            EXPECT_TRUE(Has(r, c.line)) << c.what << updtest::Dump(r);
        }
        if (c.flexcradle) {
            EXPECT_FALSE(Has(r, "fail to mount root partition at /tmpRoot")) << c.what;
            EXPECT_FALSE(HasPrefix(r, "mount root partition failed.")) << c.what;
        }
        EXPECT_FALSE(u.Exists(kBackup)) << c.what;
        if (c.status == 0) {
            EXPECT_EQ(u.Progress(), "R:0") << c.what;
            EXPECT_TRUE(u.Exists("/volume1/VornUpgrade.tar")) << c.what;
            continue;
        }
        EXPECT_EQ(u.Progress(), "C:-61") << c.what;
        EXPECT_TRUE(Has(r, "Failed to backup image")) << c.what;
        EXPECT_TRUE(Has(r, Failed(61))) << c.what;
        // Nothing was staged.
        EXPECT_FALSE(Has(r, "Decompress hda1.tgz to VornUpgrade.tar")) << c.what;
        EXPECT_FALSE(u.Exists("/volume1/VornUpgrade.tar")) << c.what;
        EXPECT_TRUE(u.Exists(kPatch + "/packages/hello.spk")) << c.what;
    }
}

TEST(UpdaterPostAction, GroupAndSmallUpdatesHaveNone)
{
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-g"}, std::vector<std::string>{"-r", "/volume1"}}) {
        UpdaterBox u;
        Appliance(u);
        ASSERT_NO_FATAL_FAILURE(u.Build());
        Companions(u);
        hrxtest::RunResult r = u.Run(args);
        ASSERT_EQ(r.status, 0) << args[0] << updtest::Dump(r);
        EXPECT_FALSE(Has(r, "fail to mount root partition at /tmpRoot")) << args[0];
        EXPECT_FALSE(u.Exists("/volume1/VornUpgrade.tar")) << args[0];
        EXPECT_FALSE(u.Exists("/volume1/checksum.vorn")) << args[0];
        EXPECT_TRUE(u.Exists(kPatch + "/packages/hello.spk")) << args[0];
    }
}

TEST(UpdaterPostAction, WithoutAnArchiveOnlyTheCompanionsMove)
{
    UpdaterBox u;
    Appliance(u);
    u.package.archive = false;
    u.package.version.Set("extractsize", "10");
    ASSERT_NO_FATAL_FAILURE(u.Build());
    Companions(u);
    hrxtest::RunResult r = u.Run({});
    ASSERT_EQ(r.status, 0) << updtest::Dump(r);
    EXPECT_EQ(u.Progress(), "R:0");
    EXPECT_FALSE(u.Exists("/volume1/VornUpgrade.tar"));
    EXPECT_FALSE(u.Exists("/volume1/VornUpgrade.tar.gz"));
    EXPECT_FALSE(u.Exists("/volume1/checksum.vorn"));
    EXPECT_EQ(u.box.Read("/volume1/VornUpgradePackages/hello.spk"), "package");
    EXPECT_EQ(u.box.Read("/volume1/VornUpgradeVornhdpackImg.txz"), "hdpack");
    EXPECT_FALSE(Has(r, "Decompress hda1.tgz to VornUpgrade.tar"));
}

// Before the run reports completion, everything it placed is on the medium:
// each staged file (the package directory's content too), the list, the
// migration copy, and the directories that received them.
TEST(UpdaterPostAction, EverythingPlacedIsSyncedBeforeTheCompletion)
{
    UpdaterBox u;
    std::string image;
    ASSERT_NO_FATAL_FAILURE(ApplianceWithRoot(u, &image));
    ASSERT_NO_FATAL_FAILURE(u.Build());
    Companions(u);
    PackageList(u, {"VERSION", "updater"});
    Record(u);
    hrxtest::RunResult r = u.Run({});
    ASSERT_EQ(r.status, 0) << updtest::Dump(r);
    std::vector<std::string> rec = Recorded(u);
    auto at = [&](const std::string &line) {
        return std::find(rec.begin(), rec.end(), line) - rec.begin();
    };
    const long done = at("progress C:100");
    ASSERT_LT(done, static_cast<long>(rec.size())) << ::testing::PrintToString(rec);
    const long volume = at("fsync /volume1");
    for (const char *placed :
         {"/volume1/VornUpgrade.tar", "/volume1/checksum.vorn",
          "/volume1/VornUpgradePackages/hello.spk", "/volume1/VornUpgradePackages",
          "/volume1/VornUpgradeIndexdb.txz", "/volume1/VornUpgradeVornhdpackImg.txz"}) {
        EXPECT_LT(at(std::string("fsync ") + placed), volume)
            << placed << ::testing::PrintToString(rec);
    }
    EXPECT_LT(volume, done);
    const long root = at("fsync /tmpRoot");
    for (const char *copied :
         {"/tmpRoot/.vorn/patch/VERSION", "/tmpRoot/.vorn/patch/updater",
          "/tmpRoot/.vorn/patch/checksum.vorn", "/tmpRoot/.vorn/patch", "/tmpRoot/.vorn"}) {
        EXPECT_LT(at(std::string("fsync ") + copied), root)
            << copied << ::testing::PrintToString(rec);
    }
    EXPECT_LT(root, done);
}

// A share user swaps their own object in at a staged name while root moves
// what it staged back into the package (the staging failed: the volume's
// directory cannot be synced). Only root's object enters the package; theirs
// is never taken in under the package's name.
TEST(UpdaterPostAction, MoveBackTakesNothingSwappedInAtTheStagedName)
{
    // When root's move back starts, the staged object is renamed away and
    // theirs put in its place.
    const std::string swap =
        "case \"$4:$5\" in\n"
        "  /volume1/VornUpgradePackages:" +
        kPatch +
        "/packages)\n"
        "    /run/sim/mv.real -T \"$4\" /volume1/roots-packages\n"
        "    mkdir \"$4\" && echo theirs >\"$4\"/theirs.spk && chown -R 1000:1000 \"$4\";;\n"
        "  /volume1/VornUpgradeIndexdb.txz:" +
        kPatch +
        "/indexdb.txz)\n"
        "    /run/sim/mv.real -T \"$4\" /volume1/roots-indexdb\n"
        "    echo theirs >\"$4\" && chown 1000:1000 \"$4\";;\n"
        "esac\n"
        "exec /run/sim/mv.real \"$@\"\n";
    UpdaterBox u;
    Appliance(u);
    ASSERT_NO_FATAL_FAILURE(u.Build());
    Companions(u);
    FailSync(u, "/volume1");
    WrapMv(u, swap);
    hrxtest::RunResult r = u.Run({});
    EXPECT_EQ(r.status, 26) << updtest::Dump(r);
    EXPECT_FALSE(u.Exists(kPatch + "/packages/theirs.spk")) << updtest::Dump(r);
    EXPECT_NE(u.box.Read(kPatch + "/indexdb.txz"), "theirs\n");
    // Root's own are back in the package.
    EXPECT_EQ(u.box.Read(kPatch + "/packages/hello.spk"), "package");
    EXPECT_EQ(u.box.Read(kPatch + "/indexdb.txz"), "index");
}

// A share user puts a file of their own at the staged archive's name. Right
// after root extracted the archive there: root never writes a list for it,
// the staging fails, and no list is left on the volume. While root moves
// the archive (it is then in a room of root's, out of their reach): root's
// archive is placed over theirs, and only root's is listed.
TEST(UpdaterPostAction, NoListIsWrittenForAFileSwappedInAtTheArchivesName)
{
    const std::string theirs = "rm -f \"$T\" && echo theirs >\"$T\" && chown 1000:1000 \"$T\"\n";
    struct Case {
        const char *what;
        bool moved;
    } cases[] = {{"moved", true}, {"extracted", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        UpdaterBox u;
        Appliance(u);
        ASSERT_NO_FATAL_FAILURE(u.Build());
        Companions(u);
        const std::string archive = u.box.Read(kPatch + "/hda1.tgz");
        const std::string staged =
            c.moved ? "/volume1/VornUpgrade.tar.gz" : "/volume1/VornUpgrade.tar";
        if (c.moved) {
            MoveArchive(u);
            WrapMv(u, "/run/sim/mv.real \"$@\" || exit $?\nT=" + staged +
                          "\n"
                          "[ \"$5\" = VornUpgrade.tar.gz ] || exit 0\n" +
                          theirs);
        } else {
            WrapXz(u, "/run/sim/xz.real \"$@\" || exit $?\nT=" + staged + "\n" + theirs);
        }
        hrxtest::RunResult r = u.Run({});
        if (c.moved) {
            EXPECT_EQ(r.status, 0) << updtest::Dump(r);
            EXPECT_EQ(u.box.Read(staged), archive);
            ExpectListDescribes(u.box.Read("/volume1/checksum.vorn"), "VornUpgrade.tar.gz",
                                archive);
            continue;
        }
        EXPECT_EQ(r.status, 26) << updtest::Dump(r);
        EXPECT_EQ(u.Progress(), "C:-26");
        EXPECT_FALSE(u.Exists("/volume1/checksum.vorn")) << u.box.Read("/volume1/checksum.vorn");
        // Theirs never enters the package; at the extracted archive's name,
        // which root clears, it is unlinked as any file there.
        EXPECT_NE(u.box.Read(kPatch + "/hda1.tgz"), "theirs\n");
        EXPECT_FALSE(u.Exists(staged));
    }
}

namespace {

// The names at the volume's top that hold ".aside." or are rooms of the
// staging ("<staged name>.XXXXXX").
std::vector<std::string> Scratch(const UpdaterBox &u, const std::string &volume = "/volume1")
{
    std::vector<std::string> found;
    for (const auto &e : std::filesystem::directory_iterator(u.box.Path(volume))) {
        const std::string n = e.path().filename().string();
        if (n.ends_with(".roots")) {
            continue; // the test's own share user's
        }
        if (n.find(".aside.") != std::string::npos ||
            (n.starts_with("VornUpgrade") && n.find('.', std::strlen("VornUpgrade")) != n.npos &&
             !n.ends_with(".tar") && !n.ends_with(".tar.gz") && !n.ends_with(".txz")) ||
            n.starts_with("checksum.vorn.")) {
            found.push_back(n);
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

} // namespace

// A share user swaps their own object in at a staged name as root starts to
// move what it staged back into the package (the recorder does so right
// before root's first rename of the staged name). Root checks what it took
// where nobody else can reach it, before the package: theirs goes back where
// it stood on the volume, whole, and nothing of theirs enters the package.
// Root's own stays where the share user put it.
TEST(UpdaterPostAction, WhatIsSwappedInAsTheMoveBackStartsStaysOnTheVolume)
{
    struct Case {
        const char *staged;
        const char *kind; // what the share user puts there
        std::string source;
        const char *mine; // root's own file, below the renamed staged name
        const char *content;
        const char *theirs; // their file, at the staged name
    } cases[] = {
        {"/volume1/VornUpgradePackages", "dir", kPatch + "/packages", "/hello.spk", "package",
         "/theirs"},
        {"/volume1/VornUpgradeIndexdb.txz", "dir", kPatch + "/indexdb.txz", "", "index", "/theirs"},
        {"/volume1/VornUpgradeIndexdb.txz", "file", kPatch + "/indexdb.txz", "", "index", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.staged) + " " + c.kind);
        UpdaterBox u;
        Appliance(u);
        ASSERT_NO_FATAL_FAILURE(u.Build());
        Companions(u);
        FailSync(u, "/volume1");
        u.box.options.insert(u.box.options.end(), {"--setenv", "HRX_SWAP_BEFORE_RENAME", c.staged,
                                                   "--setenv", "HRX_SWAP_KIND", c.kind});
        hrxtest::RunResult r = u.Run({});
        EXPECT_EQ(r.status, 26) << updtest::Dump(r);
        EXPECT_TRUE(Has(r, std::string(c.staged) + " is not what was moved out of " + c.source +
                               ", it stays"))
            << updtest::Dump(r);
        // Nothing stands at the package's name, nor set aside there.
        EXPECT_FALSE(u.Exists(c.source)) << updtest::Dump(r);
        const std::string name = c.source.substr(c.source.rfind('/') + 1);
        for (const auto &e : std::filesystem::directory_iterator(u.box.Path(kPatch))) {
            EXPECT_FALSE(e.path().filename().string().starts_with(name + "."))
                << e.path() << updtest::Dump(r);
        }
        // Theirs is back at the staged name, still theirs.
        EXPECT_EQ(u.box.Read(std::string(c.staged) + c.theirs), "theirs\n");
        struct stat st;
        ASSERT_EQ(lstat(u.box.Path(c.staged).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 1000u);
        EXPECT_EQ(u.box.Read(std::string(c.staged) + ".roots" + c.mine), c.content);
        EXPECT_TRUE(Scratch(u).empty()) << ::testing::PrintToString(Scratch(u));
    }
}

// An earlier staging at a staged name (root's tree, as an earlier run, an
// older updater or root by hand left it) is replaced: nothing of it stays,
// under any name. A tree holding anything of another user's is moved aside
// whole, unchanged, beside where it stood.
TEST(UpdaterPostAction, AnEarlierStagingIsReplacedAndAForeignTreeMovedAsideWhole)
{
    struct Case {
        const char *what;
        bool again;          // the package run before, then unpacked afresh
        int topUid, fileUid; // owners of the earlier tree and of its file
        const char *why;     // "" when it is an earlier staging
    } cases[] = {
        {"the same package run again", true, 0, 0, ""},
        {"root's earlier tree", false, 0, 0, ""},
        {"a share user's file in root's directory", false, 0, 1000,
         "/volume1/VornUpgradePackages/sub/old.spk is owned by uid 1000"},
        {"a share user's directory", false, 1000, 1000,
         "/volume1/VornUpgradePackages is owned by uid 1000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        UpdaterBox u;
        Appliance(u);
        ASSERT_NO_FATAL_FAILURE(u.Build());
        Companions(u);
        if (c.again) {
            hrxtest::RunResult first = u.Run({});
            ASSERT_EQ(first.status, 0) << updtest::Dump(first);
            Companions(u);
        } else {
            u.box.Write("/volume1/VornUpgradePackages/sub/old.spk", "old");
            ASSERT_EQ(lchown(u.box.Path("/volume1/VornUpgradePackages/sub/old.spk").c_str(),
                             c.fileUid, c.fileUid),
                      0);
            ASSERT_EQ(
                lchown(u.box.Path("/volume1/VornUpgradePackages").c_str(), c.topUid, c.topUid), 0);
        }
        hrxtest::RunResult r = u.Run({});
        ASSERT_EQ(r.status, 0) << updtest::Dump(r);
        EXPECT_EQ(u.box.Read("/volume1/VornUpgradePackages/hello.spk"), "package");
        EXPECT_FALSE(u.Exists("/volume1/VornUpgradePackages/sub"));
        std::vector<std::string> scratch = Scratch(u);
        if (std::strlen(c.why) == 0) {
            EXPECT_TRUE(scratch.empty()) << ::testing::PrintToString(scratch) << updtest::Dump(r);
            EXPECT_EQ(updtest::IndexOfContaining(r, "moved aside"), -1) << updtest::Dump(r);
            continue;
        }
        ASSERT_EQ(scratch.size(), 1u) << ::testing::PrintToString(scratch) << updtest::Dump(r);
        EXPECT_TRUE(scratch[0].starts_with("VornUpgradePackages.aside.")) << scratch[0];
        const std::string aside = "/volume1/" + scratch[0] + "/VornUpgradePackages";
        EXPECT_EQ(u.box.Read(aside + "/sub/old.spk"), "old");
        struct stat st;
        ASSERT_EQ(lstat(u.box.Path(aside + "/sub/old.spk").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, static_cast<uid_t>(c.fileUid));
        ASSERT_EQ(lstat(u.box.Path(aside).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, static_cast<uid_t>(c.topUid));
        EXPECT_TRUE(
            Has(r, std::string("[/volume1/VornUpgradePackages] is not an earlier staging (") +
                       c.why + "): moved aside whole"))
            << updtest::Dump(r);
    }
}

// The package on a file system of its own (/volume2, a tmpfs), the volume
// (/volume1, a small tmpfs) without room for the extraction: the archive's
// move to /volume1 is a copy. Its list describes it all the same; a failure after the move puts
// the archive back into the package, and a run again stages it.
TEST(UpdaterPostAction, AMovedArchiveKeepsItsListAcrossFileSystems)
{
    const std::string pkg = "/volume2/upd@te";
    const std::string saved = "/tmp/saved-package";
    // Copies the package to /volume2, runs it there, and keeps a copy of the
    // package (the tmpfs goes with the sandbox).
    auto run = [&](UpdaterBox &u, bool copy) {
        std::string emulator = hrxtest::TargetEmulator();
        std::string cmd = copy ? "cp -a /run/sim/pkg " + pkg + " && " : "";
        cmd += (emulator.empty() ? "" : emulator + " ") + pkg + "/updater";
        cmd += "; s=$?; rm -rf " + saved + "; cp -a " + pkg + " " + saved + "; mkdir -p " + kSaved +
               " && cp -a /volume1/. " + kSaved + "/; exit $s";
        return u.box.RunHost({"/bin/sh", "-c", cmd});
    };
    struct Case {
        const char *what;
        bool fail; // the volume's directory cannot be synced
    } cases[] = {{"staged", false}, {"failed after the move", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        UpdaterBox u;
        Appliance(u);
        ASSERT_NO_FATAL_FAILURE(u.Build());
        Companions(u);
        if (c.fail) {
            FailSync(u, "/volume1");
        }
        u.box.options.insert(u.box.options.end(), {"--tmpfs-volume", "/volume2", "64M",
                                                   "--tmpfs-volume", "/volume1", "4M"});
        const std::string archive = u.box.Read(kPatch + "/hda1.tgz");
        // /volume1's tmpfs hides the package built there.
        ASSERT_EQ(
            hrxtest::RunCommand({"/bin/cp", "-a", u.box.Path(kPatch), u.box.Path("/run/sim/pkg")})
                .status,
            0);
        hrxtest::RunResult r = run(u, true);
        if (!c.fail) {
            ASSERT_EQ(r.status, 0) << updtest::Dump(r);
            EXPECT_EQ(u.box.Read(kSaved + "/VornUpgrade.tar.gz"), archive);
            ExpectListDescribes(u.box.Read(kSaved + "/checksum.vorn"), "VornUpgrade.tar.gz",
                                archive);
            EXPECT_FALSE(u.Exists(saved + "/hda1.tgz"));
            EXPECT_EQ(u.box.Read(kSaved + "/VornUpgradePackages/hello.spk"), "package");
            EXPECT_TRUE(Scratch(u, kSaved).empty()) << ::testing::PrintToString(Scratch(u, kSaved));
            continue;
        }
        EXPECT_EQ(r.status, 26) << updtest::Dump(r);
        EXPECT_EQ(u.box.Read(saved + "/hda1.tgz"), archive) << updtest::Dump(r);
        EXPECT_FALSE(u.Exists(kSaved + "/VornUpgrade.tar.gz"));
        EXPECT_EQ(u.box.Read(saved + "/packages/hello.spk"), "package");
        EXPECT_TRUE(Scratch(u, kSaved).empty()) << ::testing::PrintToString(Scratch(u, kSaved));
    }
}

// What a run cut off in the staging leaves at the volume's top, laid out as
// the cut leaves it: the next run of the same package recovers each, gives
// the package back what it lacks, and leaves nothing of it behind.
TEST(UpdaterPostAction, WhatACutStagingLeftIsRecoveredByTheNextRun)
{
    struct Case {
        const char *what;
        const char *room;     // at the volume's top
        const char *entry;    // in it, with a file below or ""
        const char *file;     // that file, in the entry ("" the entry is the file)
        const char *takeFrom; // moved from the package into the room ("" none)
        uid_t owner;          // of the file
        bool aside;           // moved aside whole
    } cases[] = {
        {"packages between the two renames", "VornUpgradePackages.Ab12Cd", "VornUpgradePackages",
         "", "packages", 0, false},
        {"a partial copy of packages", "VornUpgradePackages.Ab12Cd", "VornUpgradePackages",
         "/partial.spk", "", 0, false},
        {"the archive between the two renames", "VornUpgrade.tar.gz.Ab12Cd", "VornUpgrade.tar.gz",
         "", "hda1.tgz", 0, false},
        {"the list's room", "checksum.vorn.Ab12Cd", "checksum.vorn", "", "", 0, false},
        {"the list's temporary list", "checksum.vorn.Ab12Cd", "checksum.vorn.x1Y2z3", "", "", 0,
         false},
        {"root's earlier staging being judged", "VornUpgradePackages.Ab12Cd", "VornUpgradePackages",
         "/old.spk", "", 0, false},
        {"a share's tree being judged", "VornUpgradePackages.Ab12Cd", "VornUpgradePackages",
         "/theirs.spk", "", 1000, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        UpdaterBox u;
        Appliance(u);
        ASSERT_NO_FATAL_FAILURE(u.Build());
        Companions(u);
        const std::string archive = u.box.Read(kPatch + "/hda1.tgz");
        const std::string room = std::string("/volume1/") + c.room;
        const std::string entry = room + "/" + c.entry;
        ASSERT_EQ(mkdir(u.box.Path(room).c_str(), 0700), 0);
        if (std::strlen(c.takeFrom) != 0) {
            ASSERT_EQ(
                rename(u.box.Path(kPatch + "/" + c.takeFrom).c_str(), u.box.Path(entry).c_str()),
                0);
        } else if (std::strlen(c.file) != 0) {
            u.box.Write(entry + c.file, "earlier");
            ASSERT_EQ(lchown(u.box.Path(entry + c.file).c_str(), c.owner, c.owner), 0);
        } else {
            u.box.Write(entry, "a list");
        }
        hrxtest::RunResult r = u.Run({});
        ASSERT_EQ(r.status, 0) << updtest::Dump(r);
        EXPECT_FALSE(u.Exists(room)) << updtest::Dump(r);
        // Everything staged, the package's own parts from the package.
        EXPECT_EQ(u.box.Read("/volume1/VornUpgradePackages/hello.spk"), "package");
        EXPECT_FALSE(u.Exists("/volume1/VornUpgradePackages/partial.spk"));
        EXPECT_FALSE(u.Exists("/volume1/VornUpgradePackages/old.spk"));
        EXPECT_TRUE(u.Exists("/volume1/VornUpgrade.tar"));
        EXPECT_EQ(u.box.Read(kPatch + "/hda1.tgz"), archive);
        std::vector<std::string> scratch = Scratch(u);
        if (!c.aside) {
            EXPECT_TRUE(scratch.empty()) << ::testing::PrintToString(scratch) << updtest::Dump(r);
            continue;
        }
        ASSERT_EQ(scratch.size(), 1u) << ::testing::PrintToString(scratch);
        EXPECT_EQ(u.box.Read("/volume1/" + scratch[0] + "/" + c.entry + c.file), "earlier");
    }
}
