/*
 * Tests the holkc safe file calls against entries a local user could plant before root comes to a
 * fixed name. The Planted fixture gives each test a fresh sticky, world-writable directory under
 * /tmp holding a victim file and a victim directory. Make plants one kind of entry at the fixed
 * name, the aside helpers find the "fixed.aside." directories a move aside leaves, and
 * ExpectVictimsIntact shows that nothing wrote through a link. SecureTree adds helpers that make
 * directories and programs with a given owner and mode, for the trusted path and program checks.
 * The tests chown to other users, mount tmpfs and expect new files owned by uid 0, so they run as
 * root; one stops a forked child with ptrace on x86-64 to swap a directory in mid-call.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <csignal>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "holkc/owners.h"
#include "holkc/safefile.h"
#include "hrxtest/support.h"

namespace {

// The uid of an ordinary local user, owner of every "planted by someone else" entry; the expected
// refusal messages spell it out as "uid 1000".
constexpr uid_t kUser = 1000;

// Gives the names in a directory, without "." and "..", in readdir order, so a whole vector is
// compared only where one entry is expected.
std::vector<std::string> Entries(const std::string &path)
{
    std::vector<std::string> names;
    // A directory that cannot be opened yields an empty vector rather than a failure, which the
    // callers' checks then report.
    if (DIR *d = opendir(path.c_str())) {
        while (const struct dirent *e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                names.emplace_back(e->d_name);
            }
        }
        closedir(d);
    }
    return names;
}

// What a local user may have planted at a fixed name before root comes.
enum class Plant { None, OwnFile, Link, HardLink, Fifo, Directory, ForeignFile };

// A label for SCOPED_TRACE; the "?" after the switch is reached only by a value outside the enum.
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
    // dir is the sticky directory; victim and victimDir are what planted links point at; name is
    // the fixed path every call under test is given.
    std::string dir;
    std::string victim, victimDir, name;

    // mkdtemp makes the directory 0700, so the chmod to 01777 that follows is what makes it
    // world-writable and sticky like /tmp.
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
    // Removes the whole tree, asides and planted entries included, so no test sees another's
    // leftovers.
    void TearDown() override { hrxtest::RemoveAll(dir); }

    // Plants one entry at name; the name must be free first, since symlink, link, mkfifo and mkdir
    // fail on an existing entry and the ASSERTs stop the test.
    void Make(Plant p)
    {
        switch (p) {
        case Plant::None: break;
        case Plant::OwnFile: hrxtest::WriteFile(name, "mine\n"); break;
        // A symbolic link and a hard link both reach the victim, so writing through either would
        // change "victim\n"; the hard link also raises the victim's link count to 2.
        case Plant::Link: ASSERT_EQ(symlink(victim.c_str(), name.c_str()), 0); break;
        case Plant::HardLink: ASSERT_EQ(link(victim.c_str(), name.c_str()), 0); break;
        // A FIFO would block an open without O_NONBLOCK until someone opens the other end.
        case Plant::Fifo: ASSERT_EQ(mkfifo(name.c_str(), 0666), 0); break;
        case Plant::Directory:
            // A tree with a link out of it: clearing it must not follow.
            ASSERT_EQ(mkdir(name.c_str(), 0777), 0);
            ASSERT_EQ(mkdir((name + "/sub").c_str(), 0777), 0);
            // The absolute link out of the planted tree reaches victimDir, so a clearing that
            // followed it would delete victimDir/keep.
            ASSERT_EQ(symlink(victimDir.c_str(), (name + "/sub/out").c_str()), 0);
            hrxtest::WriteFile(name + "/sub/file", "x");
            break;
        case Plant::ForeignFile:
            // Written 0666 and then given to kUser, so it is a regular, single-link file anyone
            // may write that root does not own.
            hrxtest::WriteFile(name, "theirs\n", 0666);
            ASSERT_EQ(chown(name.c_str(), kUser, kUser), 0);
            break;
        }
    }
    // The directories HOLKCEntryMoveAside made beside the fixed name.
    std::vector<std::string> Asides() const
    {
        std::vector<std::string> found;
        for (const std::string &n : Entries(dir)) {
            if (n.rfind("fixed.aside.", 0) == 0) {
                found.push_back(dir + "/" + n);
            }
        }
        return found;
    }
    // Exactly one aside is expected; with none the empty string makes the caller's later read of a
    // path under it fail instead of crashing.
    std::string OnlyAside() const
    {
        const std::vector<std::string> found = Asides();
        EXPECT_EQ(found.size(), 1u);
        return found.empty() ? std::string() : found.front();
    }
    // Clears the asides after each case so that the next one's OnlyAside again finds exactly one.
    void RemoveAside() const
    {
        for (const std::string &n : Entries(dir)) {
            if (n.rfind("fixed.aside.", 0) == 0) {
                hrxtest::RemoveAll(dir + "/" + n);
            }
        }
    }
    void ExpectVictimsIntact() const
    {
        EXPECT_EQ(hrxtest::ReadFile(victim), "victim\n");
        EXPECT_EQ(hrxtest::ReadFile(victimDir + "/keep"), "keep\n");
    }
};

// Every kind of plant, in the order the looping tests try them.
constexpr Plant kAll[] = {Plant::None, Plant::OwnFile,   Plant::Link,       Plant::HardLink,
                          Plant::Fifo, Plant::Directory, Plant::ForeignFile};

// A fixed name in /tmp: a marker counts only as root's own file; a name
// the user interface reads keeps a regular file with one link of anyone's.
// Everything else is replaced, never written through, and a directory is
// moved aside whole, never emptied.
TEST_F(Planted, OpenOwnKeepsAUsableFileAndReplacesTheRest)
{
    // A how of 0 keeps only root's own file; HOLKC_OPEN_ANY_OWNER also keeps another user's
    // regular file.
    for (int how : {0, int(HOLKC_OPEN_ANY_OWNER)}) {
        for (Plant p : kAll) {
            SCOPED_TRACE(std::string(Name(p)) + (how != 0 ? ", any owner" : ", root's only"));
            // The previous iteration left its file at name, and Make needs the name free.
            hrxtest::RemoveAll(name);
            Make(p);
            const bool kept = p == Plant::OwnFile || (how != 0 && p == Plant::ForeignFile);
            const int fd = HOLKCFileOpenOwn(name.c_str(), O_RDWR, 0644, how);
            ASSERT_GE(fd, 0) << std::strerror(errno);
            // Even where a FIFO stood, the descriptor must be in blocking mode: the FIFO was
            // replaced, not opened.
            EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
            ASSERT_EQ(write(fd, "new", 3), 3);
            close(fd);
            struct stat st;
            ASSERT_EQ(lstat(name.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            // A foreign file keeps its owner only when kept; every other case ends in a file of
            // root's.
            EXPECT_EQ(st.st_uid, p == Plant::ForeignFile && kept ? kUser : 0u);
            // One link at the name means a planted hard link was replaced, not written through.
            // Below, 3 bytes over a kept file leave its tail: "mine\n" reads "newe\n" and
            // "theirs\n" reads "newirs\n"; a replaced file holds only "new".
            EXPECT_EQ(st.st_nlink, 1u);
            // A kept file is written over in place, not cut.
            EXPECT_EQ(hrxtest::ReadFile(name), !kept                 ? "new"
                                               : p == Plant::OwnFile ? "newe\n"
                                                                     : "newirs\n");
            ExpectVictimsIntact();
            struct stat v;
            // The victim back at one link shows that the fixed name no longer shares its inode.
            ASSERT_EQ(stat(victim.c_str(), &v), 0);
            EXPECT_EQ(v.st_nlink, 1u);
            // The planted tree, down to sub/file, now lies under the aside as "fixed": moved
            // whole, not emptied.
            if (p == Plant::Directory) {
                EXPECT_EQ(hrxtest::ReadFile(OnlyAside() + "/fixed/sub/file"), "x");
            }
            RemoveAside();
        }
    }
}

// HOLKC_OPEN_FRESH replaces even root's own file: the old "mine\n" is gone and nothing was
// written, so the name reads empty.
TEST_F(Planted, OpenOwnFreshReplacesEvenRootsOwnFile)
{
    Make(Plant::OwnFile);
    struct stat before;
    ASSERT_EQ(stat(name.c_str(), &before), 0);
    const int fd = HOLKCFileOpenOwn(name.c_str(), O_WRONLY, 0644, HOLKC_OPEN_FRESH);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(hrxtest::ReadFile(name), "");
}

// Only regular files open: a link fails with ELOOP, a FIFO or directory with EINVAL without
// waiting, a missing name with ENOENT. errno is cleared first so the check sees only this call's
// cause.
TEST_F(Planted, OpenRegularNeitherFollowsNorBlocks)
{
    for (Plant p : kAll) {
        SCOPED_TRACE(Name(p));
        hrxtest::RemoveAll(name);
        Make(p);
        struct stat st;
        errno = 0;
        const int fd = HOLKCFileOpenRegular(name.c_str(), O_RDONLY, &st);
        // A hard link is a regular file in its own right, so it opens; it is read-only here, so
        // the victim is unharmed.
        const bool regular = p == Plant::OwnFile || p == Plant::HardLink || p == Plant::ForeignFile;
        if (regular) {
            ASSERT_GE(fd, 0) << std::strerror(errno);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            // With the link-count rule in force, only root's single-link file is own: the hard
            // link has two links and the foreign file another owner.
            EXPECT_EQ(HOLKCFileStatIsOwn(&st), p == Plant::OwnFile ? 1 : 0);
            close(fd);
        } else {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, p == Plant::None ? ENOENT : p == Plant::Link ? ELOOP : EINVAL);
        }
    }
    ExpectVictimsIntact();
}

// Were O_TRUNC applied before the type check, the link would empty the victim; the victim keeps
// "victim\n", so the truncation comes only after it.
TEST_F(Planted, OpenRegularTruncatesOnlyAfterTheCheck)
{
    Make(Plant::Link);
    EXPECT_EQ(HOLKCFileOpenRegular(name.c_str(), O_WRONLY | O_TRUNC, nullptr), -1);
    ExpectVictimsIntact();
}

// Relative to a directory's descriptor, a link at the name is followed only
// when the caller leaves O_NOFOLLOW out; a FIFO is still never waited on.
TEST_F(Planted, OpenRegularAtFollowsALinkOnlyWhenAsked)
{
    // A descriptor of the sticky directory, so that "fixed" is looked up relative to it.
    HOLKCFd at(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(at.get(), 0);
    Make(Plant::Link);
    struct stat st;
    errno = 0;
    // With O_NOFOLLOW the link at the name is refused with ELOOP.
    EXPECT_EQ(HOLKCFileOpenRegularAt(at.get(), "fixed", O_RDONLY | O_NOFOLLOW, &st), -1);
    EXPECT_EQ(errno, ELOOP);
    // Without it the link is followed, and the stat filled in is the victim's, shown by the
    // matching inode number.
    HOLKCFd followed(HOLKCFileOpenRegularAt(at.get(), "fixed", O_RDONLY, &st));
    ASSERT_GE(followed.get(), 0) << std::strerror(errno);
    struct stat victimSt;
    ASSERT_EQ(stat(victim.c_str(), &victimSt), 0);
    EXPECT_EQ(st.st_ino, victimSt.st_ino);

    hrxtest::RemoveAll(name);
    // A FIFO is refused with EINVAL even when following is allowed, so the call returns instead of
    // waiting for a writer.
    Make(Plant::Fifo);
    errno = 0;
    EXPECT_EQ(HOLKCFileOpenRegularAt(at.get(), "fixed", O_RDONLY, &st), -1);
    EXPECT_EQ(errno, EINVAL);
}

// The name is not cleared between cases: each Make succeeds only because the previous removal left
// nothing, not even a dangling link.
TEST_F(Planted, RemoveEntryRemovesWithoutFollowing)
{
    for (Plant p : kAll) {
        SCOPED_TRACE(Name(p));
        Make(p);
        EXPECT_EQ(HOLKCFileRemoveEntry(name.c_str()), 0) << std::strerror(errno);
        struct stat st;
        // lstat failing shows that the entry itself is gone, not just what a link pointed at.
        EXPECT_NE(lstat(name.c_str(), &st), 0);
        ExpectVictimsIntact();
    }
}

// A file root left for itself counts whatever its mode (a umask of 002
// makes group-writable ones), never when another user owns it, it is no
// regular file, or another name reaches it.
TEST(OwnFile, RootsRegularFileWithOneLinkWhateverItsMode)
{
    // The stat structures start zeroed, so each is owned by uid 0 unless st_uid is set; file is a
    // 0664 regular file with one link.
    struct stat file {};
    file.st_mode = S_IFREG | 0664;
    file.st_nlink = 1;
    struct stat open = file;
    open.st_mode = S_IFREG | 0666;
    // A directory with the two links every directory has, its own "." included.
    struct stat dir = file;
    dir.st_mode = S_IFDIR | 0755;
    dir.st_nlink = 2;
    struct stat linked = file;
    linked.st_nlink = 2;
    struct stat foreign = file;
    foreign.st_uid = kUser;
    struct Case {
        const char *what;
        const struct stat *st;
        int flags;
        int own;
    } cases[] = {
        {"group-writable file", &file, 0, 1},
        {"file anyone may write", &open, 0, 1},
        {"directory", &dir, 0, 0},
        {"second link", &linked, 0, 0},
        {"another owner", &foreign, 0, 0},
        {"second link, any link count asked", &linked, HOLKC_OWN_LINKED, 1},
        {"another owner's, any link count asked", &foreign, HOLKC_OWN_LINKED, 0},
        {"directory, any link count asked", &dir, HOLKC_OWN_LINKED, 0},
    };
    // HOLKC_OWN_LINKED lifts only the link-count rule: another owner or a directory still gives 0.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(HOLKCFileStatIsOwn(c.st, c.flags), c.own);
    }
}

// Whatever stood at the name (a link to the victim, a hard link to it, another user's file),
// afterwards the name is root's single-link regular file of mode exactly 0644 holding "list\n",
// and the victims are unchanged.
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

// Two scratch files from one template get different names, each descriptor is root's own file, and
// both names are gone once the objects leave scope.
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
    // Makes a directory, gives it to uid (root by default), then sets the mode last, so mkdir's
    // umask does not cut the mode asked for; it is created 0700 so no one else can use it before
    // then.
    std::string Dir(const std::string &rel, mode_t mode, uid_t uid = 0)
    {
        const std::string p = dir + "/" + rel;
        EXPECT_EQ(mkdir(p.c_str(), 0700), 0) << p;
        EXPECT_EQ(chown(p.c_str(), uid, uid), 0);
        EXPECT_EQ(chmod(p.c_str(), mode), 0);
        return p;
    }
    // Makes a small shell script the same way: written 0700, then owner, then the exact mode.
    std::string File(const std::string &rel, mode_t mode, uid_t uid = 0)
    {
        const std::string p = dir + "/" + rel;
        hrxtest::WriteFile(p, "#!/bin/sh\n", 0700);
        EXPECT_EQ(chown(p.c_str(), uid, uid), 0);
        EXPECT_EQ(chmod(p.c_str(), mode), 0);
        return p;
    }
};

// A walked path is refused only where someone other than root could replace
// what it holds: an ordinary appliance (a group-writable volume, a umask of
// 002, a link of root's to its package) passes beside the hostile rows.
TEST_F(SecureTree, WalkedPathsRefuseOnlyWhatOthersCouldReplace)
{
    // why is a fragment the refusal message must contain.
    struct Case {
        const char *what;
        std::string path;
        int kind;
        const char *why; // "" when the path holds
    };
    const std::string good = Dir("good", 0755);
    const std::string sticky = Dir("sticky", 01777);
    Dir("open", 0777);
    // vol is group-writable by group 101 rather than by root's group, an ordinary layout that must
    // still pass.
    Dir("vol", 0775, 0);
    ASSERT_EQ(chown((dir + "/vol").c_str(), 0, 101), 0); // an admin group
    Dir("vol/pkg", 0775);
    Dir("vol/users", 0755, kUser);
    // Relative links owned by root: upd leads to vol/pkg and up climbs out to good; both are
    // expected to pass.
    ASSERT_EQ(symlink("pkg", (dir + "/vol/upd").c_str()), 0);
    ASSERT_EQ(symlink("../good", (dir + "/vol/up").c_str()), 0);
    ASSERT_EQ(symlink(good.c_str(), (dir + "/sticky/rootlink").c_str()), 0);
    ASSERT_EQ(symlink(good.c_str(), (dir + "/sticky/userlink").c_str()), 0);
    // lchown changes the owner of the link itself, not of good, which it points at.
    ASSERT_EQ(lchown((dir + "/sticky/userlink").c_str(), kUser, kUser), 0);
    // A link to itself can never resolve, so the walk must fail at it.
    ASSERT_EQ(symlink("loop", (dir + "/vol/loop").c_str()), 0);
    const Case cases[] = {
        // Ordinary rows.
        {"root's directory", good, HOLKC_SECURE_DIR, ""},
        {"group-writable, another group", dir + "/vol", HOLKC_SECURE_DIR, ""},
        {"group-writable below group-writable", dir + "/vol/pkg", HOLKC_SECURE_DIR, ""},
        {"root's link to root's directory", dir + "/vol/upd", HOLKC_SECURE_DIR, ""},
        {"root's link climbing to root's", dir + "/vol/up", HOLKC_SECURE_DIR, ""},
        {"root's below a sticky one", Dir("sticky/in", 0755), HOLKC_SECURE_DIR, ""},
        {"root's link in a sticky one", dir + "/sticky/rootlink", HOLKC_SECURE_DIR, ""},
        {"root's program", File("good/prog", 0775), HOLKC_SECURE_PROGRAM, ""},
        {"root's program through root's link", dir + "/vol/upd/p", HOLKC_SECURE_PROGRAM, ""},
        // Hostile rows.
        {"a user's", dir + "/vol/users", HOLKC_SECURE_DIR, "vol/users is owned by uid 1000"},
        {"a user's below a sticky one", Dir("sticky/u", 0755, kUser), HOLKC_SECURE_DIR,
         "sticky/u is owned by uid 1000"},
        {"a user's link in a sticky one", dir + "/sticky/userlink", HOLKC_SECURE_DIR,
         "sticky/userlink is a symbolic link"},
        {"below one others may write", Dir("open/in", 0755), HOLKC_SECURE_DIR,
         "open is writable by others"},
        {"the sticky one itself", sticky, HOLKC_SECURE_DIR, "sticky is writable by others"},
        {"a link to itself", dir + "/vol/loop", HOLKC_SECURE_DIR, "is a symbolic link"},
        {"a file as directory", good + "/prog", HOLKC_SECURE_DIR, "good/prog is not a directory"},
        {"missing", dir + "/missing", HOLKC_SECURE_DIR, "No such file or directory"},
        {"relative", "tmp/x", HOLKC_SECURE_DIR, "is not an absolute path"},
        {"dot-dot", good + "/../good", HOLKC_SECURE_DIR, "is not a canonical path"},
        {"writable program", File("good/wprog", 0757), HOLKC_SECURE_PROGRAM,
         "good/wprog is writable by others"},
        {"a user's program", File("good/uprog", 0755, kUser), HOLKC_SECURE_PROGRAM,
         "good/uprog is owned by uid 1000"},
        {"a FIFO as program", good + "/fifo", HOLKC_SECURE_PROGRAM, "is not a regular file"},
        {"a directory as program", good, HOLKC_SECURE_PROGRAM, "is not a regular file"},
    };
    // The Dir and File calls inside the array ran while it was built; this program and the FIFO
    // are made after, before the loop looks at any row.
    File("vol/pkg/p", 0755);
    ASSERT_EQ(mkfifo((good + "/fifo").c_str(), 0755), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // why starts empty so that a passing row with no message prints nothing.
        char why[512] = "";
        const int ok = HOLKCPathIsSecure(c.path.c_str(), c.kind, why, sizeof why);
        if (*c.why == '\0') {
            EXPECT_EQ(ok, 1) << why;
        } else {
            EXPECT_EQ(ok, 0);
            // Only a fragment is matched, since the message may carry more of the path or an error
            // text.
            EXPECT_NE(std::string(why).find(c.why), std::string::npos) << why;
        }
        // Only directories are opened; program rows end after the check.
        if (c.kind != HOLKC_SECURE_DIR) {
            continue;
        }
        // The open gives the very directory the check passed, or nothing.
        const int fd = HOLKCPathOpenSecure(c.path.c_str(), why, sizeof why);
        // The open must succeed exactly for the rows the check passed.
        EXPECT_EQ(fd >= 0, *c.why == '\0') << why;
        if (fd >= 0) {
            struct stat got, want;
            ASSERT_EQ(fstat(fd, &got), 0);
            // stat follows links, so for a link row such as vol/upd the opened directory must be
            // its target, vol/pkg.
            ASSERT_EQ(stat(c.path.c_str(), &want), 0);
            EXPECT_EQ(got.st_ino, want.st_ino);
            EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
            close(fd);
        }
    }
}

// A directory root keeps at a fixed name: root's own is kept with what it
// holds whatever its mode (the mode then set on the descriptor), a mounted
// file system is used as it is, and anything foreign is moved aside whole,
// never emptied, or refused.
TEST_F(Planted, KeptDirectoryKeepsRootsOwnAndMovesTheForeignAside)
{
    // What stands at the fixed name before HOLKCDirOpenKept runs.
    enum class At {
        Missing,
        RootsShared,
        RootsClosed,
        RootsNested,
        RootsHoldingUsers,
        Held,
        Users,
        LinkToDir,
        File,
        Mounted
    };
    struct Case {
        const char *what;
        At at;
        int flags;
        bool opens;
        bool keepsContent; // what stood there is still there, in place
        bool movedAside;
    };
    // HOLKC_KEPT_MOVE_ASIDE moves a foreign entry aside, 0 refuses it, HOLKC_KEPT_MOUNTED_AS_IS
    // uses a mount point as it is. The refused link keeps no content because its target,
    // victimDir, never held a "keep" file.
    const Case cases[] = {
        {"missing", At::Missing, HOLKC_KEPT_MOVE_ASIDE, true, false, false},
        {"root's at 0775 with files", At::RootsShared, HOLKC_KEPT_MOVE_ASIDE, true, true, false},
        {"root's at 0700 with files", At::RootsClosed, 0, true, true, false},
        {"mounted", At::Mounted, HOLKC_KEPT_MOUNTED_AS_IS, true, true, false},
        {"root's tree with a link of root's", At::RootsNested, 0, true, true, false},
        // Not recognisably ours though root's at the top.
        {"root's share holding a user's file", At::RootsHoldingUsers, HOLKC_KEPT_MOVE_ASIDE, true,
         false, true},
        {"a directory the run holds", At::Held, HOLKC_KEPT_MOVE_ASIDE, true, false, true},
        {"root's share holding a user's file, refused", At::RootsHoldingUsers, 0, false, true,
         false},
        {"a user's", At::Users, HOLKC_KEPT_MOVE_ASIDE, true, false, true},
        {"a link to root's", At::LinkToDir, HOLKC_KEPT_MOVE_ASIDE, true, false, true},
        {"a file", At::File, HOLKC_KEPT_MOVE_ASIDE, true, false, true},
        {"a user's, refused", At::Users, 0, false, true, false},
        {"a link, refused", At::LinkToDir, 0, false, false, false},
    };
    // The parent descriptor plus the relative name "fixed" is how the call is told which entry to
    // deal with.
    const int parent = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(parent, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The previous case left a directory, link or file at the name.
        hrxtest::RemoveAll(name);
        switch (c.at) {
        case At::Missing: break;
        case At::RootsShared:
        case At::RootsClosed:
        case At::RootsNested:
        case At::RootsHoldingUsers:
        case At::Held:
        case At::Users:
        case At::Mounted:
            // The chmod after mkdir sets the exact mode whatever the umask is.
            ASSERT_EQ(mkdir(name.c_str(), c.at == At::RootsClosed ? 0700 : 0775), 0);
            ASSERT_EQ(chmod(name.c_str(), c.at == At::RootsClosed ? 0700 : 0775), 0);
            // A nested tree of root's, with a link to the victim, is still recognisably root's and
            // must be kept with its contents, the link not followed.
            if (c.at == At::RootsNested) {
                ASSERT_EQ(mkdir((name + "/sub").c_str(), 0755), 0);
                hrxtest::WriteFile(name + "/sub/copy", "root's\n");
                ASSERT_EQ(symlink(victim.c_str(), (name + "/sub/link").c_str()), 0);
            }
            // A user's file two levels down makes root's directory not recognisably root's own.
            if (c.at == At::RootsHoldingUsers) {
                ASSERT_EQ(mkdir((name + "/sub").c_str(), 0755), 0);
                hrxtest::WriteFile(name + "/sub/theirs", "a user's\n");
                ASSERT_EQ(chown((name + "/sub/theirs").c_str(), kUser, kUser), 0);
            }
            if (c.at == At::Mounted) {
                // The mount's own mode of 0775 is what the mounted case later expects on the
                // descriptor, since a mount is used as it is.
                ASSERT_EQ(mount("tmpfs", name.c_str(), "tmpfs", 0, "mode=0775"), 0);
            }
            // In the mounted case this file lands on the tmpfs.
            hrxtest::WriteFile(name + "/keep", "old copy\n");
            // Only the top directory is given to the user; keep stays root's.
            if (c.at == At::Users) {
                ASSERT_EQ(chown(name.c_str(), kUser, kUser), 0);
            }
            break;
        case At::LinkToDir: ASSERT_EQ(symlink(victimDir.c_str(), name.c_str()), 0); break;
        case At::File: hrxtest::WriteFile(name, "a file\n"); break;
        }
        // A directory handed to HOLKCTrustHoldDir is expected to be moved aside, not kept; it is
        // released and closed whatever the call returned.
        const int held = c.at == At::Held ? open(name.c_str(), O_RDONLY | O_DIRECTORY) : -1;
        if (held >= 0) {
            ASSERT_EQ(HOLKCTrustHoldDir(held), 0);
        }
        errno = 0;
        const int fd = HOLKCDirOpenKept(parent, "fixed", 0755, c.flags, name.c_str());
        if (held >= 0) {
            HOLKCTrustReleaseDir(held);
            close(held);
        }
        EXPECT_EQ(fd >= 0, c.opens) << std::strerror(errno);
        struct stat st;
        if (fd >= 0) {
            ASSERT_EQ(fstat(fd, &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            // A kept directory is root's at mode 0755 (the 0775 one had its mode changed), except
            // a mount, which keeps 0775.
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(st.st_mode & 07777, c.at == At::Mounted ? 0775u : 0755u);
            struct stat there;
            // What now stands at the name has the descriptor's inode, so the descriptor is not of
            // something that was moved away.
            ASSERT_EQ(lstat(name.c_str(), &there), 0);
            EXPECT_EQ(there.st_ino, st.st_ino);
            close(fd);
        } else {
            // Every refusal here reports EEXIST.
            EXPECT_EQ(errno, EEXIST);
        }
        if (c.keepsContent) {
            EXPECT_EQ(hrxtest::ReadFile(name + "/keep"), "old copy\n");
        }
        if (c.movedAside) {
            const std::string aside = OnlyAside() + "/fixed";
            ASSERT_EQ(lstat(aside.c_str(), &st), 0);
            // Only a directory aside is checked: a moved file or link is not a directory under
            // lstat.
            if (S_ISDIR(st.st_mode)) {
                // Whole, its mode unchanged.
                EXPECT_EQ(st.st_uid, c.at == At::Users ? kUser : 0u);
                // Every directory case made the top 0775, so 0775 shows that moving it aside left
                // its mode alone.
                EXPECT_EQ(st.st_mode & 07777, 0775u);
                EXPECT_EQ(hrxtest::ReadFile(aside + "/keep"), "old copy\n");
            }
        } else {
            // A case that moves nothing must leave no aside directory either.
            EXPECT_TRUE(Asides().empty());
        }
        ExpectVictimsIntact();
        // The mount must go before the name can be removed by the next case or by TearDown.
        if (c.at == At::Mounted) {
            ASSERT_EQ(umount(name.c_str()), 0);
        }
        RemoveAside();
    }
    close(parent);
}

// Nothing is moved or removed across a mount point.
TEST_F(Planted, NothingIsMovedOrRemovedAcrossAMountPoint)
{
    // The fixed name is itself a mount point holding a file.
    ASSERT_EQ(mkdir(name.c_str(), 0755), 0);
    ASSERT_EQ(mount("tmpfs", name.c_str(), "tmpfs", 0, nullptr), 0);
    hrxtest::WriteFile(name + "/boot", "kernel\n");
    const int parent = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(parent, 0);
    errno = 0;
    // Moving it aside would rename a mount point; the call gives -1 with EBUSY.
    EXPECT_EQ(HOLKCEntryMoveAside(parent, "fixed", name.c_str()), -1);
    EXPECT_EQ(errno, EBUSY);
    close(parent);
    // A tree holding the mount point keeps it and what lies in it.
    ASSERT_EQ(umount(name.c_str()), 0);
    // Now the mount lies one level below the name, inside the tree a removal would clear.
    ASSERT_EQ(mkdir((name + "/mnt").c_str(), 0755), 0);
    ASSERT_EQ(mount("tmpfs", (name + "/mnt").c_str(), "tmpfs", 0, nullptr), 0);
    hrxtest::WriteFile(name + "/mnt/boot", "kernel\n");
    errno = 0;
    // The removal gives -1 with EBUSY and the file on the mount survives.
    EXPECT_EQ(HOLKCFileRemoveEntry(name.c_str()), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(hrxtest::ReadFile(name + "/mnt/boot"), "kernel\n");
    // Unmounted so that TearDown can remove the tree.
    ASSERT_EQ(umount((name + "/mnt").c_str()), 0);
}

// Another user's private directory swapped in at the name the move aside
// has just made, at the moment it opens that name: the move aside is a child
// stopped by ptrace at that open while the test makes the swap. What the
// move aside did not make keeps its mode and contents; the entry goes into
// a place it did make.
TEST_F(Planted, MoveAsideLeavesADirectorySwappedInAtItsNameAlone)
{
#if !defined(__x86_64__)
    // The syscall number and return value are read from x86-64 registers, so other machines skip
    // this test.
    GTEST_SKIP() << "the swap is timed by ptrace's x86-64 registers";
#else
    // A second user, distinct from the one who planted the file, owns the private directory that
    // gets swapped in.
    constexpr uid_t kOther = kUser + 1;
    // The foreign file is what the move aside is asked to move.
    Make(Plant::ForeignFile);
    const std::string share = dir + "/share";
    // The directory is 0700 with one file of mode 0600, so any change to its mode or contents
    // shows afterwards.
    ASSERT_EQ(mkdir(share.c_str(), 0700), 0);
    hrxtest::WriteFile(share + "/private", "theirs alone\n", 0600);
    ASSERT_EQ(chown(share.c_str(), kOther, kOther), 0);
    ASSERT_EQ(chown((share + "/private").c_str(), kOther, kOther), 0);
    // The child asks to be traced, then stops itself so the parent can set its options before any
    // of the move aside's system calls run; its exit code is 0 only if the move aside reports
    // success.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        raise(SIGSTOP);
        const int parent = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        _exit(parent >= 0 && HOLKCEntryMoveAside(parent, "fixed", name.c_str()) == 0 ? 0 : 1);
    }
    int status = 0;
    // This wait collects the child's self-sent SIGSTOP.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSTOPPED(status));
    // TRACESYSGOOD marks system-call stops as SIGTRAP|0x80 so they differ from real signals;
    // EXITKILL kills the child if the tracer goes away, as when an ASSERT returns early.
    ASSERT_EQ(ptrace(PTRACE_SETOPTIONS, child, nullptr,
                     reinterpret_cast<void *>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL)),
              0);
    std::string swappedAt; // the aside's name the share now stands at
    bool made = false;
    // A real signal seen at a stop is handed back to the child on the next resume; zero means
    // none.
    int signal = 0;
    for (;;) {
        // PTRACE_SYSCALL resumes the child up to its next system-call entry or exit.
        ASSERT_EQ(ptrace(PTRACE_SYSCALL, child, nullptr, reinterpret_cast<void *>(signal)), 0);
        signal = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // An exit ends the loop, with the status kept for the checks below.
        if (!WIFSTOPPED(status)) {
            break;
        }
        // Not a system-call stop: the signal is passed on rather than swallowed.
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            signal = WSTOPSIG(status);
            continue;
        }
        struct user_regs_struct regs;
        ASSERT_EQ(ptrace(PTRACE_GETREGS, child, nullptr, &regs), 0);
        // At an entry stop on x86-64 the kernel has set rax to -ENOSYS; at an exit stop rax holds
        // the result. orig_rax holds the call number in both.
        const bool entering = static_cast<long>(regs.rax) == -ENOSYS;
        // A successful mkdirat is the aside directory being made.
        if (!entering && regs.orig_rax == SYS_mkdirat && regs.rax == 0) {
            made = true;
        } else if (entering && made && swappedAt.empty() && regs.orig_rax == SYS_openat) {
            const std::string aside = OnlyAside();
            ASSERT_FALSE(aside.empty());
            // At this moment exactly one aside exists, the one just made.
            ASSERT_EQ(rename(aside.c_str(), (dir + "/taken").c_str()), 0);
            ASSERT_EQ(rename(share.c_str(), aside.c_str()), 0);
            swappedAt = aside;
        }
    }
    // The move aside still reports success after meeting the swap.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_FALSE(swappedAt.empty()) << "the move aside never opened what it made";
    struct stat st;
    ASSERT_EQ(lstat(swappedAt.c_str(), &st), 0);
    // The swapped-in directory keeps its owner, its 0700 mode, its single file and that file's
    // content.
    EXPECT_EQ(st.st_uid, kOther);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << "another user's directory had its mode changed";
    EXPECT_EQ(Entries(swappedAt), std::vector<std::string>{"private"});
    EXPECT_EQ(hrxtest::ReadFile(swappedAt + "/private"), "theirs alone\n");
    // The entry went into a place the move aside made for it.
    EXPECT_NE(lstat(name.c_str(), &st), 0);
    std::string into;
    // "taken" does not match the aside prefix, so the aside other than the swapped-in one is a
    // further one, which must be root's, 0755 and hold only the moved file.
    for (const std::string &a : Asides()) {
        if (a != swappedAt) {
            into = a;
        }
    }
    ASSERT_FALSE(into.empty()) << "the entry was not moved aside";
    ASSERT_EQ(lstat(into.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(Entries(into), std::vector<std::string>{"fixed"});
    EXPECT_EQ(hrxtest::ReadFile(into + "/fixed"), "theirs\n");
#endif
}

// The programs of a package: from the running program's own directory,
// trusted as far as the running updater is (root's, the directory owner's or
// the updater owner's files, writable by others only when the updater is,
// links wherever they lead); from a walked one, only root's own files,
// directly or through links inside the package, whoever the updater is.
TEST_F(SecureTree, PackageProgramsTrustedAsTheirDirectory)
{
    // The package is owned by kUser, as an archive unpacked as root with its owners kept would be.
    const std::string pkg = Dir("pkg", 0755, kUser); // unpacked by tar as root
    Dir("pkg/bin", 0755, kUser);
    const std::string rootPkg = Dir("rootpkg", 0755);
    Dir("rootpkg/bin", 0755);
    File("pkg/tarred", 0755, kUser);
    File("pkg/bin/real", 0755, kUser);
    File("pkg/others", 0757, kUser);
    File("pkg/stranger", 0755, kUser + 1);
    File("outside", 0755);
    File("rootpkg/own", 0755);
    File("rootpkg/users", 0755, kUser);
    File("rootpkg/bin/real", 0755);
    // Links inside pkg: one to a file in the package, one absolute out of it, one to nothing.
    ASSERT_EQ(symlink("bin/real", (pkg + "/inlink").c_str()), 0);
    ASSERT_EQ(symlink((dir + "/outside").c_str(), (pkg + "/outlink").c_str()), 0);
    ASSERT_EQ(symlink("missing", (pkg + "/dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((pkg + "/fifo").c_str(), 0755), 0);
    ASSERT_EQ(symlink("bin/real", (rootPkg + "/inlink").c_str()), 0);
    ASSERT_EQ(symlink((dir + "/outside").c_str(), (rootPkg + "/outlink").c_str()), 0);
    // Links in root's package: in, absolute out, climbing out with "..", and one whose own owner
    // is kUser.
    ASSERT_EQ(symlink("../outside", (rootPkg + "/uplink").c_str()), 0);
    ASSERT_EQ(symlink("bin/real", (rootPkg + "/userlink").c_str()), 0);
    ASSERT_EQ(lchown((rootPkg + "/userlink").c_str(), kUser, kUser), 0);
    // The running updater: unknown, or its owner and mode.
    struct Runner {
        bool known;
        uid_t uid;
        mode_t mode;
    };
    constexpr Runner kUnknown = {false, 0, 0};
    constexpr Runner kRoots = {true, 0, 0755};
    constexpr Runner kMakers = {true, kUser, 0755};
    constexpr Runner kStrangers = {true, kUser + 1, 0755};
    // A copy where every file ended up owned by kUser at 0777, so others may write the updater
    // too.
    constexpr Runner kCopied = {true, kUser, 0777}; // an SMB copy
    // dir refers to pkg or rootPkg, which live for the whole loop; err is the expected errno, 0
    // when trusted.
    struct Case {
        const char *what;
        const std::string &dir;
        const char *name;
        int where;
        int err; // 0: trusted
        Runner runner = kUnknown;
    };
    const Case cases[] = {
        // Ordinary rows.
        {"tar's file in its own dir", pkg, "tarred", HOLKC_PROGRAM_OWN_DIR, 0},
        {"a link inside, own dir", pkg, "inlink", HOLKC_PROGRAM_OWN_DIR, 0},
        {"a link out, own dir", pkg, "outlink", HOLKC_PROGRAM_OWN_DIR, 0},
        {"root's file, walked", rootPkg, "own", HOLKC_PROGRAM_WALKED_DIR, 0},
        {"a link inside, walked", rootPkg, "inlink", HOLKC_PROGRAM_WALKED_DIR, 0},
        {"the updater's owner's file", pkg, "stranger", HOLKC_PROGRAM_OWN_DIR, 0, kStrangers},
        {"writable by others as the updater is", pkg, "others", HOLKC_PROGRAM_OWN_DIR, 0, kCopied},
        {"the maker's file, the updater root's", pkg, "tarred", HOLKC_PROGRAM_OWN_DIR, 0, kRoots},
        // Hostile rows.
        {"writable by others", pkg, "others", HOLKC_PROGRAM_OWN_DIR, EPERM},
        {"a stranger's", pkg, "stranger", HOLKC_PROGRAM_OWN_DIR, EPERM},
        {"a FIFO", pkg, "fifo", HOLKC_PROGRAM_OWN_DIR, EINVAL},
        {"a dangling link", pkg, "dangling", HOLKC_PROGRAM_OWN_DIR, ENOENT},
        {"a user's file, walked", rootPkg, "users", HOLKC_PROGRAM_WALKED_DIR, EPERM},
        {"a link out, walked", rootPkg, "outlink", HOLKC_PROGRAM_WALKED_DIR, ELOOP},
        {"a link climbing out, walked", rootPkg, "uplink", HOLKC_PROGRAM_WALKED_DIR, ELOOP},
        {"a user's link, walked", rootPkg, "userlink", HOLKC_PROGRAM_WALKED_DIR, ELOOP},
        {"a path, not a name", rootPkg, "/bin/sh", HOLKC_PROGRAM_WALKED_DIR, EINVAL},
        {"a stranger's, the updater root's", pkg, "stranger", HOLKC_PROGRAM_OWN_DIR, EPERM, kRoots},
        {"writable by others, the updater not", pkg, "others", HOLKC_PROGRAM_OWN_DIR, EPERM,
         kMakers},
        {"a FIFO, the updater writable by others", pkg, "fifo", HOLKC_PROGRAM_OWN_DIR, EINVAL,
         kCopied},
        {"a user's file, walked, the updater theirs", rootPkg, "users", HOLKC_PROGRAM_WALKED_DIR,
         EPERM, kMakers},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const int dfd = open(c.dir.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(dfd, 0);
        char why[512] = "";
        errno = 0;
        // Only the type, mode and owner of the runner are filled in; the rest of the structure
        // stays zero.
        struct stat runner = {};
        runner.st_mode = S_IFREG | c.runner.mode;
        runner.st_uid = c.runner.uid;
        const int ok = HOLKCProgramIsTrusted(dfd, c.name, c.where,
                                             c.runner.known ? &runner : nullptr, why, sizeof why);
        // Trust is 1 or 0; a refusal must also set the expected errno and a message.
        EXPECT_EQ(ok, c.err == 0 ? 1 : 0) << why;
        if (c.err != 0) {
            EXPECT_EQ(errno, c.err) << std::strerror(errno);
            EXPECT_NE(why[0], '\0');
        }
        close(dfd);
    }
}

// The walk that the trusted path and the checksum lists share.
TEST_F(SecureTree, DirOpenNoFollowDescendsWithoutFollowingLinks)
{
    // a/lb is a relative link to b, and a/b/out an absolute link back to the top, so a walk that
    // followed either would still reach a/b.
    Dir("a", 0755);
    Dir("a/b", 0755);
    File("a/file", 0644);
    ASSERT_EQ(symlink("b", (dir + "/a/lb").c_str()), 0);
    ASSERT_EQ(symlink(dir.c_str(), (dir + "/a/b/out").c_str()), 0);
    struct stat want;
    ASSERT_EQ(stat((dir + "/a/b").c_str(), &want), 0);
    // The walk starts from this descriptor, so relative paths are taken from the test directory.
    const int start = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(start, 0);
    struct Case {
        const char *path;
        int err; // 0: opens a/b
        const char *walked;
    };
    // walked is the normalised part walked up to where the walk stopped: "a//b/" and "./a/./b"
    // both end as "a/b", while "a/b/../b" stops at "a/b/.." with EINVAL.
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
        // No check callback and no context here; only the walked path is asked for.
        const int fd = HOLKCDirOpenNoFollow(start, c.path, nullptr, nullptr, walked, sizeof walked);
        // The walked path is filled in on failure and success alike.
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
        // The opened directory is close-on-exec.
        EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        close(fd);
    }
    // An empty path is the start again; an absolute one starts at "/".
    int fd = HOLKCDirOpenNoFollow(start, "", nullptr, nullptr, nullptr, 0);
    ASSERT_GE(fd, 0);
    close(fd);
    // With an absolute path the start descriptor is not used, so -1 is accepted.
    fd = HOLKCDirOpenNoFollow(-1, (dir + "/a/b").c_str(), nullptr, nullptr, nullptr, 0);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    struct stat got;
    ASSERT_EQ(fstat(fd, &got), 0);
    EXPECT_EQ(got.st_ino, want.st_ino);
    close(fd);
    close(start);
}

// The callback sees each directory of the walk with its stat and whether it is the last; returning
// 0 refuses that directory.
TEST_F(SecureTree, DirOpenNoFollowAsksTheCheckAboutEachDirectory)
{
    Dir("a", 0755);
    Dir("a/b", 0755);
    struct Seen {
        std::vector<std::string> walked;
        std::vector<int> last;
        std::string refuse; // the walked path the check refuses
    };
    // The lambda captures nothing, so it converts to the plain function pointer the call takes.
    auto check = [](const char *walked, const struct stat *st, int last, void *ctx) -> int {
        Seen &seen = *static_cast<Seen *>(ctx);
        EXPECT_TRUE(S_ISDIR(st->st_mode));
        seen.walked.push_back(walked);
        seen.last.push_back(last);
        // It refuses only the one walked path named in refuse.
        return seen.refuse == walked ? 0 : 1;
    };
    Seen all;
    const std::string abs = dir + "/a/b";
    // An absolute path from AT_FDCWD makes the walk start at "/" and report full paths.
    int fd = HOLKCDirOpenNoFollow(AT_FDCWD, abs.c_str(), check, &all, nullptr, 0);
    ASSERT_GE(fd, 0);
    close(fd);
    // "/" and every directory below it to a/b, each once, the last marked.
    ASSERT_GE(all.walked.size(), 3u);
    EXPECT_EQ(all.walked.front(), "/");
    EXPECT_EQ(all.walked[all.walked.size() - 2], dir + "/a");
    EXPECT_EQ(all.walked.back(), abs);
    // Only the final directory, a/b, is marked last.
    for (size_t i = 0; i < all.last.size(); ++i) {
        EXPECT_EQ(all.last[i], i + 1 == all.last.size() ? 1 : 0) << all.walked[i];
    }

    Seen refused;
    refused.refuse = dir + "/a";
    errno = 0;
    // Refusing dir/a fails the whole open with EPERM, and the walk stops there: the check is never
    // asked about a/b.
    EXPECT_EQ(HOLKCDirOpenNoFollow(AT_FDCWD, abs.c_str(), check, &refused, nullptr, 0), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(refused.walked.back(), dir + "/a");
}

} // namespace
