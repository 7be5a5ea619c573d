// The power goes at a file operation of the staging (the system archive
// extracted or moved onto the volume, its checksum list, the companions
// moved to their staged names), the appliance comes back (/tmp empty, the
// volume as the cut left it) and the same package is run again, as a user
// would. The second run must either complete (exit 0) with everything
// staged: the archive as VornUpgrade.tar or VornUpgrade.tar.gz, a
// checksum.vorn that describes it, VornUpgradePackages holding the
// package's packages tree, and the two .txz; or fail with the package whole,
// every file it had byte for byte, or, for what the cut run had already
// placed whole, under its staged name. Never exit 0 with a part missing.
// Each point is run again twice: as it comes, and with the volume's sync
// failing, so that the second run's rollback has to put back into the
// package what it moved out of it, and must not remove what the package has
// only on the volume.
//
// Either way nothing of the updater's own stays on the volume: no room, no
// temporary list, no "*.aside.*", nothing in the package that it did not
// ship; and no blocks held by a name nobody looks at (every file on the
// volume has one link, the staged archive included).
//
// Three packages with hda1.tgz, packages/, indexdb.txz and
// vornhdpack_img.txz, which skip the flash stage ("noflashupdate"), so that
// the run is mostly its staging: the archive extracted (the volume has room),
// moved on one file system (the extract sizes exceed the volume's room), and
// moved with the package on a volume of its own (an ext4 image at /volume2),
// where mv copies the archive and the companions across.
//
// Cut points are properties of a clean run's journal, never call numbers:
// every file operation the device layer saw on the volume (and on the
// package's directory when it lies on the other volume), "watch" in
// sim/README.md. Natively every one is cut; under the target's emulator a
// spread of each kind of operation and program (hrxtest/matrix.h). The
// points are dealt out to shards, one test each, so that they run side by
// side. What a killed program wrote stays in the page cache here, which a
// real power cut would lose: the matrix shows the states a cut leaves between
// two operations.
//
// Natively some 120 cut points (about 30 for each archive on one file
// system, 60 across two, where mv copies file by file), each cut and run
// again twice: 480 runs, some 40 minutes of test time at a load of 35 on an
// 8-core machine, under 7 minutes with six tests side by side. A spread
// (HRXTEST_MATRIX=spread, and under the emulator) takes about 20 points of
// each configuration.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "hrxtest/matrix.h"
#include "simflash/flash.h"
#include "updater_box.h"

using updtest::kPatchDir;
using updtest::UpdaterBox;

namespace {

namespace fs = std::filesystem;

const std::string kSim = "/run/sim";
const std::string kVolume = "/volume1";
// A guard against a hung run, generous for the emulator on a loaded machine.
constexpr int kRunGuardSeconds = 600;

// What a plain update may leave at the volume's top besides what was there.
const std::set<std::string> kStagedNames = {
    "VornUpgrade.tar",        "VornUpgrade.tar.gz",           "VornUpgradePackages",
    "VornUpgradeIndexdb.txz", "VornUpgradeVornhdpackImg.txz", "checksum.vorn"};

struct Config {
    const char *name;
    bool move;   // the extract sizes exceed the volume's room: the archive is moved
    bool across; // the package lies on the other volume
    int shards;  // tests its cut points are dealt out to
};
const Config kConfigs[] = {
    {"Extracted", false, false, 6},
    {"Moved", true, false, 6},
    // mv copies file by file: twice the points.
    {"MovedAcrossFileSystems", true, true, 12},
};

// A tree by relative path: a file's bytes, "<dir>" for a directory, "-> "
// and the target for a link.
using Tree = std::map<std::string, std::string>;

Tree ReadTree(const std::string &host)
{
    Tree t;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(host, ec))) {
        return t;
    }
    for (auto it = fs::recursive_directory_iterator(host); it != fs::end(it); ++it) {
        const std::string rel = it->path().lexically_relative(host).string();
        const fs::file_status st = it->symlink_status();
        if (fs::is_symlink(st)) {
            t[rel] = "-> " + fs::read_symlink(it->path()).string();
        } else if (fs::is_directory(st)) {
            t[rel] = "<dir>";
        } else {
            std::ifstream in(it->path(), std::ios::binary);
            t[rel] = std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    return t;
}

// The entries of t under dir ("packages"), relative to it.
Tree Under(const Tree &t, const std::string &dir)
{
    Tree sub;
    for (const auto &[path, data] : t) {
        if (path.starts_with(dir + "/")) {
            sub[path.substr(dir.size() + 1)] = data;
        }
    }
    return sub;
}

std::string Describe(const Tree &want, const Tree &have)
{
    std::string d;
    for (const auto &[path, data] : want) {
        auto h = have.find(path);
        if (h == have.end()) {
            d += " " + path + " missing;";
        } else if (h->second != data) {
            d += " " + path + " differs;";
        }
    }
    for (const auto &[path, data] : have) {
        if (want.count(path) == 0) {
            d += " " + path + " extra;";
        }
    }
    return d;
}

std::set<std::string> TopNames(const std::string &host)
{
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(host)) {
        names.insert(e.path().filename().string());
    }
    return names;
}

