#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "holkc/err.h"
#include "storage_test_util.h"
#include "vorn/fs.h"

namespace {

constexpr uid_t kNoUid = static_cast<uid_t>(-1);
constexpr gid_t kNoGid = static_cast<gid_t>(-1);
constexpr mode_t kNoMode = static_cast<mode_t>(-1);

bool IsDir(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

struct stat StatOf(const std::string &p)
{
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st;
}

mode_t CurrentUmask()
{
    mode_t m = umask(0);
    umask(m);
    return m;
}

// Each case works in a fresh directory of its own as working directory, so
// the paths below are relative like the examples of mkdir -p.
class MkdirP : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = hrxtest::MakeTempDir();
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        umask(022);
    }
    std::string dir_;
};

} // namespace

TEST_F(MkdirP, WalksEveryComponent)
{
    struct Case {
        const char *path;
        size_t failedAt; // offset of the reported terminator
        std::vector<const char *> dirs;
    } cases[] = {
        {"a", 1, {"a"}},
        {"a/b/c", 5, {"a", "a/b", "a/b/c"}},
        {"d/e/", 3, {"d", "d/e"}},  // one trailing slash ends the last component
        {"f//g", 4, {"f", "f/g"}},  // the empty component finds f/
        {"h/i//", 4, {"h", "h/i"}}, // two trailing slashes: an empty last component
        {"a/b/c", 5, {"a/b/c"}},    // all there already
        {"/", 1, {}},               // nothing to make
        {"//", 1, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const char *failedAt = nullptr;
        EXPECT_EQ(VORNFSMkdirP(c.path, &failedAt, 0, kNoUid, kNoGid, kNoMode), 0);
        EXPECT_EQ(failedAt, c.path + c.failedAt);
        for (const char *d : c.dirs) {
            EXPECT_TRUE(IsDir(d)) << d;
        }
    }
    // An absolute path, and no pointer wanted.
    const std::string abs = dir_ + "/x/y";
    EXPECT_EQ(VORNFSMkdirP(abs.c_str(), nullptr, 0, kNoUid, kNoGid, kNoMode), 0);
    EXPECT_TRUE(IsDir(abs));
}

TEST_F(MkdirP, NonDirectoriesInTheWay)
{
    hrxtest::WriteFile("a", "file");
    const char *path = "a/b";
    const char *failedAt = nullptr;
    errno = 0;
    EXPECT_EQ(VORNFSMkdirP(path, &failedAt, 0, kNoUid, kNoGid, kNoMode), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_NOTDIR_COMPONENT);
    EXPECT_EQ(failedAt, path + 1);
    EXPECT_FALSE(IsDir("a"));

    path = "a";
    EXPECT_EQ(VORNFSMkdirP(path, &failedAt, 0, kNoUid, kNoGid, kNoMode), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_NOTDIR_LAST);
    EXPECT_EQ(failedAt, path + 1);

    // Replaced: the file, and a symbolic link to a file (the link goes, not
    // its target).
    path = "a/b";
    EXPECT_EQ(VORNFSMkdirP(path, &failedAt, 1, kNoUid, kNoGid, kNoMode), 0);
    EXPECT_TRUE(IsDir("a/b"));
    EXPECT_EQ(failedAt, path + 3);
    hrxtest::WriteFile("target", "keep");
    ASSERT_EQ(symlink("target", "link"), 0);
    EXPECT_EQ(VORNFSMkdirP("link/c", nullptr, 1, kNoUid, kNoGid, kNoMode), 0);
    EXPECT_TRUE(IsDir("link/c"));
    EXPECT_EQ(hrxtest::ReadFile("target"), "keep");
}

TEST_F(MkdirP, SymbolicLinks)
{
    ASSERT_EQ(mkdir("real", 0755), 0);
    ASSERT_EQ(symlink("real", "todir"), 0);
    EXPECT_EQ(VORNFSMkdirP("todir/sub", nullptr, 0, kNoUid, kNoGid, kNoMode), 0);
    EXPECT_TRUE(IsDir("real/sub"));

    // A dangling link is neither a directory nor something stat can see: the
    // mkdir in its place fails, replacing or not.
    ASSERT_EQ(symlink("missing", "dangling"), 0);
    for (int replace : {0, 1}) {
        SCOPED_TRACE(replace);
        const char *path = "dangling/sub";
        const char *failedAt = nullptr;
        HOLKCErrSet(0, nullptr, 0);
        errno = 0;
        EXPECT_EQ(VORNFSMkdirP(path, &failedAt, replace, kNoUid, kNoGid, kNoMode), -1);
        EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_MKDIR);
        EXPECT_EQ(errno, EEXIST);
        EXPECT_EQ(failedAt, path + 8);
        EXPECT_FALSE(Exists("missing"));
    }
}

