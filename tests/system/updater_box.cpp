#include "updater_box.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <sstream>

#include "simflash/flash.h"

namespace updtest {

UpdaterBox::UpdaterBox()
{
    box.options = {"--initrd", "--flash", "default"};
}

void UpdaterBox::NetInstall()
{
    std::erase(box.options, std::string("--initrd"));
}

void UpdaterBox::Build(const std::string &dir)
{
    std::string err;
    ASSERT_TRUE(simpkg::WriteSystem(box.Tree(), system, &err)) << err;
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
    std::string image = box.Tree() + "/dev" + std::to_string(box.options.size()) + ".img";
    int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(bytes)), 0);
    close(fd);
    box.options.insert(box.options.end(), {"--loop", image, dev});
}

void UpdaterBox::DiskWithSystem(const std::string &dev, const simpkg::System *sys)
{
    std::string root = box.Tree() + "/disk-root" + std::to_string(box.options.size());
    std::string image = root + ".img";
    std::string err;
    if (sys) {
        ASSERT_TRUE(simpkg::WriteSystem(root, *sys, &err)) << err;
    }
    ASSERT_TRUE(simpkg::MakeExt4Image(image, sys ? root : "", 8, &err)) << err;
    box.options.insert(box.options.end(), {"--loop", image, dev});
}

void UpdaterBox::EmmcBootPartition()
{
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
    size_t second = first == std::string::npos ? first : text.find(':', first + 1);
    if (second == std::string::npos) {
        EXPECT_TRUE(text.empty()) << "progress file: [" << text << "]";
        return "";
    }
    EXPECT_EQ(text.find_first_not_of(' ', second + 1), std::string::npos)
        << "progress file: [" << text << "]";
    EXPECT_GE(text.size(), second + 7) << "progress file: [" << text << "]";
    return text.substr(0, second);
}

std::string UpdaterBox::ExtraMessage() const
{
    std::istringstream in(box.Read("/tmp/update.message"));
    std::string line;
    const std::string key = "extramsg=\"";
    while (std::getline(in, line)) {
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
        texts.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
    }
    return texts;
}

std::vector<std::string> UpdaterBox::Sys405Calls() const
{
    std::vector<std::string> calls;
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
    return access(box.Path(inside).c_str(), F_OK) == 0;
}

std::vector<std::string> Messages(const hrxtest::RunResult &r)
{
    std::vector<std::string> texts;
    for (const auto &e : r.syslog) {
        std::string t = e.text;
        // "name.cpp:123 " in front of most texts.
        size_t colon = t.find(':');
        if (colon != std::string::npos && t.find(".cpp") < colon && t.find(' ') > colon) {
            t = hrxtest::WithoutLineNumber(t, t.substr(0, colon + 1));
        }
        if (LOG_PRI(e.priority) != LOG_ERR) {
            t = "[pri " + std::to_string(LOG_PRI(e.priority)) + "] " + t;
        }
        texts.push_back(t);
    }
    return texts;
}

int IndexOf(const hrxtest::RunResult &r, std::string_view text)
{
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
        d += "  " + std::to_string(e.priority) + " " + e.text + "\n";
    }
    return d;
}

} // namespace updtest
