/*
 * Implements the test helpers that set up a sandboxed updater run and read back what it leaves
 * behind. UpdaterBox builds up the sandbox's runner options, writes the system and package into
 * the tree, and starts the updater. Its readers parse the progress, message, log and journal files
 * afterwards. Free functions build a second ext4 volume from the staged package and inspect that
 * image with debugfs between runs. Others normalise a run's syslog entries so tests can search
 * them by exact text, prefix or substring.
 */
#include "updater_box.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "simflash/flash.h"

namespace updtest {

UpdaterBox::UpdaterBox()
{
    // Later setup calls append to these options, so any loop devices come after the flash
    // selection.
    box.options = {"--initrd", "--flash", "default"};
}

void UpdaterBox::NetInstall()
{
    // Removes every copy of "--initrd", so a second call changes nothing.
    std::erase(box.options, std::string("--initrd"));
}

void UpdaterBox::Build(const std::string &dir)
{
    std::string err;
    // ASSERT_TRUE returns from this void function on failure, so no package is written over a tree
    // whose system failed.
    ASSERT_TRUE(simpkg::WriteSystem(box.Tree(), system, &err)) << err;
    // Sets the updater on a copy, so the member package stays as the test configured it.
    simpkg::Package p = package;
    p.updater = HRXTEST_UPDATER;
    ASSERT_TRUE(simpkg::WritePackage(box.Path(dir), p, &err)) << err;
}

void UpdaterBox::Script(const std::string &inside, const std::string &body)
{
    box.Write(inside, "#!/bin/sh\n" + body, 0755);
}

void UpdaterBox::BlockDevice(const std::string &dev, unsigned long long bytes)
{
    // The current option count keeps image names unique: the first call sees three options and
    // writes dev3.img, which adds three, so the next writes dev6.img.
    std::string image = box.Tree() + "/dev" + std::to_string(box.options.size()) + ".img";
    int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Extends the empty file to the requested size without writing data, so large devices cost no
    // disk space.
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(bytes)), 0);
    close(fd);
    box.options.insert(box.options.end(), {"--loop", image, dev});
}

void UpdaterBox::DiskWithSystem(const std::string &dev, const simpkg::System *sys)
{
    // Named from the option count for the same uniqueness as BlockDevice's images.
    std::string root = box.Tree() + "/disk-root" + std::to_string(box.options.size());
    std::string image = root + ".img";
    std::string err;
    if (sys) {
        ASSERT_TRUE(simpkg::WriteSystem(root, *sys, &err)) << err;
    }
    // With no system the image is made from an empty root, giving a blank file system; 8 is the
    // size argument.
    ASSERT_TRUE(simpkg::MakeExt4Image(image, sys ? root : "", 8, &err)) << err;
    box.options.insert(box.options.end(), {"--loop", image, dev});
}

void UpdaterBox::EmmcBootPartition()
{
    // The setup script is listed before its loop image, matching the header's note that the image
    // is written afresh before each run.
    box.options.insert(box.options.end(),
                       {"--setup", hrxtest::SourceDir() + "/sim/fixtures/hrx-emmc-fixture",
                        "--loop", "run/sim/img/emmc.img", "/dev/sda4"});
}

hrxtest::RunResult UpdaterBox::Run(const std::vector<std::string> &args, const std::string &argv0)
{
    std::vector<std::string> argv = {argv0};
    argv.insert(argv.end(), args.begin(), args.end());
    return box.Run(argv);
}

std::string UpdaterBox::Progress() const
{
    std::string text = box.Read("/tmp/update.progress");
    size_t first = text.find(':');
    // When there is no first colon, second stays npos and the file is treated as having no
    // progress line.
    size_t second = first == std::string::npos ? first : text.find(':', first + 1);
    if (second == std::string::npos) {
        EXPECT_TRUE(text.empty()) << "progress file: [" << text << "]";
        return "";
    }
    // Only blanks may follow the second colon; for "A:-21:" followed by blanks this returns
    // "A:-21".
    EXPECT_EQ(text.find_first_not_of(' ', second + 1), std::string::npos)
        << "progress file: [" << text << "]";
    // At least six characters must follow the second colon.
    EXPECT_GE(text.size(), second + 7) << "progress file: [" << text << "]";
    return text.substr(0, second);
}

std::string UpdaterBox::ExtraMessage() const
{
    std::istringstream in(box.Read("/tmp/update.message"));
    std::string line;
    const std::string key = "extramsg=\"";
    while (std::getline(in, line)) {
        // Needs the key at the start, a closing quote and at least one more character:
        // extramsg="ab" gives ab, extramsg="" gives "", and a bare extramsg=" is skipped.
        if (line.rfind(key, 0) == 0 && line.size() > key.size() && line.back() == '"') {
            return line.substr(key.size(), line.size() - key.size() - 1);
        }
    }
    return "";
}