// One appliance: an installed RAID model whose package skips the flash
// stage ("noflashupdate"), with an archive and the three companions.
class Staging {
public:
    UpdaterBox u;
    const Config c;
    const std::string package; // the package's directory inside
    Tree before;               // the package as unpacked
    std::set<std::string> volumeBefore;
    std::string archive; // hda1.tgz
    std::string tar;     // what it holds

    explicit Staging(const Config &config)
        : c(config),
          package(config.across ? std::string(updtest::kOtherVolume) + "/upd@te" : kPatchDir)
    {
        u.system.info.Set("supportraid", "yes");
        u.BlockDevice("/dev/md0", 64ull << 20);
        u.box.timeoutSeconds = kRunGuardSeconds;
    }

    void Build()
    {
        ASSERT_NO_FATAL_FAILURE(u.Build());
        std::string err;
        ASSERT_TRUE(simflash::CreateFlash(u.box.Path(kSim), simflash::DefaultFlash(), &err)) << err;
        const std::string p = kPatchDir;
        // The run skips the flash stage and goes to the post-action.
        u.box.Write(p + "/noflashupdate", "");
        u.box.Write(p + "/packages/hello.spk", "hello package\n");
        u.box.Write(p + "/packages/base/base.spk", std::string(40000, 'b'));
        u.box.Write(p + "/indexdb.txz", "index of build 8100\n");
        const std::vector<uint8_t> img = updtest::SeededImage("vornhdpack_img.txz", 70000);
        u.box.Write(p + "/vornhdpack_img.txz", std::string(img.begin(), img.end()));
        if (c.move) {
            // Extract sizes no volume has room for.
            std::string version;
            std::istringstream in(u.box.Read(p + "/VERSION"));
            for (std::string line; std::getline(in, line);) {
                if (!line.starts_with("packageextractsize=")) {
                    version += line + "\n";
                }
            }
            u.box.Write(p + "/VERSION", version + "packageextractsize=\"999999999\"\n");
        }
        archive = u.box.Read(p + "/hda1.tgz");
        hrxtest::RunResult x =
            hrxtest::RunCommand({"/usr/bin/xz", "-dc", u.box.Path(p + "/hda1.tgz")});
        ASSERT_EQ(x.status, 0) << x.err;
        tar = x.out;
        ASSERT_FALSE(tar.empty());
        if (c.across) {
            ASSERT_NO_FATAL_FAILURE(updtest::PackageOnTheOtherVolume(u, 16));
        }
        volumeBefore = TopNames(u.box.Path(kVolume));
        before = Package();
        ASSERT_EQ(before.count("hda1.tgz"), 1u);
        ASSERT_EQ(before.count("packages/base/base.spk"), 1u);
    }

    void Conf(const std::string &rules)
    {
        std::string err;
        ASSERT_TRUE(simflash::WriteConf(u.box.Path(kSim), Watch() + rules, &err)) << err;
    }
    std::string Watch() const
    {
        return "watch " + kVolume + "\n" + (c.across ? "watch " + package + "\n" : "");
    }

    hrxtest::RunResult Run()
    {
        if (c.across) {
            return u.box.RunHost(updtest::OtherVolumeArgv(package + "/updater"));
        }
        return u.Run({}, package + "/updater");
    }

