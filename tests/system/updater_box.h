// A simulated appliance for runs of the updater: an installed system in T,
// an update package with the updater binary in it, and readers for what a run
// leaves behind (progress line, message file, update log, syslog, journal).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hrxtest/support.h"
#include "simpkg/package.h"

namespace updtest {

inline constexpr char kPatchDir[] = "/volume1/upd@te";
// A second volume on a file system of its own (an ext4 image of T attached
// as kOtherVolumeDevice), mounted by the run itself: see
// PackageOnTheOtherVolume.
inline constexpr char kOtherVolume[] = "/volume2";
inline constexpr char kOtherVolumeDevice[] = "/dev/md2";

class UpdaterBox {
public:
    hrxtest::Sandbox box;
    simpkg::System system = simpkg::DefaultSystem();
    simpkg::Package package = simpkg::DefaultPackage();

    // Runner options of every run: an installed system ("/initrd") and the
    // appliance's default flash with the device layer (system call 405
    // included). NetInstall() drops "/initrd".
    UpdaterBox();
    void NetInstall();

    // Writes the system into T and the package with the updater into dir.
    void Build(const std::string &dir = kPatchDir);
    // A file of T by its path inside, made executable.
    void Script(const std::string &inside, const std::string &body);
    // An image file of T (a sparse file of bytes, or an ext4 file system
    // holding the tree of a system) bound as the block device dev.
    void BlockDevice(const std::string &dev, unsigned long long bytes);
    void DiskWithSystem(const std::string &dev, const simpkg::System *system);

    // The eMMC boot partition of an eMMC model as /dev/sda4: an ext4 image
    // with the old boot files "zImage", "rd.bin", "vendor" and their list,
    // written afresh before every run (sim/fixtures/hrx-emmc-fixture).
    void EmmcBootPartition();

    // Runs <dir>/updater with args (program path as given in argv0 when set).
    hrxtest::RunResult Run(const std::vector<std::string> &args,
                           const std::string &argv0 = std::string(kPatchDir) + "/updater");

    // The progress line up to its second colon ("A:-21"); "" without a file.
    // Fails the test when what follows is not blanks only.
    std::string Progress() const;
    // The value of extramsg in the message file; "" when absent.
    std::string ExtraMessage() const;
    // The texts of the update log (time stamp and tab removed).
    std::vector<std::string> UpdateLog() const;
    // The device layer's journal lines of system call 405.
    std::vector<std::string> Sys405Calls() const;
    bool Exists(const std::string &inside) const;
};

// Image bytes that nothing in the flash holds: a sequence seeded by the name.
inline std::vector<uint8_t> SeededImage(const std::string &name, uint32_t len)
{
    uint32_t x = 2166136261u;
    for (char c : name)
        x = (x ^ static_cast<uint8_t>(c)) * 16777619u;
    std::vector<uint8_t> out(len);
    for (uint8_t &b : out) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return out;
}

// Whether have holds exactly want's bytes; else where the two first differ.
inline ::testing::AssertionResult SameBytes(const std::vector<uint8_t> &want,
                                            const std::vector<uint8_t> &have)
{
    if (want.size() != have.size()) {
        return ::testing::AssertionFailure() << have.size() << " bytes, expected " << want.size();
    }
    auto d = std::mismatch(want.begin(), want.end(), have.begin());
    if (d.first == want.end()) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "first difference at offset " << (d.first - want.begin());
}

// Moves the package that Build wrote at kPatchDir onto the other volume, as
// "<kOtherVolume>/upd@te": T's directory goes into a new ext4 image of
// sizeMiB MiB (root's at 0755), attached as kOtherVolumeDevice. Runs must
// mount it first (OtherVolumeArgv): moves between it and /volume1 then
// cross file systems, so mv copies.
void PackageOnTheOtherVolume(UpdaterBox &u, unsigned sizeMiB);
// The shell line that mounts the other volume (exit 125 when it cannot).
std::string MountTheOtherVolume();
// The argv of a run of the program at inside (a path on the other volume,
// args after it) through a shell that mounts the other volume first
// (exit 125 when it cannot), for UpdaterBox::box.RunHost.
std::vector<std::string> OtherVolumeArgv(const std::string &inside,
                                         const std::vector<std::string> &args = {});
// Copies the directory at inside (a path on the other volume) from its
// image out to the host directory dest (made, and emptied first), between
// runs; false with *err when debugfs cannot.
bool CopyFromTheOtherVolume(const UpdaterBox &u, const std::string &inside, const std::string &dest,
                            std::string *err);
// The names at the top of the other volume, between runs.
std::vector<std::string> OtherVolumeTop(const UpdaterBox &u);

// Whether list is exactly the one entry line that the staging writes for
// data staged as name: the CRC and size "cksum -o 3" prints, the name, the
// sample offset plus the size, and the sum of the four bytes at that offset.
::testing::AssertionResult ListDescribes(const std::string &list, const std::string &name,
                                         const std::string &data);

// The message texts of a run's syslog with the "file:line " prefix removed;
// messages at another priority than LOG_ERR are marked "[pri N] ".
std::vector<std::string> Messages(const hrxtest::RunResult &r);
// Whether a message equals text (Has) or starts with it (HasPrefix).
bool Has(const hrxtest::RunResult &r, std::string_view text);
bool HasPrefix(const hrxtest::RunResult &r, std::string_view prefix);
// Index of the first message equal to text, or that contains part; -1 when none.
int IndexOf(const hrxtest::RunResult &r, std::string_view text);
int IndexOfContaining(const hrxtest::RunResult &r, std::string_view part);
// Everything a run printed and logged, for failure output.
std::string Dump(const hrxtest::RunResult &r);

} // namespace updtest
