#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "holkc/safefile.h"
#include "hrxtest/support.h"

namespace {

constexpr uid_t kUser = 1000;

// What a local user may have planted at a fixed name before root comes.
enum class Plant { None, OwnFile, Link, HardLink, Fifo, Directory, ForeignFile };

const char *Name(Plant p)
{
    switch (p) {
    case Plant::None: return "none";
    case Plant::OwnFile: return "own file";
    case Plant::Link: return "link";
    case Plant::HardLink: return "hard link";
    case Plant::Fifo: return "FIFO";
    case Plant::Directory: return "directory";
    case Plant::ForeignFile: return "foreign file";
    }
    return "?";
}

// A sticky, world-writable directory like /tmp, holding a victim file and a
// victim directory that nothing may change.
struct Planted : ::testing::Test {
    std::string dir;
    std::string victim, victimDir, name;

    void SetUp() override
    {
        char tmpl[] = "/tmp/safefile.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
        victim = dir + "/victim";
        victimDir = dir + "/victimdir";
        name = dir + "/fixed";
        hrxtest::WriteFile(victim, "victim\n");
        ASSERT_EQ(mkdir(victimDir.c_str(), 0755), 0);
        hrxtest::WriteFile(victimDir + "/keep", "keep\n");
    }
    void TearDown() override { hrxtest::RemoveAll(dir); }