std::vector<std::string> UpdaterBox::UpdateLog() const
{
    std::vector<std::string> texts;
    std::istringstream in(box.Read("/var/log/vornupdate.log"));
    std::string line;
    while (std::getline(in, line)) {
        size_t tab = line.find('\t');
        // "%Y/%m/%d %H:%M:%S" before the tab.
        EXPECT_EQ(tab, 19u) << line;
        // Lines without a tab are kept whole after the failed expectation, so the rest of the log
        // still shows.
        texts.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
    }
    return texts;
}

std::vector<std::string> UpdaterBox::Sys405Calls() const
{
    std::vector<std::string> calls;
    // Lines that fail to parse are skipped silently; matching lines are returned raw, not as
    // parsed entries.
    for (const auto &line : simflash::ReadJournal(box.Path("/run/sim"))) {
        simflash::JournalEntry call;
        if (simflash::ParseJournalLine(line, &call) && call.kind == "sys405") {
            calls.push_back(line);
        }
    }
    return calls;
}

bool UpdaterBox::Exists(const std::string &inside) const
{
    // Checks the host path mapped from inside the sandbox, so it works between runs.
    return access(box.Path(inside).c_str(), F_OK) == 0;
}

namespace {

// The other volume's image in T, and the directory it is made from.
constexpr char kOtherVolumeImage[] = "volume2.img";
constexpr char kOtherVolumeRoot[] = "volume2.root";

std::string OtherVolumeImage(const UpdaterBox &u)
{
    return u.box.Tree() + "/" + kOtherVolumeImage;
}

} // namespace

void PackageOnTheOtherVolume(UpdaterBox &u, unsigned sizeMiB)
{
    namespace fs = std::filesystem;
    // The root directory's mode becomes the mode of the image's root directory.
    const std::string root = u.box.Tree() + "/" + kOtherVolumeRoot;
    fs::create_directories(root);
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    const std::string from = u.box.Path(kPatchDir);
    const std::string to = root + "/" + fs::path(kPatchDir).filename().string();
    // Moving rather than copying leaves nothing at kPatchDir, so the package exists only on the
    // new volume.
    ASSERT_EQ(rename(from.c_str(), to.c_str()), 0) << from;
    std::string err;
    ASSERT_TRUE(simpkg::MakeExt4Image(OtherVolumeImage(u), root, sizeMiB, &err)) << err;
    // The image holds its own copy, so the host tree is dropped.
    fs::remove_all(root);
    u.box.options.insert(u.box.options.end(), {"--loop", OtherVolumeImage(u), kOtherVolumeDevice});
}

std::string MountTheOtherVolume()
{
    // In sh, "a && b || c" runs the exit if either mkdir or mount fails.
    return std::string("mkdir -p ") + kOtherVolume + " && mount " + kOtherVolumeDevice + " " +
           kOtherVolume + " || exit 125\n";
}

std::vector<std::string> OtherVolumeArgv(const std::string &inside,
                                         const std::vector<std::string> &args)
{
    // "sh" fills $0, so "$@" expands to the emulator if any, the program and its args, and exec
    // replaces the shell with them.
    std::vector<std::string> argv = {"/bin/sh", "-c", MountTheOtherVolume() + "exec \"$@\"\n",
                                     "sh"};
    if (!hrxtest::TargetEmulator().empty()) {
        argv.push_back(hrxtest::TargetEmulator());
    }
    argv.push_back(inside);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

bool CopyFromTheOtherVolume(const UpdaterBox &u, const std::string &inside, const std::string &dest,
                            std::string *err)
{
    namespace fs = std::filesystem;
    const std::string prefix = std::string(kOtherVolume) + "/";
    if (!inside.starts_with(prefix)) {
        *err = inside + " is not on " + kOtherVolume;
        return false;
    }
    // Keeps the leading slash: "/volume2/upd@te/x" becomes "/upd@te/x", a path inside the image.
    const std::string path = inside.substr(prefix.size() - 1);
    // rdump writes the directory under its own name inside parent, so it goes to a staging
    // directory first and is renamed to dest afterwards.
    const std::string parent = dest + ".rdump";
    fs::remove_all(dest);
    fs::remove_all(parent);
    fs::create_directories(parent);
    hrxtest::RunResult r = hrxtest::RunCommand(
        {"/sbin/debugfs", "-R", "rdump " + path + " " + parent, OtherVolumeImage(u)});
    const std::string got = parent + "/" + fs::path(path).filename().string();
    // Checks for the directory as well as the exit status.
    if (r.status != 0 || !fs::is_directory(got)) {
        *err = "debugfs rdump " + path + ": " + r.err;
        return false;
    }
    fs::rename(got, dest);
    fs::remove_all(parent);
    return true;
}

std::vector<std::string> OtherVolumeTop(const UpdaterBox &u)
{
    hrxtest::RunResult r =
        hrxtest::RunCommand({"/sbin/debugfs", "-R", "ls -p /", OtherVolumeImage(u)});
    // A failed listing only records a failure; the loop then finds no names.
    EXPECT_EQ(r.status, 0) << r.err;
    // "/inode/mode/uid/gid/name/size/" per entry.
    std::vector<std::string> names;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::istringstream parts(line);
        // The leading '/' yields an empty first field, so the name lands at index 5.
        for (std::string p; std::getline(parts, p, '/');) {
            f.push_back(p);
        }
        if (f.size() >= 6 && f[5] != "." && f[5] != "..") {
            names.push_back(f[5]);
        }
    }
    return names;
}

