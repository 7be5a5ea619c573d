/*
 * Tests reading, checking and rewriting key=value files through HOLKCFileGetKeyValue,
 * HOLKCFileCheckKeyValue and HOLKCFileSetKeyValue, each test using a file named conf in its own
 * temporary directory. Table cases pin the format byte for byte: comments, quoting, trimming,
 * duplicate keys, buffer sizes and the exact text a rewrite leaves. Other tests check that a
 * rewrite replaces the file as a new inode, keeping owner, group and mode, and that a failed
 * rewrite leaves the old bytes and no temporary file. They also check that links, FIFOs and
 * directories are refused, as are keys or values that would add lines.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "holkc/err.h"
#include "holkc/keyvalue.h"
#include "hrxtest/support.h"

namespace {

std::set<std::string> Entries(const std::string &dir)
{
    // Collects the name of every entry in the directory, used to show that no temporary or stray
    // file is left beside the target.
    std::set<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        names.insert(e.path().filename().string());
    }
    return names;
}

// Each test gets a fresh directory of its own, removed afterwards.
class KeyValueFile : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp fills in the X's in place, so the template must be a writable array.
        char tmpl[] = "/tmp/kvtest.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/conf";
    }
    void TearDown() override
    {
        // The error_code overload keeps a removal failure from throwing out of TearDown.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::string dir_;
    std::string path_;
};

// One read case: the file text, the key and flags to look up, the expected return, and the value
// expected in the buffer. A null value means the key counts as absent.
struct GetCase {
    const char *text;
    const char *key;
    unsigned flags;
    int result; // length + 1, or 0 when absent
    const char *value;
};

// An empty value reads as absent, but a lone space or "" gives a present, empty value. Spaces
// around key and value, a trailing CR and quotes around either are removed, so "x y" gives 3 + 1 =
// 4. Only # or ; in the first column starts a comment, and a leading = is skipped. The value runs
// to the line end, = and # included. Keys match whole and case-sensitively, and the first matching
// line decides, even when its value is empty. HOLKC_KEY_LAST_MATCH takes the last line with a
// non-empty value.
const GetCase kGetCases[] = {
    {"a=\n", "a", 0, 0, nullptr},
    {"a=", "a", 0, 0, nullptr},
    {"a= \n", "a", 0, 1, ""},
    {"a=\"\"\n", "a", 0, 1, ""},
    {"a\n", "a", 0, 0, nullptr},
    {"\"a\" = \"x y\"\n", "a", 0, 4, "x y"},
    {" a = x \n", "a", 0, 2, "x"},
    {"a=x\r\n", "a", 0, 2, "x"},
    {"a=1", "a", 0, 2, "1"},
    {"#a=1\n", "a", 0, 0, nullptr},
    {";a=1\n", "a", 0, 0, nullptr},
    {"#a=1\n;b=2\n# c=3\n", "b", 0, 0, nullptr},
    {" #a=1\n", "#a", 0, 2, "1"},
    {"=a=1\n", "a", 0, 2, "1"},
    {"a=b=c\n", "a", 0, 4, "b=c"},
    {"a=x # y\n", "a", 0, 6, "x # y"},
    {"a=\va\n", "a", 0, 3, "\va"},
    {"Unique=1\n", "unique", 0, 0, nullptr},
    {"b=1\nab=2\nA=3\n", "a", 0, 0, nullptr},
    {"x=0\na=1\na=2\n", "a", 0, 2, "1"},
    {"x=0\na=1\na=2\n", "a", HOLKC_KEY_LAST_MATCH, 2, "2"},
    {"a=1\na=\n", "a", HOLKC_KEY_LAST_MATCH, 2, "1"},
    {"a=\na=22\n", "a", HOLKC_KEY_LAST_MATCH, 3, "22"},
    {"a=\na=22\n", "a", 0, 0, nullptr}, // the first matching line decides
    {"", "a", 0, 0, nullptr},
};

} // namespace

TEST_F(KeyValueFile, GetReadsTheFormat)
{
    for (const GetCase &c : kGetCases) {
        // The file text is printed escaped, so line breaks and control characters stay visible in
        // a failure.
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)) + " key " + c.key);
        hrxtest::WriteFile(path_, c.text);
        char buf[64];
        // Filling the buffer with Z shows whether the call wrote to it. An absent key must leave
        // it untouched.
        memset(buf, 'Z', sizeof(buf));
        // Cleared so the absent-key check sees the code set by this case.
        HOLKCErrSet(0, nullptr, 0);
        EXPECT_EQ(HOLKCFileGetKeyValue(path_.c_str(), c.key, buf, sizeof(buf), c.flags), c.result);
        // A null buffer of size 0 only reports the result, which must equal the one from the real
        // read.
        EXPECT_EQ(HOLKCFileGetKeyValue(path_.c_str(), c.key, nullptr, 0, c.flags), c.result);
        if (c.value != nullptr) {
            EXPECT_STREQ(buf, c.value);
        } else {
            EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_KEY_ABSENT);
            EXPECT_EQ(buf[0], 'Z');
        }
    }
}

TEST_F(KeyValueFile, GetBufferSizeLimit)
{
    const std::string v511(511, 'v');
    const std::string v512(512, 'w');
    hrxtest::WriteFile(path_, "a=" + v511 + "\nb=" + v512 + "\n");

    char buf[512];
    // 511 characters plus the terminating NUL fill the 512-byte buffer exactly, giving 512.
    EXPECT_EQ(HOLKCFileGetKeyValue(path_.c_str(), "a", buf, sizeof(buf), 0), 512);
    EXPECT_EQ(std::string(buf), v511);

    memset(buf, 'Z', sizeof(buf));
    // The 512-character value needs 513 bytes, so the read fails instead of truncating and leaves
    // the buffer as it was.
    EXPECT_EQ(HOLKCFileGetKeyValue(path_.c_str(), "b", buf, sizeof(buf), 0), -1);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_TOO_LONG);
    EXPECT_EQ(buf[0], 'Z'); // untouched
    // The size query still reports 513, the buffer size a caller would need.
    EXPECT_EQ(HOLKCFileGetKeyValue(path_.c_str(), "b", nullptr, 0, 0), 513);
}

TEST_F(KeyValueFile, GetLinesOfAnyLength)
{
    const std::string longKey(70000, 'k');
    const std::string longValue(200000, 'v');
    // A 100,000-character comment, a 70,000-character key and a 200,000-character value show that
    // lines are not cut at any fixed length.
    hrxtest::WriteFile(path_,
                       std::string(100000, '#') + "\n" + longKey + "=1\nx=" + longValue + "\n");
    EXPECT_EQ(HOLKCFileGetKeyValue(path_.c_str(), longKey.c_str(), nullptr, 0, 0), 2);
    // The buffer is exactly value + 1 long, so a result equal to its size means the whole value
    // fitted.
    std::string buf(longValue.size() + 1, '\0');
    EXPECT_EQ(HOLKCFileGetKeyValue(path_.c_str(), "x", buf.data(), static_cast<int>(buf.size()), 0),
              static_cast<int>(buf.size()));
    EXPECT_EQ(buf.c_str(), longValue);
}

TEST_F(KeyValueFile, GetRefusesBadArgumentsAndMissingFile)
{
    hrxtest::WriteFile(path_, "a=1\n");
    char buf[8];
    const char *p = path_.c_str();
    // A null buffer is accepted only with size 0, so nullptr with size 8 is refused, as are a
    // negative size and an unknown flag bit.
    struct {
        const char *path;
        const char *key;
        char *buf;
        int size;
        unsigned flags;
    } const bad[] = {
        {nullptr, "a", buf, 8, 0}, {p, nullptr, buf, 8, 0}, {p, "a", buf, 8, 0x80000000u},
        {p, "a", nullptr, 8, 0},   {p, "a", buf, -1, 0},
    };
    for (const auto &b : bad) {
        SCOPED_TRACE(testing::Message() << "case " << (&b - &*std::begin(bad)));
        // Cleared so each row's BAD_ARG is known to come from that row's call.
        HOLKCErrSet(0, nullptr, 0);
        EXPECT_EQ(HOLKCFileGetKeyValue(b.path, b.key, b.buf, b.size, b.flags), -1);
        EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG);
    }
    EXPECT_EQ(HOLKCFileGetKeyValue((dir_ + "/missing").c_str(), "a", buf, sizeof(buf), 0), -1);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_OPEN);
}

TEST_F(KeyValueFile, CheckComparesIgnoringCase)
{
    hrxtest::WriteFile(path_, "up=YES\ndown=no\nbig=" + std::string(512, 'y') + "\n");
    const char *p = path_.c_str();
    // Returns 1 when the value equals the expected text ignoring case, 0 when it differs, and the
    // given default, here 7, when the key is absent.
    EXPECT_EQ(HOLKCFileCheckKeyValue(p, "up", "yes", 0), 1);
    EXPECT_EQ(HOLKCFileCheckKeyValue(p, "down", "yes", 1), 0);
    EXPECT_EQ(HOLKCFileCheckKeyValue(p, "absent", "yes", 7), 7);
    // Here the read of the 512-character value fails, as the debug log below shows, so the result
    // is 0 and not the default 1. A missing file gives 0 in the same way.
    EXPECT_EQ(HOLKCFileCheckKeyValue(p, "big", std::string(512, 'y').c_str(), 1), 0);
    EXPECT_EQ(HOLKCFileCheckKeyValue((dir_ + "/missing").c_str(), "up", "yes", 1), 0);
    // A null expected value gives 0 and records BAD_ARG.
    EXPECT_EQ(HOLKCFileCheckKeyValue(p, "up", nullptr, 1), 0);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG);

    // A failed read is logged at debug priority with the recorded code.
    const auto debugLines = [](const char *pattern) {
        regex_t re;
        // A pattern that fails to compile gives -1, which fails the count checks instead of
        // silently counting nothing; REG_NOSUB is enough since only match or no match is needed.
        if (regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB) != 0) {
            return -1;
        }
        int n = 0;
        for (const hrxtest::SyslogEntry &e : hrxtest::Syslog()) {
            // LOG_PRI drops the facility bits, leaving only the priority to compare.
            if (LOG_PRI(e.priority) == LOG_DEBUG &&
                regexec(&re, e.text.c_str(), 0, nullptr, 0) == 0) {
                ++n;
            }
        }
        regfree(&re);
        return n;
    };
    // Exactly one failure is logged for key up, the read from the missing file. The successful
    // read of up logs nothing.
    EXPECT_EQ(debugLines("^file_check_key_value\\.cpp:[0-9]+ HOLKCFileGetKeyValue\\(up\\) failed "
                         "\\[0x0900 file_get_key_value\\.cpp:[0-9]+\\]$"),
              1);
    EXPECT_EQ(debugLines("^file_check_key_value\\.cpp:[0-9]+ HOLKCFileGetKeyValue\\(big\\) failed "
                         "\\[0x0100 file_get_key_value\\.cpp:[0-9]+\\]$"),
              1);
}

namespace {

// One rewrite case: the file text before, the key, the value, an optional format (nullptr writes
// the plain key=value line), and the exact file text expected after.
struct SetCase {
    const char *before;
    const char *key;
    const char *value;
    const char *fmt;
    const char *after;
};

// A matching line is replaced in place and any later line with the same key is dropped, while
// comments and other lines keep their bytes. Text before the = is kept as written, as in "  b
// =new". A CRLF line loses its CR, and a replaced last line gains a line break. A bare key "b" or
// "=b=1" becomes "b=5". A key not found, or found only in comments or in another case, is
// appended, after a line break if the file lacked one. With a format, the format writes the whole
// line and the value goes in verbatim.
const SetCase kSetCases[] = {
    {"a=1\nb=2", "c", "3", nullptr, "a=1\nb=2\nc=3\n"},
    {"a=1\nb=2\n", "c", "3", nullptr, "a=1\nb=2\nc=3\n"},
    {"", "c", "3", nullptr, "c=3\n"},
    {"a=1\n\n", "c", "3", nullptr, "a=1\n\nc=3\n"},
    {"a=1\nb=x\n# b=c\nb=y\nd=4", "b", "new", nullptr, "a=1\nb=new\n# b=c\nd=4"},
    {"  b  = old\n", "b", "new", nullptr, "  b  =new\n"},
    {"x=1\n\"b\" = old\r\n", "b", "new", nullptr, "x=1\n\"b\" =new\n"},
    {"a=1\nb=2", "b", "3", nullptr, "a=1\nb=3\n"},
    {"b=\n", "b", "3", nullptr, "b=3\n"},
    {"b\nc=1\n", "b", "5", nullptr, "b=5\nc=1\n"},
    {"=b=1\n", "b", "5", nullptr, "b=5\n"},
    {"#b=1\n;b=2\n", "b", "3", nullptr, "#b=1\n;b=2\nb=3\n"},
    {"B=1\n", "b", "", nullptr, "B=1\nb=\n"},
    {"extramsg=\"old\"\n", "extramsg", "<a href=\"x\">go</a>", "%s=\"%s\"\n",
     "extramsg=\"<a href=\"x\">go</a>\"\n"},
    {"a=1", "extramsg", "hi", "%s=\"%s\"\n", "a=1\nextramsg=\"hi\"\n"},
};

} // namespace

TEST_F(KeyValueFile, SetRewritesByteExact)
{
    for (const SetCase &c : kSetCases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.before)) + " key " + c.key);
        hrxtest::WriteFile(path_, c.before);
        // A successful rewrite returns 1.
        EXPECT_EQ(HOLKCFileSetKeyValue(path_.c_str(), c.key, c.value, c.fmt), 1);
        EXPECT_EQ(hrxtest::ReadFile(path_), c.after);
        EXPECT_EQ(Entries(dir_), std::set<std::string>{"conf"}); // no temporary file left
        // The read-back is skipped for empty values, which read as absent, and for formatted
        // lines, whose text the format decides.
        if (c.fmt == nullptr && c.value[0] != '\0') {
            char buf[64] = {};
            EXPECT_EQ(HOLKCFileGetKeyValue(path_.c_str(), c.key, buf, sizeof(buf), 0),
                      static_cast<int>(strlen(c.value)) + 1);
            EXPECT_STREQ(buf, c.value);
        }
    }
}

// A rewrite that cannot be completed leaves the old file as it was, byte for
// byte, and no temporary file beside it.
TEST_F(KeyValueFile, SetThatFailsLeavesTheOldFileByteExact)
{
    struct Case {
        const char *what;
        const char *mountOptions; // a tmpfs of its own for the directory, or nullptr
        bool busyTarget;          // the target is a mount point: rename cannot replace it
        int code;
    } cases[] = {
        // Room for the old file (two pages), not for its new copy.
        {"a full file system", "size=12k", false, HOLKC_ERR_WRITE},
        {"a rename that fails", nullptr, true, HOLKC_ERR_RENAME},
    };
    // At 6 + 4 + 5000 + 3 + 4 = 5017 bytes, the file spans two pages and must come through
    // unchanged.
    const std::string before = "#kept\na=1\n" + std::string(5000, 'x') + "=y\nb=2\n";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.mountOptions != nullptr) {
            // The tmpfs is mounted over the test directory before the file is written, so the file
            // lives on the small file system.
            ASSERT_EQ(mount("tmpfs", dir_.c_str(), "tmpfs", 0, c.mountOptions), 0)
                << strerror(errno);
        }
        hrxtest::WriteFile(path_, before);
        if (c.busyTarget) {
            // The bind mount is made after the file is written, so it covers the written file.
            ASSERT_EQ(mount(path_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr), 0)
                << strerror(errno);
        }
        // Cleared so the expected code is known to come from the failed rewrite.
        HOLKCErrSet(0, nullptr, 0);
        EXPECT_EQ(HOLKCFileSetKeyValue(path_.c_str(), "a", "2", nullptr), -1);
        EXPECT_EQ(HOLKCErrCodeGet(), c.code);
        EXPECT_EQ(hrxtest::ReadFile(path_), before);
        EXPECT_EQ(Entries(dir_), std::set<std::string>{"conf"});
        // Detaches whichever mount this case made. For the tmpfs case this also drops the file
        // written on it, and the next case writes conf anew.
        umount2((c.busyTarget ? path_ : dir_).c_str(), MNT_DETACH);
    }
}

TEST_F(KeyValueFile, SetKeepsLongLines)
{
    const std::string longLine = "big=" + std::string(300000, 'x') + "\n";
    // Lines of 300,000 characters on both sides of the key must come through unchanged.
    hrxtest::WriteFile(path_, longLine + "k=1\n" + longLine);
    EXPECT_EQ(HOLKCFileSetKeyValue(path_.c_str(), "k", "2", nullptr), 1);
    EXPECT_EQ(hrxtest::ReadFile(path_), longLine + "k=2\n" + longLine);
}

TEST_F(KeyValueFile, SetCreatesAMissingFileWithOneLine)
{
    // The umask is fixed at 022 for the creating call, so the new file's mode is exactly 0644.
    const mode_t old = umask(022);
    EXPECT_EQ(HOLKCFileSetKeyValue(path_.c_str(), "extramsg", "done", "%s=\"%s\"\n"), 1);
    umask(old);
    EXPECT_EQ(hrxtest::ReadFile(path_), "extramsg=\"done\"\n");
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // A file under missing directories cannot be created, so the call reports an open error.
    EXPECT_EQ(HOLKCFileSetKeyValue((dir_ + "/no/such/dir").c_str(), "a", "1", nullptr), -1);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_OPEN);
}

TEST_F(KeyValueFile, SetKeepsOwnerGroupAndMode)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the file to another user";
    }
    // 02604 adds the set-group-ID bit, so the check covers the special bits of the 07777 mask as
    // well as the permissions.
    for (mode_t mode : {0640u, 02604u}) {
        hrxtest::WriteFile(path_, "a=1\n");
        ASSERT_EQ(chown(path_.c_str(), 65534, 65533), 0);
        ASSERT_EQ(chmod(path_.c_str(), mode), 0);
        struct stat before;
        ASSERT_EQ(stat(path_.c_str(), &before), 0);

        EXPECT_EQ(HOLKCFileSetKeyValue(path_.c_str(), "a", "2", nullptr), 1);
        struct stat after;
        ASSERT_EQ(stat(path_.c_str(), &after), 0);
        EXPECT_EQ(after.st_uid, 65534u);
        EXPECT_EQ(after.st_gid, 65533u);
        EXPECT_EQ(after.st_mode & 07777, mode);
        EXPECT_NE(after.st_ino, before.st_ino); // replaced, not rewritten in place
        EXPECT_EQ(hrxtest::ReadFile(path_), "a=2\n");
    }
}

TEST_F(KeyValueFile, SetFailsOnADirectoryAndCreatesNothing)
{
    const std::string target = dir_ + "/d";
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    // Opening a directory for the rewrite fails with OPEN. Nothing is created beside it or inside
    // it.
    EXPECT_EQ(HOLKCFileSetKeyValue(target.c_str(), "a", "1", nullptr), -1);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_OPEN);
    EXPECT_EQ(Entries(dir_), std::set<std::string>{"d"});
    EXPECT_TRUE(Entries(target).empty());
}

TEST_F(KeyValueFile, SetNeitherFollowsNorTruncatesALinkAtTheTarget)
{
    const std::string victim = dir_ + "/victim";
    hrxtest::WriteFile(victim, "a=1\nsecret=keep\n");
    ASSERT_EQ(symlink(victim.c_str(), path_.c_str()), 0);
    // With conf a link to victim, the rewrite is refused with OPEN rather than writing through the
    // link, so victim keeps its secret line.
    EXPECT_EQ(HOLKCFileSetKeyValue(path_.c_str(), "a", "2", nullptr), -1);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_OPEN);
    EXPECT_EQ(hrxtest::ReadFile(victim), "a=1\nsecret=keep\n");

    // A dangling link: its target is not created.
    const std::string link2 = dir_ + "/link2";
    const std::string absent = dir_ + "/absent";
    ASSERT_EQ(symlink(absent.c_str(), link2.c_str()), 0);
    EXPECT_EQ(HOLKCFileSetKeyValue(link2.c_str(), "a", "2", nullptr), -1);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_OPEN);
    struct stat st;
    EXPECT_NE(lstat(absent.c_str(), &st), 0);

    // The link itself is still in place, not replaced by a regular file.
    struct stat lst;
    ASSERT_EQ(lstat(path_.c_str(), &lst), 0);
    EXPECT_TRUE(S_ISLNK(lst.st_mode));
    EXPECT_EQ(Entries(dir_), (std::set<std::string>{"conf", "link2", "victim"}));
}

TEST_F(KeyValueFile, SetRefusesAFifoWithoutBlocking)
{
    ASSERT_EQ(mkfifo(path_.c_str(), 0644), 0);
    // The FIFO has no reader, so the call must return -1 instead of waiting in open, and leave no
    // temporary file.
    EXPECT_EQ(HOLKCFileSetKeyValue(path_.c_str(), "a", "1", nullptr), -1);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_OPEN);
    EXPECT_EQ(Entries(dir_), std::set<std::string>{"conf"});
}

TEST_F(KeyValueFile, SetRefusesKeysAndValuesThatWouldAddLines)
{
    hrxtest::WriteFile(path_, "a=1\n");
    const std::string missing = dir_ + "/missing";
    // Keys containing = or a line break, or starting with =, and values holding a line break are
    // refused with BAD_ARG, as are a null key and a null value.
    struct {
        const char *key;
        const char *value;
    } const bad[] = {
        {"a=b", "1"},         {"=a", "1"}, {"a\nb", "1"},  {"a\n", "1"},
        {"a", "1\nroot=yes"}, {"a", "\n"}, {nullptr, "1"}, {"a", nullptr},
    };
    for (const auto &b : bad) {
        SCOPED_TRACE(testing::Message() << "case " << (&b - &*std::begin(bad)));
        HOLKCErrSet(0, nullptr, 0);
        EXPECT_EQ(HOLKCFileSetKeyValue(path_.c_str(), b.key, b.value, nullptr), -1);
        EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG);
        // The same arguments against a missing path must also fail, creating nothing, as the final
        // directory check confirms.
        EXPECT_EQ(HOLKCFileSetKeyValue(missing.c_str(), b.key, b.value, nullptr), -1);
    }
    EXPECT_EQ(HOLKCFileSetKeyValue(nullptr, "a", "1", nullptr), -1);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG);
    EXPECT_EQ(hrxtest::ReadFile(path_), "a=1\n");
    EXPECT_EQ(Entries(dir_), std::set<std::string>{"conf"});
}

TEST_F(KeyValueFile, SetFormatLengthLimit)
{
    hrxtest::WriteFile(path_, "a=1");
    // Longest format that still fits behind the line break it may need.
    const std::string fits = "%s=%s" + std::string(4093 - 6, 'x') + "\n";
    // 5 format characters, 4087 x's and a line break make 4093.
    ASSERT_EQ(fits.size(), 4093u);
    EXPECT_EQ(HOLKCFileSetKeyValue(path_.c_str(), "b", "2", fits.c_str()), 1);
    // The file lacked a final line break, so one is added before the formatted line: b=2 followed
    // by the 4087 x's.
    EXPECT_EQ(hrxtest::ReadFile(path_), "a=1\nb=2" + std::string(4087, 'x') + "\n");

    hrxtest::WriteFile(path_, "a=1");
    // One character more, 4094, is refused with BAD_ARG and the file is left as it was.
    const std::string tooLong = fits + "y";
    EXPECT_EQ(HOLKCFileSetKeyValue(path_.c_str(), "b", "2", tooLong.c_str()), -1);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG);
    EXPECT_EQ(hrxtest::ReadFile(path_), "a=1");
}
