/*
 * Tests directory listing, line matching and the small file helpers against real files, each test
 * working in a fresh temporary directory. TempDirTest creates and removes that directory and
 * supplies path, write and read helpers. EnumDirTest fills it with one entry of each kind and
 * lists it through HOLKCFileEnumDir into a string list. Table tests pin which names each mix of
 * type and match flags yields and how HOLKCFileLineMatch treats comments, affixes, line ends and
 * case. Other tests cover argument errors, paths beyond PATH_MAX, link handling in
 * HOLKCFileIsRegular and HOLKCFileTouch, and HOLKCFileReadUint's parsing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "holkc/err.h"
#include "holkc/file.h"
#include "holkc/list.h"
#include "hrxtest/support.h"

namespace fs = std::filesystem;

namespace {

using Names = std::vector<std::string>;

struct TempDirTest : ::testing::Test {
    std::string dir;
    void SetUp() override
    {
        // mkdtemp replaces the six X's in place, so the template must be a writable array.
        char tmpl[] = "/tmp/filetest.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string P(const std::string &name) const { return dir + "/" + name; }
    void Write(const std::string &name, const std::string &text) const
    {
        // The temporary stream is flushed and closed at the end of the statement, so the file is
        // complete before the next line runs.
        std::ofstream(P(name), std::ios::binary) << text;
    }
    static std::string Read(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        // Reads the whole file as bytes; a path that cannot be opened yields an empty string.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

// A directory holding one entry of every kind the listing has to tell apart.
struct EnumDirTest : TempDirTest {
    int sock = -1;
    void SetUp() override
    {
        TempDirTest::SetUp();
        // Names starting with # or ; look like comment lines to the matcher, and the mixed-case
        // name with ß exercises case folding that changes a name's length.
        for (const char *f : {"a.cfg", "b.txt", "#hidden.cfg", ";semi", "Straße.CFG"})
            Write(f, "x");
        ASSERT_EQ(mkdir(P("sub").c_str(), 0755), 0);
        // Link targets are relative, so they resolve inside the test directory.
        ASSERT_EQ(symlink("a.cfg", P("lnk_file").c_str()), 0);
        ASSERT_EQ(symlink("sub", P("lnk_dir").c_str()), 0);
        ASSERT_EQ(symlink("missing", P("dangling").c_str()), 0);
        ASSERT_EQ(mkfifo(P("pipe").c_str(), 0600), 0);
        // A bound Unix socket leaves a socket entry in the directory, one more kind the listing
        // must skip.
        sock = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::string sp = P("sock");
        // The path plus its terminating NUL must fit in sun_path before the memcpy.
        ASSERT_LT(sp.size(), sizeof sa.sun_path);
        memcpy(sa.sun_path, sp.c_str(), sp.size() + 1);
        ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    }
    void TearDown() override
    {
        close(sock);
        TempDirTest::TearDown();
    }
    Names List(const char *pattern, unsigned flags)
    {
        // The list starts at 512 and the listing grows it when entries need more room.
        STR_LIST *l = HOLKCListAlloc(512);
        const int n = HOLKCFileEnumDir(dir.c_str(), pattern, &l, flags);
        Names v;
        for (int i = 0; i < l->count; i++)
            v.emplace_back(HOLKCListGet(l, i));
        // The function returns the list's count.
        EXPECT_EQ(n, l->count);
        HOLKCListFree(l);
        // Directory order is unspecified, so names are sorted bytewise, the order in which the
        // tables below are written.
        std::sort(v.begin(), v.end());
        return v;
    }
};

} // namespace

TEST_F(EnumDirTest, TakesEntriesByTypeAndPattern)
{
    // With flags 0 and no pattern, regular files, directories and links to either are taken, while
    // the dangling link, FIFO and socket never are. REG and DIR select by the link target's type,
    // so lnk_file counts as regular and lnk_dir as a directory, and both flags together equal 0.
    // With no match flag the pattern may occur anywhere, so "u" takes only sub. A .cfg suffix is
    // case-sensitive until NOCASE is added, and NOCASE folds ß to SS, so STRASSE matches as a
    // prefix.
    const struct {
        const char *pattern;
        unsigned flags;
        Names want;
    } cases[] = {
        {nullptr,
         0,
         {"#hidden.cfg", ";semi", "Straße.CFG", "a.cfg", "b.txt", "lnk_dir", "lnk_file", "sub"}},
        {nullptr,
         HOLKC_ENUM_REG,
         {"#hidden.cfg", ";semi", "Straße.CFG", "a.cfg", "b.txt", "lnk_file"}},
        {nullptr, HOLKC_ENUM_DIR, {"lnk_dir", "sub"}},
        {nullptr,
         HOLKC_ENUM_DIR | HOLKC_ENUM_REG,
         {"#hidden.cfg", ";semi", "Straße.CFG", "a.cfg", "b.txt", "lnk_dir", "lnk_file", "sub"}},
        // With a pattern, comment-like names are never taken.
        {"", 0, {"Straße.CFG", "a.cfg", "b.txt", "lnk_dir", "lnk_file", "sub"}},
        {".cfg", HOLKC_ENUM_REG | HOLKC_MATCH_SUFFIX, {"a.cfg"}},
        {".cfg", HOLKC_ENUM_REG | HOLKC_MATCH_SUFFIX | HOLKC_MATCH_NOCASE, {"Straße.CFG", "a.cfg"}},
        {"STRASSE", HOLKC_MATCH_PREFIX | HOLKC_MATCH_NOCASE, {"Straße.CFG"}},
        {"lnk", HOLKC_ENUM_DIR | HOLKC_MATCH_PREFIX, {"lnk_dir"}},
        {"u", 0, {"sub"}},
    };
    for (const auto &c : cases) {
        // The case index is worked out from the row's address, so a failure names its row.
        SCOPED_TRACE(testing::Message() << "case " << (&c - &*std::begin(cases)));
        EXPECT_EQ(List(c.pattern, c.flags), c.want)
            << (c.pattern ? c.pattern : "(null)") << " flags " << c.flags;
    }
}

TEST_F(TempDirTest, EnumDirCountsWhatTheListHeldAndFailsCleanly)
{
    STR_LIST *l = HOLKCListAlloc(512);
    // An empty directory yields 0 and adds nothing.
    EXPECT_EQ(HOLKCFileEnumDir(dir.c_str(), nullptr, &l, 0), 0); // empty directory
    for (const char *s : {"x", "y", "z"})
        HOLKCListAppend(&l, s);
    Write("one.cfg", "");
    Write("two.cfg", "");
    Write("three.txt", "");
    // x, y and z are already in the list and two .cfg files match, so the result is 3 + 2 = 5: the
    // list's total count, not the number added.
    EXPECT_EQ(HOLKCFileEnumDir(dir.c_str(), ".cfg", &l, HOLKC_MATCH_SUFFIX), 5);

    // A missing directory is an open error, not an empty listing.
    EXPECT_EQ(HOLKCFileEnumDir(P("missing").c_str(), nullptr, &l, 0), -1);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_OPEN);
    // A pointer to a null list is refused like a null pointer to the list.
    STR_LIST *none = nullptr;
    // Every call must fail. Only the error code of the last one, an unknown flag bit, is checked
    // after the loop.
    for (int r : {HOLKCFileEnumDir(nullptr, nullptr, &l, 0),
                  HOLKCFileEnumDir(dir.c_str(), nullptr, nullptr, 0),
                  HOLKCFileEnumDir(dir.c_str(), nullptr, &none, 0),
                  HOLKCFileEnumDir(dir.c_str(), nullptr, &l, 0x80000000u)})
        EXPECT_EQ(r, -1);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG);
    // None of the failing calls changed the list.
    EXPECT_EQ(l->count, 5);
    HOLKCListFree(l);
}

TEST_F(TempDirTest, EnumDirGrowsTheListAndTypesEntriesBeyondPathMax)
{
    // A directory path near the path limit and long entry names: the entries
    // are still typed correctly, though dir + name no longer fits one path.
    std::string deep = dir;
    // From the 20-character mkdtemp path each step adds 201 characters, so the loop stops at 20 +
    // 20 × 201 = 4040.
    while (deep.size() < 3900)
        deep += "/" + std::string(200, 'd');
    fs::create_directories(deep);
    // Entries are created relative to a directory descriptor because their full paths, 4040 + 1 +
    // 200 characters or more, pass PATH_MAX, as the assertion below confirms.
    const int dfd = open(deep.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dfd, 0);
    for (int i = 0; i < 40; i++) {
        const int fd = openat(dfd, (std::string(200, 'f') + std::to_string(i)).c_str(),
                              O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    // A single directory, its 220-character name longer than any file name, sits among the 40
    // files.
    ASSERT_EQ(mkdirat(dfd, std::string(220, 's').c_str(), 0755), 0);
    close(dfd);
    ASSERT_GT(deep.size() + 200, static_cast<size_t>(PATH_MAX));

    STR_LIST *l = HOLKCListAlloc(512);
    // The 40 names of 201 or 202 characters hold about 8,000 characters, far over the starting
    // 512, so the list has to grow.
    EXPECT_EQ(HOLKCFileEnumDir(deep.c_str(), nullptr, &l, HOLKC_ENUM_REG), 40);
    EXPECT_GT(l->size, 512);
    EXPECT_GE(HOLKCListFind(l, (std::string(200, 'f') + "39").c_str()), 0);
    EXPECT_EQ(HOLKCListFind(l, std::string(220, 's').c_str()), -1);
    // Clearing first makes the directory pass count 1 rather than 41.
    HOLKCListClear(l);
    EXPECT_EQ(HOLKCFileEnumDir(deep.c_str(), nullptr, &l, HOLKC_ENUM_DIR), 1);
    EXPECT_STREQ(HOLKCListGet(l, 0), std::string(220, 's').c_str());
    HOLKCListFree(l);
}

TEST(FileLineMatch, Modes)
{
    // An empty pattern matches any text in every mode, but a text whose first character is # or ;
    // never matches, even when the pattern occurs later. A leading space makes it an ordinary
    // line. With no mode flag the pattern may occur anywhere, and SUFFIX ignores one trailing line
    // break. Comparison is case-sensitive unless NOCASE, which folds ß to SS in either the text or
    // the pattern.
    const struct {
        const char *text, *pattern;
        unsigned flags;
        int want;
    } cases[] = {
        {"abc", "", 0, 1},
        {"abc", "", HOLKC_MATCH_PREFIX, 1},
        {"abc", "", HOLKC_MATCH_SUFFIX, 1},
        {"#abc", "", 0, 0},
        {";abc", "a", 0, 0},
        {" #abc", "#", 0, 1},
        {"abcbc", "bc", HOLKC_MATCH_PREFIX, 0},
        {"bcabc", "bc", HOLKC_MATCH_PREFIX, 1},
        {"a.cfg", ".cfg", HOLKC_MATCH_SUFFIX, 1},
        {"a.cfg\n", ".cfg", HOLKC_MATCH_SUFFIX, 1},
        {"a.cfg\nb", ".cfg", HOLKC_MATCH_SUFFIX, 1}, // the end is the last line break
        {"a.cfg.bak", ".cfg", HOLKC_MATCH_SUFFIX, 0},
        {"cfg", ".cfg", HOLKC_MATCH_SUFFIX, 0},
        {"xab", "ab", HOLKC_MATCH_PREFIX | HOLKC_MATCH_SUFFIX, 0}, // prefix alone decides
        {"abx", "ab", HOLKC_MATCH_PREFIX | HOLKC_MATCH_SUFFIX, 1},
        {"xaby", "ab", 0, 1},
        {"xaby", "ba", 0, 0},
        {"aBC", "Abc", 0, 0},
        {"aBC", "Abc", HOLKC_MATCH_NOCASE, 1},
        {"Straße.cfg", "STRASSE", HOLKC_MATCH_NOCASE | HOLKC_MATCH_PREFIX, 1},
        {"STRASSE", "straße", HOLKC_MATCH_NOCASE | HOLKC_MATCH_SUFFIX, 1},
        {"\xef\xac\x81le.txt", "FILE", HOLKC_MATCH_NOCASE | HOLKC_MATCH_PREFIX, 1},
        // Upper-cased forms longer than their originals: a pattern must not
        // be cut to the empty string (which matches everything), nor a text.
        {"abc", "\xce\x90", HOLKC_MATCH_NOCASE, 0},
        {"abc", "\xc5\x89", HOLKC_MATCH_NOCASE | HOLKC_MATCH_SUFFIX, 0},
        {"x\xce\x90", "X", HOLKC_MATCH_NOCASE | HOLKC_MATCH_PREFIX, 1},
        {"a\xc5\x89", "\xca\xbcN", HOLKC_MATCH_NOCASE | HOLKC_MATCH_SUFFIX, 1},
        {"abc\xff", "A", HOLKC_MATCH_NOCASE, 0}, // not UTF-8
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - &*std::begin(cases)));
        EXPECT_EQ(HOLKCFileLineMatch(c.text, c.pattern, c.flags), c.want)
            << "'" << c.text << "' '" << c.pattern << "' " << c.flags;
    }

    // Clearing the record first shows that the failing call itself set BAD_ARG. A 0 result alone
    // cannot tell a bad argument from a non-match.
    HOLKCErrSet(0, nullptr, 0);
    EXPECT_EQ(HOLKCFileLineMatch(nullptr, "a", 0), 0);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG);
    HOLKCErrSet(0, nullptr, 0);
    EXPECT_EQ(HOLKCFileLineMatch("a", nullptr, 0), 0);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG);
    HOLKCErrSet(0, nullptr, 0);
    // An unknown flag bit is a bad argument, not an ignored one.
    EXPECT_EQ(HOLKCFileLineMatch("a", "a", 0x80000000u), 0);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG);
}

TEST_F(TempDirTest, IsRegularFollowsLinks)
{
    Write("f", "x");
    ASSERT_EQ(symlink("f", P("lf").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", P("ld").c_str()), 0);
    ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);
    // The check follows links: a link to a regular file gives 1. A dangling link, a FIFO, a
    // directory, a missing path and a null path all give 0.
    EXPECT_EQ(HOLKCFileIsRegular(P("f").c_str()), 1);
    EXPECT_EQ(HOLKCFileIsRegular(P("lf").c_str()), 1);
    EXPECT_EQ(HOLKCFileIsRegular(P("ld").c_str()), 0);
    EXPECT_EQ(HOLKCFileIsRegular(P("fifo").c_str()), 0);
    EXPECT_EQ(HOLKCFileIsRegular(dir.c_str()), 0);
    EXPECT_EQ(HOLKCFileIsRegular(P("missing").c_str()), 0);
    EXPECT_EQ(HOLKCFileIsRegular(nullptr), 0);
}

TEST_F(TempDirTest, ReadUint)
{
    // Leading spaces are skipped and parsing stops at the first non-digit, so "  42 and more"
    // gives 42 and text with no digits gives 0. Numbers past INT_MAX come back as the int with the
    // same 32 bits, so 4294967295 gives -1 and 2147483648 gives INT_MIN.
    const struct {
        const char *text;
        int want;
    } cases[] = {
        {"123\n", 123},          {"", 0}, {"abc", 0}, {"  42 and more", 42}, {"4294967295\n", -1},
        {"2147483648", INT_MIN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - &*std::begin(cases)));
        Write("pid", c.text);
        EXPECT_EQ(HOLKCFileReadUint(P("pid").c_str()), c.want) << c.text;
    }
    // A missing file and a null path both give -1.
    EXPECT_EQ(HOLKCFileReadUint(P("missing").c_str()), -1);
    EXPECT_EQ(HOLKCFileReadUint(nullptr), -1);
}

TEST_F(TempDirTest, TouchCreatesAnEmptyFileAndLeavesAnExistingOneAlone)
{
    // The umask is fixed at 022 around the creating call, so the new file's mode is exactly 0644.
    // The old umask is restored right after.
    const mode_t old = umask(022);
    EXPECT_EQ(HOLKCFileTouch(P("new").c_str()), 0);
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(P("new").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    Write("old", "keep me");
    // Pinning the times to a fixed past second shows that touching an existing file leaves its
    // modification time alone.
    timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, P("old").c_str(), times, 0), 0);
    EXPECT_EQ(HOLKCFileTouch(P("old").c_str()), 0);
    ASSERT_EQ(stat(P("old").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(Read(P("old")), "keep me");

    // A link to a regular file counts as the file, which stays untouched.
    ASSERT_EQ(symlink("old", P("lold").c_str()), 0);
    EXPECT_EQ(HOLKCFileTouch(P("lold").c_str()), 0);
    EXPECT_EQ(Read(P("old")), "keep me");
}

TEST_F(TempDirTest, TouchRefusesWhatIsNotARegularFile)
{
    ASSERT_EQ(mkdir(P("d").c_str(), 0755), 0);
    // hrxtest::Logged looks for the message attributed to file_touch.cpp, here with the text of
    // EISDIR.
    EXPECT_EQ(HOLKCFileTouch(P("d").c_str()), -1);
    EXPECT_TRUE(
        hrxtest::Logged("file_touch.cpp", "file exist: " + P("d") + ", errno=" + strerror(EISDIR)));

    // A planted link is not followed: its target is not created.
    ASSERT_EQ(symlink(P("target").c_str(), P("planted").c_str()), 0);
    // The planted link fails with ELOOP in the log, and its target is never created.
    EXPECT_EQ(HOLKCFileTouch(P("planted").c_str()), -1);
    EXPECT_TRUE(hrxtest::Logged("file_touch.cpp",
                                "file exist: " + P("planted") + ", errno=" + strerror(ELOOP)));
    EXPECT_NE(access(P("target").c_str(), F_OK), 0);

    // A planted FIFO neither blocks the caller nor counts as a file, with or
    // without a reader on the other end.
    ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);
    EXPECT_EQ(HOLKCFileTouch(P("fifo").c_str()), -1);
    // The test's own reader is opened non-blocking so this open returns at once rather than
    // waiting for a writer. With the reader present the FIFO is still refused, logged with EEXIST.
    const int reader = open(P("fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(HOLKCFileTouch(P("fifo").c_str()), -1);
    EXPECT_TRUE(hrxtest::Logged("file_touch.cpp",
                                "file exist: " + P("fifo") + ", errno=" + strerror(EEXIST)));
    close(reader);

    // A path under missing directories cannot be created and fails.
    EXPECT_EQ(HOLKCFileTouch(P("no/such/dir").c_str()), -1);
    // Cleared so the next check sees only the code set by the null-path call.
    HOLKCErrSet(0, nullptr, 0);
    EXPECT_EQ(HOLKCFileTouch(nullptr), -1);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG);
    EXPECT_TRUE(hrxtest::Logged("file_touch.cpp", "Bad parameters"));
}