::testing::AssertionResult ListDescribes(const std::string &list, const std::string &name,
                                         const std::string &data)
{
    std::istringstream in(list);
    std::vector<std::string> f;
    for (std::string w; in >> w;) {
        f.push_back(w);
    }
    // The first newline must be the last character, so exactly one line ending in a newline
    // passes.
    if (list.empty() || list.find('\n') != list.size() - 1 || f.size() != 5) {
        return ::testing::AssertionFailure() << "not one line of five fields: [" << list << "]";
    }
    // CRC, size and name as the package builder computes them.
    std::istringstream want(simpkg::ChecksumLine(name, data));
    // Only the first three tokens of the expected line are compared.
    for (size_t i = 0; i < 3; ++i) {
        std::string w;
        want >> w;
        if (f[i] != w) {
            return ::testing::AssertionFailure() << "field " << i + 1 << " is " << f[i]
                                                 << ", expected " << w << ": [" << list << "]";
        }
    }
    // Field four is the sample offset plus the data size.
    const long long offset = std::stoll(f[3]) - static_cast<long long>(data.size());
    // The four sampled bytes must lie inside data: with 10 bytes, field 16 gives offset 6 and
    // passes, while 17 gives 7 and fails.
    if (offset < 0 || offset + 4 > static_cast<long long>(data.size())) {
        return ::testing::AssertionFailure() << "sample offset out of the file: [" << list << "]";
    }
    int sum = 0;
    for (long long i = offset; i < offset + 4; ++i) {
        // Bytes are read as unsigned so values above 127 add positively.
        sum += static_cast<unsigned char>(data[static_cast<size_t>(i)]);
    }
    if (f[4] != std::to_string(sum)) {
        return ::testing::AssertionFailure()
               << "sample sum " << f[4] << ", expected " << sum << ": [" << list << "]";
    }
    return ::testing::AssertionSuccess();
}

std::vector<std::string> Messages(const hrxtest::RunResult &r)
{
    std::vector<std::string> texts;
    for (const auto &e : r.syslog) {
        std::string t = e.text;
        // "name.cpp:123 " in front of most texts.
        size_t colon = t.find(':');
        // Strips only when ".cpp" comes before the first colon and no space does; npos from find('
        // ') counts as after it.
        if (colon != std::string::npos && t.find(".cpp") < colon && t.find(' ') > colon) {
            t = hrxtest::WithoutLineNumber(t, t.substr(0, colon + 1));
        }
        // LOG_PRI drops the facility bits, so only the severity is compared and shown.
        if (LOG_PRI(e.priority) != LOG_ERR) {
            t = "[pri " + std::to_string(LOG_PRI(e.priority)) + "] " + t;
        }
        texts.push_back(t);
    }
    return texts;
}

int IndexOf(const hrxtest::RunResult &r, std::string_view text)
{
    // Each call rebuilds the normalised list from the run's raw syslog.
    auto texts = Messages(r);
    for (size_t i = 0; i < texts.size(); ++i) {
        if (texts[i] == text) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int IndexOfContaining(const hrxtest::RunResult &r, std::string_view part)
{
    auto texts = Messages(r);
    for (size_t i = 0; i < texts.size(); ++i) {
        if (texts[i].find(part) != std::string::npos) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

bool Has(const hrxtest::RunResult &r, std::string_view text)
{
    return IndexOf(r, text) >= 0;
}

bool HasPrefix(const hrxtest::RunResult &r, std::string_view prefix)
{
    for (const auto &t : Messages(r)) {
        // rfind at position 0 is a starts-with test.
        if (t.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

std::string Dump(const hrxtest::RunResult &r)
{
    std::string d = "status " + std::to_string(r.status) + "\nstdout:\n" + r.out + "stderr:\n" +
                    r.err + "syslog:\n";
    for (const auto &e : r.syslog) {
        // Shows the raw priority with facility bits and the unstripped text.
        d += "  " + std::to_string(e.priority) + " " + e.text + "\n";
    }
    return d;
}

} // namespace updtest