    // The appliance starts again: /tmp (a tmpfs) is empty.
    void Reboot()
    {
        for (const auto &e : fs::directory_iterator(u.box.Path("/tmp"))) {
            fs::remove_all(e.path());
        }
        std::string err;
        ASSERT_TRUE(simflash::RebootWindows(u.box.Path(kSim), simflash::DefaultFlash(), &err))
            << err;
    }

    // The package's tree as it is now (between runs).
    Tree Package() const
    {
        if (!c.across) {
            return ReadTree(u.box.Path(package));
        }
        const std::string copy = u.box.Tree() + "/package.seen";
        std::string err;
        EXPECT_TRUE(updtest::CopyFromTheOtherVolume(u, package, copy, &err)) << err;
        Tree t = ReadTree(copy);
        fs::remove_all(copy);
        return t;
    }

    std::vector<simflash::JournalEntry> FileOps() const
    {
        std::vector<simflash::JournalEntry> ops;
        for (const std::string &line : simflash::ReadJournal(u.box.Path(kSim))) {
            simflash::JournalEntry e;
            if (simflash::ParseJournalLine(line, &e) && e.kind == "file") {
                ops.push_back(e);
            }
        }
        return ops;
    }

    // The journal line of the operation the power went at.
    std::string CutCall() const
    {
        const std::vector<std::string> j = simflash::ReadJournal(u.box.Path(kSim));
        for (size_t i = 1; i < j.size(); ++i) {
            if (j[i] == "power cut") {
                return j[i - 1];
            }
        }
        return "(no cut)";
    }

    // What is wrong with the appliance after a run that ended with status:
    // empty when it is as the rules say.
    std::vector<std::string> Faults(int status) const
    {
        std::vector<std::string> f;
        const std::string volume = u.box.Path(kVolume);
        const Tree now = Package();
        if (status == 0) {
            ExpectEverythingStaged(&f);
        } else {
            // Only what the package had counts here; what it has besides is
            // a leftover (below). What the cut run had placed whole before
            // the power went may stay staged instead: the failing run did
            // not move it, and it is neither lost nor taken for a success.
            const Tree staged = StagedForm();
            for (const auto &[path, data] : before) {
                auto h = now.find(path);
                auto s = staged.find(path);
                if (h == now.end() && s != staged.end() && s->second == data) {
                    continue;
                }
                if (h == now.end() || h->second != data) {
                    f.push_back("the failed run leaves the package without " + path +
                                (h == now.end() ? "" : " as it was"));
                }
            }
        }
        // Nothing of ours stays.
        for (const std::string &name : TopNames(volume)) {
            if (volumeBefore.count(name) == 0 && kStagedNames.count(name) == 0) {
                f.push_back("left on the volume: " + name);
            }
        }
        for (const auto &[path, data] : now) {
            if (before.count(path) == 0) {
                f.push_back("left in the package: " + path);
            }
        }
        if (c.across) {
            for (const std::string &name : updtest::OtherVolumeTop(u)) {
                if (name != "upd@te" && name != "lost+found") {
                    f.push_back("left on " + std::string(updtest::kOtherVolume) + ": " + name);
                }
            }
        }
        // No blocks held by a name nobody sees: every file has one link.
        for (const auto &e : fs::recursive_directory_iterator(volume)) {
            struct stat st;
            if (lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink != 1) {
                f.push_back(e.path().lexically_relative(volume).string() + " has " +
                            std::to_string(st.st_nlink) + " links");
            }
        }
        return f;
    }

private:
    // What stands at the staged names, as the package's entries it came
    // from: VornUpgrade.tar.gz as hda1.tgz, VornUpgradePackages as packages
    // and its tree, the two staged .txz as the package's.
    Tree StagedForm() const
    {
        Tree t;
        const std::pair<const char *, const char *> files[] = {
            {"hda1.tgz", "VornUpgrade.tar.gz"},
            {"indexdb.txz", "VornUpgradeIndexdb.txz"},
            {"vornhdpack_img.txz", "VornUpgradeVornhdpackImg.txz"}};
        for (const auto &[from, to] : files) {
            const std::string at = kVolume + "/" + to;
            if (u.Exists(at)) {
                t[from] = u.box.Read(at);
            }
        }
        const std::string packages = u.box.Path(kVolume + "/VornUpgradePackages");
        std::error_code ec;
        if (fs::is_directory(fs::symlink_status(packages, ec))) {
            t["packages"] = "<dir>";
            for (const auto &[path, data] : ReadTree(packages)) {
                t["packages/" + path] = data;
            }
        }
        return t;
    }

