// An eMMC model of the simulated appliance for system tests: an installed
// RAID model that boots from eMMC, the default NOR flash, and a package with
// a new boot loader, kernel, ramdisk and vendor image whose checksum list
// describes the boot-partition files. Unlike UpdaterBox::EmmcBootPartition,
// the boot partition's image is written once, when the appliance is built:
// runs over the same tree share it, as a second run after a power cut must.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "simflash/flash.h"
#include "simpkg/package.h"
#include "updater_box.h"

namespace emmctest {

using Bytes = std::vector<uint8_t>;
using Files = std::map<std::string, std::string>;

inline const std::string kSim = "/run/sim";
inline constexpr char kBootBackup[] = "/volume1/vornb@ckup";

struct Image {
    const char *file;
    uint32_t length;
};
// The flash partitions' images (the eMMC takes zImage, rd.bin and vendor).
inline const std::vector<Image> kImages = {
    {"RedBoot.msys", 90000}, {"zImage", 700000}, {"rd.bin", 1100000}, {"vendor", 3000}};

inline std::string Text(const Bytes &b)
{
    return std::string(b.begin(), b.end());
}

class EmmcAppliance {
public:
    updtest::UpdaterBox u;
    Files oldBoot; // the boot partition before the first run
    Files newBoot; // what a complete update leaves there

    EmmcAppliance()
    {
        u.system.info.Set("supportraid", "yes");
        u.system.info.Set("support_emmc_boot", "yes");
        u.BlockDevice("/dev/md0", 64ull << 20);
        u.box.options.insert(u.box.options.end(), {"--loop", "run/sim/img/emmc.img", "/dev/sda4"});
    }

    void Build()
    {
        ASSERT_NO_FATAL_FAILURE(u.Build());
        std::string err;
        ASSERT_TRUE(simflash::CreateFlash(u.box.Path(kSim), simflash::DefaultFlash(), &err)) << err;
        hrxtest::RunResult fixture = hrxtest::RunCommand(
            {hrxtest::SourceDir() + "/sim/fixtures/hrx-emmc-fixture", u.box.Tree()});
        ASSERT_EQ(fixture.status, 0) << fixture.err;
        std::string list;
        newBoot.clear();
        for (const Image &i : kImages) {
            const std::string data = Text(updtest::SeededImage(i.file, i.length));
            u.box.Write(std::string(updtest::kPatchDir) + "/" + i.file, data);
            if (std::string(i.file) != "RedBoot.msys") {
                list += simpkg::ChecksumLine(i.file, data);
                newBoot[i.file] = data;
            }
        }
        u.box.Write(std::string(updtest::kPatchDir) + "/checksum.vorn", list);
        newBoot["checksum.vorn"] = list;
        oldBoot = BootFiles();
        ASSERT_EQ(oldBoot.size(), 4u);
    }

    // Rules for the device layer (devlayer.conf).
    void Conf(const std::string &rules)
    {
        std::string err;
        ASSERT_TRUE(simflash::WriteConf(u.box.Path(kSim), rules, &err)) << err;
    }
    simflash::State State() const
    {
        simflash::State st{};
        std::string err;
        EXPECT_TRUE(simflash::ReadState(u.box.Path(kSim), &st, &err)) << err;
        return st;
    }
    Bytes Flash() const { return simflash::ReadImage(u.box.Path(kSim), 0, State().flash_size); }
    std::vector<std::string> Journal() const { return simflash::ReadJournal(u.box.Path(kSim)); }

    // The regular files in the boot partition's top directory, read from its
    // image on the build machine.
    Files BootFiles() const
    {
        const std::string img = u.box.Path("/run/sim/img/emmc.img");
        hrxtest::RunResult ls = hrxtest::RunCommand({"/sbin/debugfs", "-R", "ls -p /", img});
        EXPECT_EQ(ls.status, 0) << ls.err;
        Files files;
        // "/inode/mode/uid/gid/name/size/" per entry.
        std::istringstream in(ls.out);
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> f;
            std::istringstream parts(line);
            for (std::string p; std::getline(parts, p, '/');) {
                f.push_back(p);
            }
            if (f.size() < 6 || !f[2].starts_with("100")) {
                continue;
            }
            hrxtest::RunResult cat =
                hrxtest::RunCommand({"/sbin/debugfs", "-R", "cat /" + f[5], img});
            EXPECT_EQ(cat.status, 0) << cat.err;
            files[f[5]] = cat.out;
        }
        return files;
    }

    // Runs the updater (no arguments) with the boot partition already
    // mounted on "/tmp/bootmnt" as a killed run leaves it, the partition's
    // top directory given topMode (a vfat partition mounted under umask 002
    // has 0775 there). times > 1 lays further mounts of the partition over
    // the first (binds of it: the kernel refuses to mount a device again
    // where it is mounted), so that one unmount leaves it mounted still.
    hrxtest::RunResult RunWithBootMounted(int times, mode_t topMode)
    {
        std::string script = "mkdir -p /tmp/bootmnt && mount /dev/sda4 /tmp/bootmnt";
        for (int i = 1; i < times; ++i) {
            script += " && mount --bind /tmp/bootmnt /tmp/bootmnt";
        }
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(topMode));
        script += std::string(" && chmod ") + mode + " /tmp/bootmnt && exec \"$@\"";
        std::vector<std::string> argv = {"/bin/sh", "-c", script, "sh"};
        if (!hrxtest::TargetEmulator().empty()) {
            argv.push_back(hrxtest::TargetEmulator());
        }
        argv.push_back(std::string(updtest::kPatchDir) + "/updater");
        return u.box.RunHost(argv);
    }

    // The appliance starts again: /tmp (a tmpfs) is empty, and the kernel
    // lays out the flash partitions from the directory on the flash.
    void Reboot()
    {
        for (const auto &e : std::filesystem::directory_iterator(u.box.Path("/tmp"))) {
            std::filesystem::remove_all(e.path());
        }
        std::string err;
        ASSERT_TRUE(simflash::RebootWindows(u.box.Path(kSim), simflash::DefaultFlash(), &err))
            << err;
    }
};

// "old", "new", or the files that are neither old nor new (and what they
// are), for messages.
inline std::string Looks(const Files &have, const EmmcAppliance &a)
{
    if (have == a.oldBoot) {
        return "old";
    }
    if (have == a.newBoot) {
        return "new";
    }
    std::string s;
    auto add = [&s](const std::string &name, const std::string &what) {
        s += (s.empty() ? "" : " ") + name + ":" + what;
    };
    for (const auto &[name, data] : have) {
        auto o = a.oldBoot.find(name);
        auto n = a.newBoot.find(name);
        if (o != a.oldBoot.end() && o->second == data) {
            continue;
        }
        add(name, n != a.newBoot.end() && n->second == data
                      ? "new"
                      : "other(" + std::to_string(data.size()) + ")");
    }
    for (const auto &[name, data] : a.oldBoot) {
        if (have.count(name) == 0) {
            add(name, "missing");
        }
    }
    return "old but " + s;
}

} // namespace emmctest