    void Make(Plant p)
    {
        switch (p) {
        case Plant::None: break;
        case Plant::OwnFile: hrxtest::WriteFile(name, "mine\n"); break;
        case Plant::Link: ASSERT_EQ(symlink(victim.c_str(), name.c_str()), 0); break;
        case Plant::HardLink: ASSERT_EQ(link(victim.c_str(), name.c_str()), 0); break;
        case Plant::Fifo: ASSERT_EQ(mkfifo(name.c_str(), 0666), 0); break;
        case Plant::Directory:
            // A tree with a link out of it: clearing it must not follow.
            ASSERT_EQ(mkdir(name.c_str(), 0777), 0);
            ASSERT_EQ(mkdir((name + "/sub").c_str(), 0777), 0);
            ASSERT_EQ(symlink(victimDir.c_str(), (name + "/sub/out").c_str()), 0);
            hrxtest::WriteFile(name + "/sub/file", "x");
            break;
        case Plant::ForeignFile:
            hrxtest::WriteFile(name, "theirs\n", 0666);
            ASSERT_EQ(chown(name.c_str(), kUser, kUser), 0);
            break;
        }
    }
    void ExpectVictimsIntact() const
    {
        EXPECT_EQ(hrxtest::ReadFile(victim), "victim\n");
        EXPECT_EQ(hrxtest::ReadFile(victimDir + "/keep"), "keep\n");
    }
};

constexpr Plant kAll[] = {Plant::None, Plant::OwnFile,   Plant::Link,       Plant::HardLink,
                          Plant::Fifo, Plant::Directory, Plant::ForeignFile};

TEST_F(Planted, OpenOwnKeepsOnlyRootsOwnFileAndReplacesTheRest)
{
    for (Plant p : kAll) {
        SCOPED_TRACE(Name(p));
        hrxtest::RemoveAll(name);
        Make(p);
        const int fd = HOLKCFileOpenOwn(name.c_str(), O_RDWR, 0644, 0);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        EXPECT_EQ(HOLKCFileFdIsOwn(fd), 1);
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        ASSERT_EQ(write(fd, "new", 3), 3);
        close(fd);
        struct stat st;
        ASSERT_EQ(lstat(name.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_nlink, 1u);
        // Only root's own file is kept (written over in place, not cut).
        EXPECT_EQ(hrxtest::ReadFile(name), p == Plant::OwnFile ? "newe\n" : "new");
        ExpectVictimsIntact();
        struct stat v;
        ASSERT_EQ(stat(victim.c_str(), &v), 0);
        EXPECT_EQ(v.st_nlink, 1u);
    }
}

TEST_F(Planted, OpenOwnFreshReplacesEvenRootsOwnFile)
{
    Make(Plant::OwnFile);
    struct stat before;
    ASSERT_EQ(stat(name.c_str(), &before), 0);
    const int fd = HOLKCFileOpenOwn(name.c_str(), O_WRONLY, 0644, 1);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(hrxtest::ReadFile(name), "");
}

TEST_F(Planted, OpenRegularNeitherFollowsNorBlocks)
{
    for (Plant p : kAll) {
        SCOPED_TRACE(Name(p));
        hrxtest::RemoveAll(name);
        Make(p);
        struct stat st;
        errno = 0;
        const int fd = HOLKCFileOpenRegular(name.c_str(), O_RDONLY, &st);
        const bool regular = p == Plant::OwnFile || p == Plant::HardLink || p == Plant::ForeignFile;
        if (regular) {
            ASSERT_GE(fd, 0) << std::strerror(errno);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(HOLKCFileStatIsOwn(&st), p == Plant::OwnFile ? 1 : 0);
            close(fd);
        } else {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, p == Plant::None ? ENOENT : p == Plant::Link ? ELOOP : EINVAL);
        }
    }
    ExpectVictimsIntact();
}

TEST_F(Planted, OpenRegularTruncatesOnlyAfterTheCheck)
{
    Make(Plant::Link);
    EXPECT_EQ(HOLKCFileOpenRegular(name.c_str(), O_WRONLY | O_TRUNC, nullptr), -1);
    ExpectVictimsIntact();
}

TEST_F(Planted, RemoveEntryRemovesWithoutFollowing)
{
    for (Plant p : kAll) {
        SCOPED_TRACE(Name(p));
        Make(p);
        EXPECT_EQ(HOLKCFileRemoveEntry(name.c_str()), 0) << std::strerror(errno);
        struct stat st;
        EXPECT_NE(lstat(name.c_str(), &st), 0);
        ExpectVictimsIntact();
    }
}

TEST_F(Planted, IsOwnDirOnlyForRootsRealDirectory)
{
    struct Case {
        Plant plant;
        int own;
    };
    const Case cases[] = {
        {Plant::None, 0}, {Plant::Link, 0}, {Plant::Fifo, 0}, {Plant::OwnFile, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(Name(c.plant));
        hrxtest::RemoveAll(name);
        Make(c.plant);
        EXPECT_EQ(HOLKCFileIsOwnDir(name.c_str()), c.own);
    }
    hrxtest::RemoveAll(name);
    ASSERT_EQ(symlink(victimDir.c_str(), name.c_str()), 0);
    EXPECT_EQ(HOLKCFileIsOwnDir(name.c_str()), 0);
    EXPECT_EQ(HOLKCFileIsOwnDir(victimDir.c_str()), 1);
    ASSERT_EQ(chmod(victimDir.c_str(), 0775), 0);
    EXPECT_EQ(HOLKCFileIsOwnDir(victimDir.c_str()), 0);
    ASSERT_EQ(chmod(victimDir.c_str(), 0755), 0);
    ASSERT_EQ(chown(victimDir.c_str(), kUser, kUser), 0);
    EXPECT_EQ(HOLKCFileIsOwnDir(victimDir.c_str()), 0);
}

// The own-file check's flags: a directory in place of a single-linked file,
// and no write bit for group or others. Without flags a group-writable file
// of root stays its own (a umask of 002 makes those).
TEST(OwnFileFlags, AskForADirectoryOrAnUnsharedFile)
{
    struct stat file {};
    file.st_mode = S_IFREG | 0664;
    file.st_nlink = 1;
    struct stat dir = file;
    dir.st_mode = S_IFDIR | 0755;
    dir.st_nlink = 2;
    struct stat sharedDir = dir;
    sharedDir.st_mode = S_IFDIR | 0775;
    struct stat linked = file;
    linked.st_nlink = 2;
    struct stat foreign = file;
    foreign.st_uid = 1000;
    struct stat foreignDir = dir;
    foreignDir.st_uid = 1000;
    struct Case {
        const char *what;
        const struct stat *st;
        int flags;
        int own;
    } cases[] = {
        {"group-writable file", &file, 0, 1},
        {"group-writable file, unshared asked", &file, HOLKC_OWN_UNSHARED, 0},
        {"file asked as a directory", &file, HOLKC_OWN_DIR, 0},
        {"directory asked as a file", &dir, 0, 0},
        {"directory", &dir, HOLKC_OWN_DIR, 1},
        {"directory, unshared asked", &dir, HOLKC_OWN_DIR | HOLKC_OWN_UNSHARED, 1},
        {"group-writable directory, unshared asked", &sharedDir, HOLKC_OWN_DIR | HOLKC_OWN_UNSHARED,
         0},
        {"group-writable directory", &sharedDir, HOLKC_OWN_DIR, 1},
        {"second link", &linked, 0, 0},
        {"another owner", &foreign, 0, 0},
        {"another owner's directory", &foreignDir, HOLKC_OWN_DIR, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(HOLKCFileStatIsOwn(c.st, c.flags), c.own);
    }
    file.st_mode = S_IFREG | 0644;
    EXPECT_EQ(HOLKCFileStatIsOwn(&file, HOLKC_OWN_UNSHARED), 1);
}

TEST_F(Planted, ReplaceSwapsTheNameAndNeverWritesThroughIt)
{
    for (Plant p : {Plant::None, Plant::Link, Plant::HardLink, Plant::ForeignFile}) {
        SCOPED_TRACE(Name(p));
        hrxtest::RemoveAll(name);
        Make(p);
        ASSERT_EQ(HOLKCFileReplace(name.c_str(), "list\n", 5, 0644), 0);
        struct stat st;
        ASSERT_EQ(lstat(name.c_str(), &st), 0);
        EXPECT_EQ(HOLKCFileStatIsOwn(&st), 1);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(hrxtest::ReadFile(name), "list\n");
        ExpectVictimsIntact();
    }
}

TEST(ScratchFile, UnpredictableOwnAndGoneOnTheWayOut)
{
    std::string first, second;
    {
        HOLKCScratchFile a("/tmp/scratch.XXXXXX");
        HOLKCScratchFile b("/tmp/scratch.XXXXXX");
        ASSERT_GE(a.fd(), 0);
        ASSERT_GE(b.fd(), 0);
        first = a.path();
        second = b.path();
        EXPECT_NE(first, second);
        EXPECT_EQ(HOLKCFileFdIsOwn(a.fd()), 1);
        EXPECT_TRUE(hrxtest::Exists(first));
    }
    EXPECT_FALSE(hrxtest::Exists(first));
    EXPECT_FALSE(hrxtest::Exists(second));
}

// A tree of directories as a package might be unpacked into, checked as a
// trusted path.
struct SecureTree : Planted {
    std::string Dir(const std::string &rel, mode_t mode, uid_t uid = 0)
    {
        const std::string p = dir + "/" + rel;
        EXPECT_EQ(mkdir(p.c_str(), 0700), 0) << p;
        EXPECT_EQ(chown(p.c_str(), uid, uid), 0);
        EXPECT_EQ(chmod(p.c_str(), mode), 0);
        return p;
    }
    std::string File(const std::string &rel, mode_t mode, uid_t uid = 0)
    {
        const std::string p = dir + "/" + rel;
        hrxtest::WriteFile(p, "#!/bin/sh\n", 0700);
        EXPECT_EQ(chown(p.c_str(), uid, uid), 0);
        EXPECT_EQ(chmod(p.c_str(), mode), 0);
        return p;
    }
};

TEST_F(SecureTree, DirectoriesAndProgramsOwnedAndWritableOnlyByRoot)
{
    struct Case {
        const char *what;
        std::string path;
        int kind;
        const char *why; // "" when the path holds
    };
    const std::string good = Dir("good", 0755);
    const std::string sticky = Dir("sticky", 01777);
    const std::string open = Dir("open", 0777);
    const Case cases[] = {
        {"root's directory", good, HOLKC_SECURE_DIR, ""},
        {"group-writable", Dir("gw", 0775), HOLKC_SECURE_DIR, "is writable by group or others"},
        {"a user's", Dir("users", 0755, kUser), HOLKC_SECURE_DIR, "is owned by uid 1000"},
        {"root's below a sticky one", Dir("sticky/in", 0755), HOLKC_SECURE_DIR, ""},
        {"a user's below a sticky one", Dir("sticky/u", 0755, kUser), HOLKC_SECURE_DIR,
         "is owned by uid 1000"},
        {"below a writable one", Dir("open/in", 0755), HOLKC_SECURE_DIR,
         "is writable by group or others"},
        {"the sticky one itself", sticky, HOLKC_SECURE_DIR, "is writable by group or others"},
        {"a link to root's", dir + "/sticky/link", HOLKC_SECURE_DIR,
         "sticky/link is a symbolic link"},
        {"a link above", dir + "/sticky/link/in", HOLKC_SECURE_DIR,
         "sticky/link is a symbolic link"},
        {"a file as directory", good + "/prog", HOLKC_SECURE_DIR, "good/prog is not a directory"},
        {"missing", dir + "/missing", HOLKC_SECURE_DIR, "No such file or directory"},
        {"relative", "tmp/x", HOLKC_SECURE_DIR, "is not an absolute path"},
        {"dot-dot", good + "/../good", HOLKC_SECURE_DIR, "is not a canonical path"},
        {"root's program", File("good/prog", 0755), HOLKC_SECURE_PROGRAM, ""},
        {"writable program", File("good/wprog", 0757), HOLKC_SECURE_PROGRAM,
         "is writable by group or others"},
        {"a user's program", File("good/uprog", 0755, kUser), HOLKC_SECURE_PROGRAM,
         "is owned by uid 1000"},
        {"program below a writable one", File("open/prog", 0755), HOLKC_SECURE_PROGRAM,
         "is writable by group or others"},
        {"a link as program", good + "/lprog", HOLKC_SECURE_PROGRAM, "is not a regular file"},
        {"a program through a link", dir + "/sticky/link/prog", HOLKC_SECURE_PROGRAM,
         "sticky/link is a symbolic link"},
        {"a FIFO as program", good + "/fifo", HOLKC_SECURE_PROGRAM, "is not a regular file"},
        {"a directory as program", good, HOLKC_SECURE_PROGRAM, "is not a regular file"},
    };
    ASSERT_EQ(symlink(good.c_str(), (dir + "/sticky/link").c_str()), 0);
    ASSERT_EQ(symlink((good + "/prog").c_str(), (good + "/lprog").c_str()), 0);
    ASSERT_EQ(mkfifo((good + "/fifo").c_str(), 0755), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        char why[512] = "";
        const int ok = HOLKCPathIsSecure(c.path.c_str(), c.kind, why, sizeof why);
        if (*c.why == '\0') {
            EXPECT_EQ(ok, 1) << why;
        } else {
            EXPECT_EQ(ok, 0);
            EXPECT_NE(std::string(why).find(c.why), std::string::npos) << why;
        }
    }
}

// The walk that the trusted path and the checksum lists share.
TEST_F(SecureTree, DirOpenNoFollowDescendsWithoutFollowingLinks)
{
    Dir("a", 0755);
    Dir("a/b", 0755);
    File("a/file", 0644);
    ASSERT_EQ(symlink("b", (dir + "/a/lb").c_str()), 0);
    ASSERT_EQ(symlink(dir.c_str(), (dir + "/a/b/out").c_str()), 0);
    struct stat want;
    ASSERT_EQ(stat((dir + "/a/b").c_str(), &want), 0);
    const int start = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(start, 0);
    struct Case {
        const char *path;
        int err; // 0: opens a/b
        const char *walked;
    };
    const Case cases[] = {
        {"a/b", 0, "a/b"},
        {"a//b/", 0, "a/b"},
        {"./a/./b", 0, "a/b"},
        {"a/lb", ELOOP, "a/lb"},
        {"a/lb/x", ELOOP, "a/lb"},
        {"a/b/out/a/b", ELOOP, "a/b/out"},
        {"a/file", ENOTDIR, "a/file"},
        {"a/missing/b", ENOENT, "a/missing"},
        {"a/b/../b", EINVAL, "a/b/.."},
        {"..", EINVAL, ".."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        char walked[256] = "";
        errno = 0;
        const int fd = HOLKCDirOpenNoFollow(start, c.path, nullptr, nullptr, walked, sizeof walked);
        EXPECT_STREQ(walked, c.walked);
        if (c.err != 0) {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, c.err) << std::strerror(errno);
            continue;
        }
        ASSERT_GE(fd, 0) << std::strerror(errno);
        struct stat got;
        ASSERT_EQ(fstat(fd, &got), 0);
        EXPECT_EQ(got.st_ino, want.st_ino);
        EXPECT_EQ(got.st_dev, want.st_dev);
        EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        close(fd);
    }
    // An empty path is the start again; an absolute one starts at "/".
    int fd = HOLKCDirOpenNoFollow(start, "", nullptr, nullptr, nullptr, 0);
    ASSERT_GE(fd, 0);
    close(fd);
    fd = HOLKCDirOpenNoFollow(-1, (dir + "/a/b").c_str(), nullptr, nullptr, nullptr, 0);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    struct stat got;
    ASSERT_EQ(fstat(fd, &got), 0);
    EXPECT_EQ(got.st_ino, want.st_ino);
    close(fd);
    close(start);
}

TEST_F(SecureTree, DirOpenNoFollowAsksTheCheckAboutEachDirectory)
{
    Dir("a", 0755);
    Dir("a/b", 0755);
    struct Seen {
        std::vector<std::string> walked;
        std::vector<int> last;
        std::string refuse; // the walked path the check refuses
    };
    auto check = [](const char *walked, const struct stat *st, int last, void *ctx) -> int {
        Seen &seen = *static_cast<Seen *>(ctx);
        EXPECT_TRUE(S_ISDIR(st->st_mode));
        seen.walked.push_back(walked);
        seen.last.push_back(last);
        return seen.refuse == walked ? 0 : 1;
    };
    Seen all;
    const std::string abs = dir + "/a/b";
    int fd = HOLKCDirOpenNoFollow(AT_FDCWD, abs.c_str(), check, &all, nullptr, 0);
    ASSERT_GE(fd, 0);
    close(fd);
    // "/" and every directory below it to a/b, each once, the last marked.
    ASSERT_GE(all.walked.size(), 3u);
    EXPECT_EQ(all.walked.front(), "/");
    EXPECT_EQ(all.walked[all.walked.size() - 2], dir + "/a");
    EXPECT_EQ(all.walked.back(), abs);
    for (size_t i = 0; i < all.last.size(); ++i) {
        EXPECT_EQ(all.last[i], i + 1 == all.last.size() ? 1 : 0) << all.walked[i];
    }

    Seen refused;
    refused.refuse = dir + "/a";
    errno = 0;
    EXPECT_EQ(HOLKCDirOpenNoFollow(AT_FDCWD, abs.c_str(), check, &refused, nullptr, 0), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(refused.walked.back(), dir + "/a");
}

TEST_F(SecureTree, OpenSecureGivesTheWalkedDirectory)
{
    const std::string good = Dir("good", 0755);
    Dir("good/in", 0755);
    char why[512] = "";
    const int fd = HOLKCPathOpenSecure((good + "/in").c_str(), why, sizeof why);
    ASSERT_GE(fd, 0) << why;
    struct stat got, want;
    ASSERT_EQ(fstat(fd, &got), 0);
    ASSERT_EQ(stat((good + "/in").c_str(), &want), 0);
    EXPECT_EQ(got.st_ino, want.st_ino);
    close(fd);
    ASSERT_EQ(symlink((good + "/in").c_str(), (good + "/link").c_str()), 0);
    struct Case {
        std::string path;
        int err;
        const char *why;
    };
    const Case cases[] = {
        {good + "/link", ELOOP, "good/link is a symbolic link"},
        {Dir("gw", 0775), EPERM, "gw is writable by group or others"},
        {good + "/missing", ENOENT, "good/missing: No such file or directory"},
        {"good", EINVAL, "good is not an absolute path"},
        {good + "/./in", EINVAL, "is not a canonical path"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        errno = 0;
        EXPECT_EQ(HOLKCPathOpenSecure(c.path.c_str(), why, sizeof why), -1);
        EXPECT_EQ(errno, c.err);
        EXPECT_NE(std::string(why).find(c.why), std::string::npos) << why;
    }
}

} // namespace
