// The marker cases both backups ("b@ckup" of the flash partitions and
// "vornb@ckup" of the boot files) are run against: each turns the marker a
// run left in a backup directory into one that must not vouch for the
// backup, so that the next run makes it afresh. Both backups keep their
// marker through one module (updater_backup_marker.h); these cases hold
// each of them to it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hrxtest/support.h"

namespace markercases {

struct Case {
    const char *what;
    void (*change)(const std::string &dir); // dir: the backup directory
};

inline std::string Marker(const std::string &dir)
{
    return dir + "/complete";
}

// The marker's package line with another digest: another package's marker.
inline void AnotherPackage(const std::string &dir)
{
    std::string text = hrxtest::ReadFile(Marker(dir));
    const size_t at = text.find("package ");
    ASSERT_NE(at, std::string::npos) << text;
    const size_t digit = at + 8;
    ASSERT_LT(digit, text.size());
    text[digit] = text[digit] == '0' ? '1' : '0';
    ASSERT_EQ(unlink(Marker(dir).c_str()), 0);
    hrxtest::WriteFile(Marker(dir), text, 0600);
}

inline const std::vector<Case> &Cases()
{
    static const std::vector<Case> cases = {
        {"another package's marker", AnotherPackage},
        {"a torn marker",
         [](const std::string &dir) {
             const std::string text = hrxtest::ReadFile(Marker(dir));
             ASSERT_EQ(truncate(Marker(dir).c_str(), static_cast<off_t>(text.size() / 2)), 0);
         }},
        {"a marker not root's",
         [](const std::string &dir) { ASSERT_EQ(chown(Marker(dir).c_str(), 1000, 1000), 0); }},
        {"a symbolic link to a marker",
         [](const std::string &dir) {
             ASSERT_EQ(rename(Marker(dir).c_str(), (dir + "/kept").c_str()), 0);
             ASSERT_EQ(symlink("kept", Marker(dir).c_str()), 0);
         }},
        {"a marker with a second name",
         [](const std::string &dir) {
             ASSERT_EQ(link(Marker(dir).c_str(), (dir + "/second").c_str()), 0);
         }},
        {"a marker with an extra line",
         [](const std::string &dir) {
             hrxtest::WriteFile(Marker(dir), hrxtest::ReadFile(Marker(dir)) + "extra\n", 0600);
         }},
    };
    return cases;
}

} // namespace markercases
