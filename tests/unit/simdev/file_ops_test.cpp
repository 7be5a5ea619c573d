// File operations on watched paths: journaled by this process and by the
// programs it runs, failed on purpose, and preceded by a hook program.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "hrxtest/support.h"
#include "simflash/flash.h"

namespace {

// Writes the layer's configuration file; the operations that follow in each test are watched,
// failed or hooked according to this text.
void Conf(const std::string &text)
{
    hrxtest::WriteFile("/run/sim/devlayer.conf", text);
}

// The journal's file lines without the program's name, and the programs.
std::vector<std::string> FileLines(std::vector<std::string> *programs = nullptr)
{
    // Lines that do not parse, and entries of other kinds such as device calls, are skipped.
    std::vector<std::string> out;
    for (const std::string &l : simflash::ReadJournal("/run/sim")) {
        simflash::JournalEntry e;
        if (simflash::ParseJournalLine(l, &e) && e.kind == "file") {
            out.push_back(e.call);
            // The program list is optional; when given, it gets one name per returned line, in the
            // same order, so programs[i] belongs to out[i].
            if (programs != nullptr)
                programs->push_back(e.program);
        }
    }
    return out;
}

TEST(FileOps, WatchedChangesAreJournaledAndOthersAreNot)
{
    ASSERT_EQ(mkdir("/tmp/w", 0755), 0);
    ASSERT_EQ(mkdir("/tmp/other", 0755), 0);
    // The trailing slash means /tmp/wx, which only shares the prefix, must stay unjournaled.
    Conf("watch /tmp/w/\n");
    int dir = open("/tmp/w", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    // The file is named relative to a directory descriptor, yet the journal gives its full path
    // "/tmp/w/a".
    int fd = openat(dir, "a", O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "abc", 3), 3);
    ASSERT_EQ(fsync(fd), 0);
    close(fd);
    ASSERT_EQ(renameat(dir, "a", dir, "b"), 0);
    ASSERT_EQ(fsync(dir), 0);
    // A call that fails on its own is still journaled, with its errno name as the result.
    EXPECT_EQ(unlinkat(dir, "missing", 0), -1);
    close(dir);
    hrxtest::WriteFile("/tmp/other/x", "not watched\n");
    hrxtest::WriteFile("/tmp/wx", "not below the watched directory\n");
    // A program run from here: its operations are journaled under its name.
    ASSERT_EQ(system("/bin/rm -f /tmp/w/b /tmp/other/x"), 0);

    std::vector<std::string> programs;
    // The open line is given without its result; it is checked only as a prefix below.
    const std::vector<std::string> want = {
        "file - open \"/tmp/w/a\" creat|excl", "file - write \"/tmp/w/a\" 0x3 -> 0x3",
        "file - fsync \"/tmp/w/a\" -> 0",      "file - rename \"/tmp/w/a\" \"/tmp/w/b\" -> 0",
        "file - fsync \"/tmp/w\" -> 0",        "file - unlink \"/tmp/w/missing\" -> ENOENT",
        "file - unlink \"/tmp/w/b\" -> 0",
    };
    std::vector<std::string> have = FileLines(&programs);
    ASSERT_EQ(have.size(), want.size()) << testing::PrintToString(have);
    // have[0] must start with the open line and " -> ", with any result after it.
    EXPECT_EQ(have[0].rfind(want[0] + " -> ", 0), 0u) << have[0];
    for (size_t i = 1; i < want.size(); ++i)
        EXPECT_EQ(have[i], want[i]);
    // Only the last entry comes from rm; its removal of /tmp/other/x is outside the watch, so it
    // is not in want.
    EXPECT_EQ(programs.back(), "rm");
}

TEST(FileOps, AFailedOperationNeverReachesTheFileSystem)
{
    ASSERT_EQ(mkdir("/tmp/w", 0755), 0);
    hrxtest::WriteFile("/tmp/w/keep", "old\n");
    // The third file operation (after the new file's open and write): the rename.
    Conf("watch /tmp/w\nfail file any 3 ENOSPC\n");
    hrxtest::WriteFile("/tmp/w/new", "new\n");
    // Cleared so that a stale ENOSPC could not satisfy the check below.
    errno = 0;
    EXPECT_EQ(rename("/tmp/w/new", "/tmp/w/keep"), -1);
    EXPECT_EQ(errno, ENOSPC);
    // keep still holds its old text, so the injected failure stopped the rename before it reached
    // the file system.
    EXPECT_EQ(hrxtest::ReadFile("/tmp/w/keep"), "old\n");
    const std::vector<std::string> lines = FileLines();
    ASSERT_FALSE(lines.empty());
    // The "injected" suffix marks a failure made by the layer rather than one returned by the file
    // system.
    EXPECT_EQ(lines.back(), "file - rename \"/tmp/w/new\" \"/tmp/w/keep\" -> ENOSPC injected");
}

TEST(FileOps, AHookRunsBeforeEachOperationAndIsNotWatchedItself)
{
    ASSERT_EQ(mkdir("/tmp/w", 0755), 0);
    // The hook logs its arguments outside the watched directory and creates a file inside it.
    hrxtest::WriteFile("/tmp/hook",
                       "#!/bin/sh\necho \"$@\" >>/tmp/hook.log\ntouch /tmp/w/by-hook\n", 0755);
    Conf("watch /tmp/w\nhook-file /tmp/hook\n");
    ASSERT_EQ(mkdir("/tmp/w/d", 0755), 0);
    // The hook gets the operation's name and its path as arguments.
    EXPECT_EQ(hrxtest::ReadFile("/tmp/hook.log"), "mkdir /tmp/w/d\n");
    EXPECT_TRUE(hrxtest::Exists("/tmp/w/by-hook"));
    // The hook's own touch of /tmp/w/by-hook is missing from the journal; only the mkdir is there.
    EXPECT_EQ(FileLines(), std::vector<std::string>{"file - mkdir \"/tmp/w/d\" -> 0"});
}

} // namespace