    void ExpectEverythingStaged(std::vector<std::string> *f) const
    {
        const bool isTar = u.Exists(kVolume + "/VornUpgrade.tar");
        const bool isGz = u.Exists(kVolume + "/VornUpgrade.tar.gz");
        if (isTar == isGz) {
            f->push_back(isTar ? "both VornUpgrade.tar and VornUpgrade.tar.gz staged"
                               : "no archive staged");
        } else {
            const std::string name = isTar ? "VornUpgrade.tar" : "VornUpgrade.tar.gz";
            const std::string have = u.box.Read(kVolume + "/" + name);
            if (have != (isTar ? tar : archive)) {
                f->push_back(name + " is not the package's archive (" +
                             std::to_string(have.size()) + " bytes)");
            }
            const ::testing::AssertionResult list = updtest::ListDescribes(
                u.Exists(kVolume + "/checksum.vorn") ? u.box.Read(kVolume + "/checksum.vorn")
                                                     : std::string(),
                name, have);
            if (!list) {
                f->push_back("checksum.vorn does not describe " + name + ": " + list.message());
            }
        }
        const Tree staged = ReadTree(u.box.Path(kVolume + "/VornUpgradePackages"));
        if (staged != Under(before, "packages")) {
            f->push_back("VornUpgradePackages is not the package's packages:" +
                         Describe(Under(before, "packages"), staged));
        }
        const std::pair<const char *, const char *> txz[] = {
            {"indexdb.txz", "VornUpgradeIndexdb.txz"},
            {"vornhdpack_img.txz", "VornUpgradeVornhdpackImg.txz"}};
        for (const auto &[from, to] : txz) {
            const std::string at = kVolume + "/" + to;
            if (!u.Exists(at) || u.box.Read(at) != before.at(from)) {
                f->push_back(std::string(to) + (u.Exists(at) ? " is not " : " missing, from ") +
                             from);
            }
        }
    }
};

// One cut point: the Nth file operation (from 1) of a clean run.
struct Cut {
    uint32_t n;
    std::string call;  // its journal line, without the result
    std::string klass; // the kind of operation and the program: a class of the spread
};

// The kind of a file operation ("rename") and who made it.
std::string OpClass(const simflash::JournalEntry &e)
{
    return (e.args.empty() ? std::string("?") : e.args[0]) + " [" + e.program + "]";
}

void CleanCuts(const Config &c, std::vector<Cut> *cuts)
{
    Staging s(c);
    ASSERT_NO_FATAL_FAILURE(s.Build());
    ASSERT_NO_FATAL_FAILURE(s.Conf(""));
    hrxtest::RunResult r = s.Run();
    ASSERT_EQ(r.status, 0) << updtest::Dump(r);
    const std::vector<std::string> faults = s.Faults(r.status);
    ASSERT_TRUE(faults.empty()) << "a clean run: " << faults.front() << updtest::Dump(r);
    // With the flash stage skipped, every file operation is the staging's.
    uint32_t n = 0;
    for (const simflash::JournalEntry &e : s.FileOps()) {
        ++n;
        cuts->push_back(
            {n, e.call.substr(0, e.call.find(" -> ")) + " [" + e.program + "]", OpClass(e)});
    }
    ASSERT_FALSE(cuts->empty());
    std::printf("%s: %u file operations in a clean run\n", c.name, n);
}