TEST_F(MkdirP, ModesAndTheUmask)
{
    struct Case {
        mode_t umaskValue;
        mode_t mode;
        mode_t want;
    } cases[] = {
        {022, 0700, 0700}, {077, 0777, 0777}, // exactly the mode, whatever the umask
        {0, 0750, 0750},   {022, kNoMode, 0755}, {027, kNoMode, 0750},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(n);
        umask(c.umaskValue);
        const std::string top = "m" + std::to_string(n++);
        ASSERT_EQ(VORNFSMkdirP((top + "/inner").c_str(), nullptr, 0, kNoUid, kNoGid, c.mode), 0);
        EXPECT_EQ(StatOf(top).st_mode & 07777, c.want);
        EXPECT_EQ(StatOf(top + "/inner").st_mode & 07777, c.want);
        EXPECT_EQ(CurrentUmask(), c.umaskValue);
    }
    // The umask comes back after a failure as well.
    umask(026);
    hrxtest::WriteFile("file", "");
    EXPECT_EQ(VORNFSMkdirP("file/x", nullptr, 0, kNoUid, kNoGid, 0700), -1);
    EXPECT_EQ(CurrentUmask(), 026);
}

TEST_F(MkdirP, OwnersOfTheDirectoriesItMakes)
{
    // Directories made in a set-group-id directory of group 99 inherit that
    // group; a chown shows as another group.
    ASSERT_EQ(mkdir("g", 0755), 0);
    ASSERT_EQ(chown("g", 0, 99), 0);
    ASSERT_EQ(chmod("g", 02755), 0);
    struct Case {
        const char *path;
        uid_t uid;
        gid_t gid;
        uid_t wantUid;
        gid_t wantGid;
    } cases[] = {
        {"g/none/x", kNoUid, kNoGid, 0, 99}, // left alone
        {"g/both/x", 1234, 5678, 1234, 5678},
        {"g/user/x", 1234, kNoGid, 1234, 0}, // the effective group
        {"g/group/x", kNoUid, 5678, 0, 5678},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_EQ(VORNFSMkdirP(c.path, nullptr, 0, c.uid, c.gid, kNoMode), 0);
        for (std::string p :
             {std::string(c.path), std::string(c.path).substr(0, std::strlen(c.path) - 2)}) {
            struct stat st = StatOf(p);
            EXPECT_EQ(st.st_uid, c.wantUid) << p;
            EXPECT_EQ(st.st_gid, c.wantGid) << p;
        }
    }
    // A directory that already stood is not given an owner.
    EXPECT_EQ(StatOf("g").st_gid, 99u);
    EXPECT_EQ(StatOf("g").st_uid, 0u);
}

TEST_F(MkdirP, MkdirFailureOnAReadOnlyFileSystem)
{
    ASSERT_TRUE(storagetest::Mount("ro", dir_ + "/ro", "tmpfs", MS_RDONLY, "size=1m"));
    const std::string path = dir_ + "/ro/a/b";
    const char *failedAt = nullptr;
    errno = 0;
    EXPECT_EQ(VORNFSMkdirP(path.c_str(), &failedAt, 1, kNoUid, kNoGid, 0700), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_MKDIR);
    EXPECT_EQ(failedAt, path.c_str() + dir_.size() + 5);
}

TEST_F(MkdirP, BadArguments)
{
    const char *failedAt = "untouched";
    EXPECT_EQ(VORNFSMkdirP(nullptr, &failedAt, 0, kNoUid, kNoGid, kNoMode), -1);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG);
    EXPECT_TRUE(
        hrxtest::Logged("fs_mkdir_p.cpp", "Invaild Argument (((void *)0) != szPath)=[0]\n"));
    HOLKCErrSet(0, nullptr, 0);
    EXPECT_EQ(VORNFSMkdirP("", &failedAt, 0, kNoUid, kNoGid, kNoMode), -1);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG);
    EXPECT_TRUE(hrxtest::Logged("fs_mkdir_p.cpp", "Invaild Argument (0 != *szPath)=[0]\n"));
    EXPECT_STREQ(failedAt, "untouched");
}
