// Fixture helpers of the updater's unit tests: files of the simulated
// appliance, mounts inside the test's own sandbox, and the syslog lines of
// the updater's sources.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <vector>

#include "hrxtest/support.h"

namespace updt_test {

// Makes dir and its missing parents.
inline void MakeDirs(const std::string &dir)
{
    std::string path;
    std::stringstream ss(dir);
    std::string part;
    while (std::getline(ss, part, '/')) {
        if (part.empty())
            continue;
        path += "/" + part;
        if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
            ADD_FAILURE() << "mkdir " << path << ": " << std::strerror(errno);
    }
}

// Writes a file, making its directory first.
inline void Put(const std::string &path, const std::string &content, mode_t mode = 0644)
{
    MakeDirs(path.substr(0, path.rfind('/')));
    hrxtest::WriteFile(path, content, mode);
}

// The installed system's two files below root ("" for the running system);
// an empty value leaves its key out.
struct SysFiles {
    std::string unique = "hrx_model_a";
    std::string major = "6";
    std::string minor = "1";
    std::string buildphase = "0";
    std::string buildnumber = "7300";
    std::string productversion = "6.1";
    std::string extraInfo;    // more lines for vorninfo.conf
    std::string extraVersion; // more lines for VERSION

    void Write(const std::string &root = "") const
    {
        std::string info = extraInfo;
        if (!unique.empty())
            info += "unique=\"" + unique + "\"\n";
        Put(root + "/etc.defaults/vorninfo.conf", info);
        std::string v;
        const std::pair<const char *, const std::string *> keys[] = {
            {"majorversion", &major},
            {"minorversion", &minor},
            {"buildphase", &buildphase},
            {"buildnumber", &buildnumber},
            {"productversion", &productversion},
        };
        for (const auto &[key, value] : keys)
            if (!value->empty())
                v += std::string(key) + "=\"" + *value + "\"\n";
        Put(root + "/etc.defaults/VERSION", v + extraVersion);
    }
};

// The VERSION file of a patch directory, key by key (an empty value leaves
// the key out).
struct PatchFiles {
    std::vector<std::pair<std::string, std::string>> keys = {
        {"unique", "hrx_model_a"},     {"majorversion", "6"},
        {"minorversion", "2"},         {"buildphase", "1"},
        {"productversion", "6.2"},     {"buildnumber", "7400"},
        {"extractsize", "200000"},     {"packageextractsize", "1000"},
        {"indexdbextractsize", "300"}, {"vornhdpackimgextractsize", "400"},
    };

    void Set(const std::string &key, const std::string &value)
    {
        for (auto &kv : keys)
            if (kv.first == key) {
                kv.second = value;
                return;
            }
        keys.emplace_back(key, value);
    }
    void Write(const std::string &dir) const
    {
        std::string text;
        for (const auto &kv : keys)
            if (!kv.second.empty())
                text += kv.first + "=\"" + kv.second + "\"\n";
        Put(dir + "/VERSION", text);
    }
};

// Error-priority syslog lines of one source file, each without its
// "<file>:<line> " prefix, oldest first.
inline std::vector<std::string> LinesOf(std::string_view file)
{
    std::vector<std::string> out;
    for (const std::string &rest : hrxtest::TextsAfterLineNumber(LOG_ERR, std::string(file) + ":"))
        if (rest.starts_with(' '))
            out.push_back(rest.substr(1));
    return out;
}

inline std::string Dump(const std::vector<std::string> &lines)
{
    std::string s;
    for (const auto &l : lines)
        s += "  [" + l + "]\n";
    return s;
}

// True when path is a mount point in this sandbox.
inline bool IsMountPoint(const std::string &path)
{
    std::ifstream in("/proc/mounts");
    std::string dev, dir, rest;
    while (in >> dev >> dir && std::getline(in, rest))
        if (dir == path)
            return true;
    return false;
}

// A tmpfs at dir (made when missing) whose source field reads source.
inline void MountTmpfs(const std::string &dir, const std::string &options = "size=8m",
                       const std::string &source = "tmpfs", unsigned long flags = 0)
{
    MakeDirs(dir);
    ASSERT_EQ(mount(source.c_str(), dir.c_str(), "tmpfs", flags, options.c_str()), 0)
        << dir << ": " << std::strerror(errno);
}

// Takes the fixture's /volume1 away, so that a test decides which volumes
// exist.
inline void DropVolume1()
{
    ASSERT_EQ(umount2("/volume1", MNT_DETACH), 0) << std::strerror(errno);
}

} // namespace updt_test