// Cuts the power at one point, reboots, runs the package again (with the
// volume's sync failing when secondFails, so that the run fails and rolls its
// staging back); returns the table row, and fails the test where the second
// run ends otherwise than the rules allow.
std::string CutAndRunAgain(const Config &c, const Cut &cut, bool secondFails, bool *completed)
{
    Staging s(c);
    s.Build();
    s.Conf("cut-file " + std::to_string(cut.n) + "\n");
    if (testing::Test::HasFatalFailure()) {
        return "(no appliance)";
    }
    hrxtest::RunResult first = s.Run();
    EXPECT_EQ(first.status, 128 + 9) << cut.call << updtest::Dump(first);
    simflash::JournalEntry at;
    const std::string cutCall = s.CutCall();
    // The run up to the cut is the clean run: the power goes at an
    // operation of the same kind from the same program.
    EXPECT_TRUE(simflash::ParseJournalLine(cutCall, &at) && OpClass(at) == cut.klass)
        << "cut " << cut.n << " at " << cutCall << ", the clean run's " << cut.call;

    s.Reboot();
    s.Conf("");
    if (secondFails) {
        // The recorder (tests/system/probe/recorder.cpp) fails the sync.
        s.u.box.options.insert(s.u.box.options.end(), {"--preload", HRXTEST_RECORDER_PRELOAD,
                                                       "--setenv", "HRX_FSYNC_FAIL", kVolume});
    }
    hrxtest::RunResult second = s.Run();
    const std::vector<std::string> faults = s.Faults(second.status);
    *completed = second.status == 0 && faults.empty();
    std::string outcome =
        std::string(secondFails ? "failing: " : "") + "exit " + std::to_string(second.status);
    for (const std::string &f : faults) {
        outcome += "; " + f;
    }
    if (!faults.empty()) {
        ADD_FAILURE() << c.name << ": cut at " << cut.call << " (" << cut.n << "), then "
                      << (secondFails ? "a failing run: " : "a run: ") << outcome
                      << updtest::Dump(second);
    }
    char line[1024];
    std::snprintf(line, sizeof line, "%4u  %-100s  %s", cut.n, cut.call.c_str(), outcome.c_str());
    return line;
}

// (configuration, shard) of every test.
std::vector<std::tuple<int, int>> Shards()
{
    std::vector<std::tuple<int, int>> all;
    for (int c = 0; c < static_cast<int>(std::size(kConfigs)); ++c) {
        for (int shard = 0; shard < kConfigs[c].shards; ++shard) {
            all.emplace_back(c, shard);
        }
    }
    return all;
}

class UpdaterStagingPowerCut : public testing::TestWithParam<std::tuple<int, int>> {};

} // namespace

TEST_P(UpdaterStagingPowerCut, RunningThePackageAgainAfterACutInTheStaging)
{
    const Config &c = kConfigs[std::get<0>(GetParam())];
    const int shard = std::get<1>(GetParam());
    std::vector<Cut> all;
    ASSERT_NO_FATAL_FAILURE(CleanCuts(c, &all));
    std::vector<std::string> classes;
    for (const Cut &cut : all) {
        classes.push_back(cut.klass);
    }
    std::vector<Cut> mine;
    const std::vector<size_t> chosen = hrxtest::MatrixCases(classes, 2);
    for (size_t k = static_cast<size_t>(shard); k < chosen.size();
         k += static_cast<size_t>(c.shards)) {
        mine.push_back(all[chosen[k]]);
    }
    if (mine.empty()) {
        GTEST_SKIP() << "no cut points for this shard";
    }
    std::vector<std::string> table;
    size_t completed = 0;
    for (const Cut &cut : mine) {
        for (bool secondFails : {false, true}) {
            bool ok = false;
            table.push_back(CutAndRunAgain(c, cut, secondFails, &ok));
            completed += ok ? 1 : 0;
        }
    }
    std::printf("%s: this shard cuts %zu of %zu\n", c.name, mine.size(), all.size());
    std::printf("%4s  %-100s  %s\n", "cut", "operation (never reached the file system)",
                "second run");
    for (const std::string &l : table) {
        std::printf("%s\n", l.c_str());
    }
    std::printf("%zu of %zu second runs complete the update\n", completed, table.size());
}

INSTANTIATE_TEST_SUITE_P(Staging, UpdaterStagingPowerCut, testing::ValuesIn(Shards()),
                         [](const testing::TestParamInfo<std::tuple<int, int>> &info) {
                             return std::string(kConfigs[std::get<0>(info.param)].name) + "_Shard" +
                                    std::to_string(std::get<1>(info.param));
                         });
