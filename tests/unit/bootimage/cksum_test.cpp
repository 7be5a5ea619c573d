// Checksum lists in the simulated appliance, where /usr/bin/cksum answers
// "-o 3". The CRCs below were computed with Python's zlib.crc32 when the
// tests were written, not by the code under test.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "holkc/err.h"
#include "hrxtest/support.h"
#include "bootimage/updater_cksum.h"
#include "flow/updater_post_action.h"

namespace {

constexpr int kOk = 0;
// The scratch files' old fixed name, and the prefix of their names now.
constexpr const char *kTmp = "/tmp/cksum.tmp";
constexpr const char *kScratchPrefix = "cksum.tmp.";

// The scratch files left in /tmp: none once a verification is over.
int ScratchLeft()
{
    int n = 0;
    for (const auto &e : std::filesystem::directory_iterator("/tmp")) {
        n += e.path().filename().string().rfind(kScratchPrefix, 0) == 0 ? 1 : 0;
    }
    return n;
}

// Fixture contents and their CRC-32 (zlib.crc32).
const std::string kNine = "123456789";                                  // 3421780262
const std::string kTen = "0123456789";                                  // 2793719750
const std::string kAbc = "abc";                                         // 891568578
const std::string kFox = "The quick brown fox jumps over the lazy dog"; // 1095738169
constexpr const char *kLinkText = "target-text";                        // 11 bytes

// 70000 bytes, (i * 7 + 3) % 251: CRC 3214048026.
std::string Pattern()
{
    std::string s(70000, '\0');
    for (size_t i = 0; i < s.size(); ++i) {
        s[i] = static_cast<char>((i * 7 + 3) % 251);
    }
    return s;
}

// The sample as the format defines it: up to four bytes from offset, added
// as unsigned values.
int SampleSum(const std::string &data, int offset)
{
    int sum = 0;
    for (size_t i = static_cast<size_t>(offset);
         i < data.size() && i < static_cast<size_t>(offset) + 4; ++i) {
        sum += static_cast<unsigned char>(data[i]);
    }
    return sum;
}

// The good lines of the three files every list case can use. "nine" sampled
// at 0 ("1234"), "ten" at 4 ("4567").
const std::string kNineLine = "3421780262 9 nine 9 202\n";
const std::string kTenLine = "2793719750 10 ten 14 214\n";
const std::string kEmptyLine = "0 0 empty 0 2767\n";
const std::string kGood = kNineLine + kTenLine + kEmptyLine;
const std::string kGoodTotals = "# Vorncksum 19 23 3183\n";

class CksumList : public testing::Test {
protected:
    void SetUp() override
    {
        dir_ = hrxtest::MakeTempDir();
        ASSERT_FALSE(dir_.empty());
        hrxtest::WriteFile(dir_ + "/nine", kNine);
        hrxtest::WriteFile(dir_ + "/ten", kTen);
        hrxtest::WriteFile(dir_ + "/empty", "");
    }
    void TearDown() override { hrxtest::RemoveAll(dir_); }

    void WriteList(const std::string &text) { hrxtest::WriteFile(dir_ + "/checksum.vorn", text); }
    int Verify(int strict) { return VORNCksumListVerify(dir_.c_str(), strict); }

    std::string dir_;
};

// ---- The sample rule ------------------------------------------------------

TEST_F(CksumList, SampleRule)
{
    hrxtest::WriteFile(dir_ + "/abc", kAbc);
    ASSERT_EQ(symlink(kLinkText, (dir_ + "/link").c_str()), 0);
    ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0644), 0);
    ASSERT_EQ(mknod((dir_ + "/chr").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    ASSERT_EQ(mknod((dir_ + "/blk").c_str(), S_IFBLK | 0600, makedev(7, 0)), 0);
    // Just past the 32-bit range; sparse, nothing is written.
    {
        const int fd = open((dir_ + "/huge").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(INT32_MAX) + 1), 0);
        close(fd);
    }

    struct Case {
        const char *name;
        int stored; // offset plus size, as field 4 holds it
        int rc;
        int size = 0, offset = 0, sum = 0;
    } cases[] = {
        {"nine", 9, kOk, 9, 0, 202},
        // 10 bytes, offset 8: moved to 4 ("4567"), so a writer stores 14 ...
        {"ten", 18, kOk, 10, 4, 214},
        // ... and reading 14 back lands on 4 without moving.
        {"ten", 14, kOk, 10, 4, 214},
        {"ten", 16, kOk, 10, 6, 222}, // 6 + 3 < 10: kept
        {"ten", 17, kOk, 10, 3, 210}, // 7: moved back by 4
        {"abc", 4, kOk, 3, 0, 294},   // under 4 bytes: from 0, all of them
        {"abc", 3, kOk, 3, 0, 294},
        {"empty", 7, kOk, 0, 0, 2767},
        {"link", 16, kOk, 11, 5, 5}, // the link text's length; sum = offset
        {"fifo", 1000, kOk, 0, 51, 1824},
        {"chr", 0, kOk, 0, 130, 1814},
        {"blk", 5, kOk, 0, 117, 2552},
        {"ten", 9, HOLKC_ERR_NEG_SAMPLE},
        {"link", 10, HOLKC_ERR_NEG_SAMPLE},
        {"gone", 9, HOLKC_ERR_STAT},
        // Far past the end: the offset near the 32-bit limit moves back by 4
        // and the read finds nothing.
        {"ten", INT32_MAX, HOLKC_ERR_SHORT_READ},
        {"huge", INT32_MAX, HOLKC_ERR_STAT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.stored));
        int offset = c.stored;
        int sum = -7;
        int size = -7;
        const int rc = VORNCksumSampleGet((dir_ + "/" + c.name).c_str(), &offset, &sum, &size);
        EXPECT_EQ(rc, c.rc);
        if (c.rc == kOk) {
            EXPECT_EQ(size, c.size);
            EXPECT_EQ(offset, c.offset);
            EXPECT_EQ(sum, c.sum);
        } else {
            EXPECT_EQ(offset, c.stored);
            EXPECT_EQ(sum, -7);
            EXPECT_EQ(size, -7);
        }
    }
}

TEST_F(CksumList, RandomSamplesFitInsideTheFile)
{
    std::set<int> seen;
    for (int i = 0; i < 60; ++i) {
        int offset = -1;
        int sum = 0;
        int size = 0;
        ASSERT_EQ(VORNCksumSampleGet((dir_ + "/ten").c_str(), &offset, &sum, &size), kOk);
        EXPECT_EQ(size, 10);
        ASSERT_GE(offset, 0);
        ASSERT_LE(offset, 6);
        EXPECT_EQ(sum, SampleSum(kTen, offset)) << offset;
        seen.insert(offset);
    }
    EXPECT_GT(seen.size(), 3u);
}

// ---- Lists written and verified -------------------------------------------

TEST_F(CksumList, WrittenListsVerify)
{
    struct File {
        std::string name;
        std::string data;
        std::string crc;
    };
    const std::vector<File> files = {
        {"nine", kNine, "3421780262"},
        {"ten", kTen, "2793719750"},
        {"abc", kAbc, "891568578"},
        {"fox", kFox, "1095738169"},
        {"empty", "", "0"},
        {"pattern", Pattern(), "3214048026"},
    };
    for (const auto &f : files) {
        hrxtest::WriteFile(dir_ + "/" + f.name, f.data);
    }
    ASSERT_EQ(symlink(kLinkText, (dir_ + "/link").c_str()), 0);
    ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0644), 0);
    ASSERT_EQ(mknod((dir_ + "/blk").c_str(), S_IFBLK | 0600, makedev(7, 0)), 0);
    ASSERT_EQ(mknod((dir_ + "/chr").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);

    // Each round writes the list anew with fresh random samples.
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        std::string list;
        int32_t sizes = 0;
        int32_t offsets = 0;
        int32_t samples = 0;
        auto add = [&](const std::string &name, const std::string &crc, int size) {
            int offset = -1;
            int sum = 0;
            int got = 0;
            ASSERT_EQ(VORNCksumSampleGet((dir_ + "/" + name).c_str(), &offset, &sum, &got), kOk)
                << name;
            ASSERT_EQ(got, size) << name;
            list += crc + " " + std::to_string(size) + " " + name + " " +
                    std::to_string(offset + size) + " " + std::to_string(sum) + "\n";
            sizes += size;
            offsets += offset + size;
            samples += sum;
        };
        add("link", "0", 11);
        add("fifo", "0", 0);
        add("blk", "0", 0);
        add("chr", "0", 0);
        for (const auto &f : files) {
            add(f.name, f.crc, static_cast<int>(f.data.size()));
        }
        const std::string totals = "# Vorncksum " + std::to_string(sizes) + " " +
                                   std::to_string(offsets) + " " + std::to_string(samples) + "\n";

        WriteList(list + totals);
        EXPECT_EQ(Verify(1), kOk) << list;
        EXPECT_EQ(VORNCksumDirVerify(dir_.c_str()), kOk) << list;
        WriteList(list);
        EXPECT_EQ(VORNCksumDirVerify(dir_.c_str()), kOk) << list;
        EXPECT_EQ(Verify(1), HOLKC_ERR_CKSUM);
        list.pop_back(); // the last line without its newline
        WriteList(list);
        EXPECT_EQ(VORNCksumDirVerify(dir_.c_str()), kOk) << list;
        EXPECT_EQ(Verify(1), HOLKC_ERR_CKSUM);
    }
    // Each verification's scratch file went with it.
    EXPECT_EQ(ScratchLeft(), 0);
}

// ---- Lists that hold and lists that do not --------------------------------

TEST_F(CksumList, ListCases)
{
    struct Case {
        const char *what;
        std::string list;
        int loose;  // non-strict result
        int strict; // strict result
    } cases[] = {
        {"entries with totals", kGood + kGoodTotals, kOk, kOk},
        {"entries without totals", kGood, kOk, HOLKC_ERR_CKSUM},
        {"last line without newline", kNineLine + "2793719750 10 ten 14 214", kOk, HOLKC_ERR_CKSUM},
        {"blanks, tabs and words after field 5", " \t3421780262\t 9  nine\t9 202 more words\n", kOk,
         HOLKC_ERR_CKSUM},
        {"totals ends the check", kGood + "#\tVorncksum 19 23 3183 x\ngarbage\n\n", kOk, kOk},
        {"totals right after #", kGood + "#Vorncksum 19 23 3183\n", kOk, kOk},
        // Sums wrap at 32 bits: 2 * 2000000000 is -294967296.
        {"sums wrap",
         "0 0 empty 2000000000 2767\n0 0 empty 2000000000 2767\n"
         "# Vorncksum 0 -294967296 5534\n",
         kOk, kOk},
        // 2^32 reads as the 32-bit maximum, not as 2^32 (nor as 0).
        {"fields saturate", "0 0 empty 4294967296 2767\n# Vorncksum 0 2147483647 2767\n", kOk, kOk},
        {"sample beyond 32 bits", "3421780262 9 nine 9 4294967498\n", HOLKC_ERR_CKSUM,
         HOLKC_ERR_CKSUM},

        {"empty list", "", HOLKC_ERR_CKSUM, HOLKC_ERR_CKSUM},
        {"only a totals line", "# Vorncksum 0 0 0\n", HOLKC_ERR_CKSUM, HOLKC_ERR_CKSUM},
        {"totals before any entry", "# Vorncksum 0 0 0\n" + kNineLine, HOLKC_ERR_CKSUM,
         HOLKC_ERR_CKSUM},
        {"empty line first", "\n" + kGood, HOLKC_ERR_CKSUM, HOLKC_ERR_CKSUM},
        {"empty line between", kNineLine + "\n" + kTenLine, HOLKC_ERR_CKSUM, HOLKC_ERR_CKSUM},
        {"comment line", kNineLine + "# a note\n" + kTenLine, HOLKC_ERR_CKSUM, HOLKC_ERR_CKSUM},
        {"line of blanks", kNineLine + "  \t \n", HOLKC_ERR_CKSUM, HOLKC_ERR_CKSUM},
        {"four fields", "3421780262 9 nine 9\n", HOLKC_ERR_CKSUM, HOLKC_ERR_CKSUM},
        {"wrong checksum", "3421780263 9 nine 9 202\n", HOLKC_ERR_CKSUM, HOLKC_ERR_CKSUM},
        {"size differs as text", "3421780262 09 nine 9 202\n", HOLKC_ERR_CKSUM, HOLKC_ERR_CKSUM},
        {"wrong size", "3421780262 8 nine 9 202\n", HOLKC_ERR_CKSUM, HOLKC_ERR_CKSUM},
        {"wrong sample", "3421780262 9 nine 9 203\n", HOLKC_ERR_CKSUM, HOLKC_ERR_CKSUM},
        {"field 4 below the size", "3421780262 9 nine 8 202\n", HOLKC_ERR_NEG_SAMPLE,
         HOLKC_ERR_NEG_SAMPLE},
        // A negative field 4 never asks for a random sample where the
        // offset is used; devices, FIFOs and empty files ignore it.
        {"negative field 4", "3421780262 9 nine -1 202\n", HOLKC_ERR_NEG_SAMPLE,
         HOLKC_ERR_NEG_SAMPLE},
        {"negative field 4, a link", "0 11 link -1 0\n", HOLKC_ERR_NEG_SAMPLE,
         HOLKC_ERR_NEG_SAMPLE},
        {"negative field 4, empty file", "0 0 empty -1 2767\n", kOk, HOLKC_ERR_CKSUM},
        {"negative field 4, FIFO and devices",
         "0 0 fifo -1 1824\n0 0 blk -7 2552\n0 0 chr -2147483648 1814\n", kOk, HOLKC_ERR_CKSUM},
        {"missing file", kNineLine + "0 0 gone 0 2767\n", HOLKC_ERR_STAT, HOLKC_ERR_STAT},
        // Cut at 15 characters, the checksum's rest becomes the size and
        // "9" the name.
        {"checksum over 15 characters", "34217802620000000 9 nine 9 202\n", HOLKC_ERR_STAT,
         HOLKC_ERR_STAT},
        {"totals: sizes", kGood + "# Vorncksum 20 23 3183\n", HOLKC_ERR_CKSUM, HOLKC_ERR_CKSUM},
        {"totals: offsets", kGood + "# Vorncksum 19 24 3183\n", HOLKC_ERR_CKSUM, HOLKC_ERR_CKSUM},
        {"totals: samples", kGood + "# Vorncksum 19 23 3184\n", HOLKC_ERR_CKSUM, HOLKC_ERR_CKSUM},
        {"totals: a sum missing", kGood + "# Vorncksum 19 23\n", HOLKC_ERR_CKSUM, HOLKC_ERR_CKSUM},
        {"totals: another word", kGood + "# vorncksum 19 23 3183\n", HOLKC_ERR_CKSUM,
         HOLKC_ERR_CKSUM},
    };
    ASSERT_EQ(symlink(kLinkText, (dir_ + "/link").c_str()), 0);
    ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0644), 0);
    ASSERT_EQ(mknod((dir_ + "/chr").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    ASSERT_EQ(mknod((dir_ + "/blk").c_str(), S_IFBLK | 0600, makedev(7, 0)), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        WriteList(c.list);
        // Results only: the error state keeps what was there.
        HOLKCErrSet(HOLKC_ERR_TOO_LONG, "sentinel", 1);
        EXPECT_EQ(Verify(0), c.loose);
        EXPECT_EQ(VORNCksumDirVerify(dir_.c_str()), c.loose);
        EXPECT_EQ(Verify(1), c.strict);
        EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_TOO_LONG);
        EXPECT_STREQ(HOLKCErrFileGet(), "sentinel");
    }
}

TEST_F(CksumList, DirectoryAndListFailures)
{
    EXPECT_EQ(VORNCksumDirVerify(nullptr), HOLKC_ERR_EMPTY_DIR_NAME);
    EXPECT_EQ(VORNCksumDirVerify(""), HOLKC_ERR_EMPTY_DIR_NAME);
    EXPECT_EQ(VORNCksumListVerify(nullptr, 0), HOLKC_ERR_EMPTY_DIR_NAME);
    // No list.
    EXPECT_EQ(VORNCksumDirVerify(dir_.c_str()), HOLKC_ERR_OPEN);
    // cksum fails on a directory entry.
    ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0755), 0);
    WriteList(kNineLine + "0 4096 sub 4096 0\n");
    EXPECT_EQ(Verify(0), HOLKC_ERR_SYSTEM);
    // A directory planted at the scratch file's old name is no one's concern.
    WriteList(kGood);
    unlink(kTmp);
    ASSERT_EQ(mkdir(kTmp, 0755), 0);
    hrxtest::WriteFile(std::string(kTmp) + "/x", "x");
    EXPECT_EQ(Verify(0), kOk);
    hrxtest::RemoveAll(kTmp);
}

// ---- Broken lists and hostile surroundings ---------------------------------

// A line longer than the 511-byte pieces goes on with its remainder as a line
// of its own; its first piece never ends the check.
TEST_F(CksumList, LongLinesDoNotEndTheCheck)
{
    std::string padded = kNineLine;
    padded.pop_back();
    padded.append(511 - padded.size(), ' ');
    // Blanks to the end of the line: the remainder has no fields.
    WriteList(padded + std::string(100, ' ') + "\n" + kTenLine);
    EXPECT_EQ(Verify(0), HOLKC_ERR_CKSUM);
    // The remainder is a good entry: the check goes on to the next line.
    WriteList(padded + kEmptyLine + "0 0 gone 0 2767\n");
    EXPECT_EQ(Verify(0), HOLKC_ERR_STAT);
    WriteList(padded + kEmptyLine + kTenLine);
    EXPECT_EQ(Verify(0), kOk);
}

// The list's path and each entry's path are made in 256 bytes; one that does
// not fit is refused, not cut into the name of another file.
TEST_F(CksumList, PathsThatDoNotFitAreRefused)
{
    const size_t room = 255 - dir_.size() - 1; // characters of a name that fits
    const std::string name(room + 10, 'n');
    ASSERT_LE(name.size(), 255u);
    hrxtest::WriteFile(dir_ + "/" + name.substr(0, room), kNine); // where a cut path leads
    WriteList("3421780262 9 " + name + " 9 202\n");
    EXPECT_EQ(Verify(0), HOLKC_ERR_STAT);
    WriteList("3421780262 9 " + name.substr(0, room) + " 9 202\n");
    EXPECT_EQ(Verify(0), kOk);

    // A directory whose list path does not fit; "chec" is where it would be cut.
    const std::string deep = dir_ + "/" + std::string(250 - dir_.size() - 1, 'd');
    ASSERT_EQ(deep.size(), 250u);
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    hrxtest::WriteFile(deep + "/nine", kNine);
    hrxtest::WriteFile(deep + "/chec", kNineLine);
    EXPECT_EQ(VORNCksumDirVerify(deep.c_str()), HOLKC_ERR_OPEN);
}

// The check runs inside programs that may have signal handlers: a signal
// that interrupts the wait for cksum's output (here a fast timer whose handler
// does not restart calls) neither cuts the output nor fails the check.
TEST_F(CksumList, SignalsWhileWaitingForCksumAreNoFailure)
{
    const std::string big = dir_ + "/big";
    hrxtest::WriteFile(big, std::string(16 << 20, 'b')); // cksum needs a while
    unlink((dir_ + "/checksum.vorn").c_str());
    ASSERT_EQ(UPDTWriteChecksumFile(big.c_str()), 1);

    struct sigaction tick = {};
    tick.sa_handler = [](int) {};
    sigemptyset(&tick.sa_mask);
    struct sigaction saved;
    ASSERT_EQ(sigaction(SIGALRM, &tick, &saved), 0);
    itimerval every{{0, 100}, {0, 100}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every, nullptr), 0);
    const int first = Verify(0);
    const int second = Verify(0);
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &saved, nullptr);
    EXPECT_EQ(first, kOk);
    EXPECT_EQ(second, kOk);
}

// A list whose reading fails after good entries does not hold, in either
// mode. The list is a terminal, read by a process of its own session: once
// the first line has been taken, another process group of that session takes
// the terminal, so the reader, now in the background with SIGTTIN ignored,
// gets EIO from its next read.
int VerifyLosingTheTerminal(const std::string &dir, const std::string &tty, int strict)
{
    if (setsid() < 0) {
        return -1;
    }
    const int fd = open(tty.c_str(), O_RDWR); // becomes the controlling terminal
    if (fd < 0 || tcgetpgrp(fd) != getpgrp()) {
        return -1;
    }
    struct sigaction sa = {};
    sa.sa_handler = SIG_IGN;
    sigaction(SIGTTIN, &sa, nullptr);
    // A read that already waits is restarted by this signal, and a restarted
    // read checks again whose terminal it is.
    sa.sa_handler = [](int) {};
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &sa, nullptr);

    const pid_t reader = getpid();
    const pid_t taker = fork();
    if (taker == 0) {
        setpgid(0, 0);
        signal(SIGTTOU, SIG_IGN);
        int pending = -1;
        for (int i = 0; i < 60000; ++i) {
            if (ioctl(fd, FIONREAD, &pending) != 0 || pending == 0) {
                break;
            }
            usleep(1000);
        }
        if (pending != 0 || tcsetpgrp(fd, getpgrp()) != 0) {
            _exit(1);
        }
        kill(reader, SIGUSR1);
        for (;;) {
            pause();
        }
    }
    if (taker < 0) {
        return -1;
    }
    const int rc = VORNCksumListVerify(dir.c_str(), strict);
    kill(taker, SIGKILL);
    waitpid(taker, nullptr, 0);
    return rc;
}

TEST_F(CksumList, ReadErrorFailsInBothModes)
{
    for (const int strict : {0, 1}) {
        SCOPED_TRACE(strict);
        const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        const std::string slave = ptsname(master);
        const int held = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        termios tio;
        ASSERT_EQ(tcgetattr(held, &tio), 0);
        tio.c_lflag &= ~static_cast<tcflag_t>(ECHO); // line by line, nothing echoed
        ASSERT_EQ(tcsetattr(held, TCSANOW, &tio), 0);
        const std::string list = dir_ + "/checksum.vorn";
        unlink(list.c_str());
        ASSERT_EQ(symlink(slave.c_str(), list.c_str()), 0);

        // One good entry waits in the terminal before the reader starts.
        ASSERT_EQ(write(master, kEmptyLine.data(), kEmptyLine.size()),
                  static_cast<ssize_t>(kEmptyLine.size()));
        int pending = -1;
        for (int i = 0; i < 60000; ++i) {
            ASSERT_EQ(ioctl(held, FIONREAD, &pending), 0);
            if (pending == static_cast<int>(kEmptyLine.size())) {
                break;
            }
            usleep(1000);
        }
        ASSERT_EQ(pending, static_cast<int>(kEmptyLine.size()));

        const pid_t child = fork();
        if (child == 0) {
            const int rc = VerifyLosingTheTerminal(dir_, slave, strict);
            _exit(rc == HOLKC_ERR_CKSUM ? 0 : rc == 0 ? 1 : 2);
        }
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status));
        // 1: the list held; 2: the terminal could not be set up.
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(ScratchLeft(), 0);
        close(held);
        close(master);
    }
}

// The scratch file gets a name of its own for each list: whatever a local
// user plants at the old fixed name, or at names like it, is neither
// followed, nor waited on, nor read as a result.
TEST_F(CksumList, ScratchFileIsNeverFollowed)
{
    WriteList(kGood);
    const std::string victim = "/tmp/victim";
    hrxtest::WriteFile(victim, "0 0\n");
    struct Plant {
        const char *what;
        std::function<void(const std::string &)> make;
    } plants[] = {
        {"link", [&](const std::string &at) { ASSERT_EQ(symlink(victim.c_str(), at.c_str()), 0); }},
        {"hard link",
         [&](const std::string &at) { ASSERT_EQ(link(victim.c_str(), at.c_str()), 0); }},
        {"FIFO", [](const std::string &at) { ASSERT_EQ(mkfifo(at.c_str(), 0666), 0); }},
        {"directory", [](const std::string &at) { ASSERT_EQ(mkdir(at.c_str(), 0777), 0); }},
    };
    alarm(60); // a FIFO opened for writing would block for ever
    for (const Plant &p : plants) {
        SCOPED_TRACE(p.what);
        p.make(kTmp);
        p.make(std::string("/tmp/") + kScratchPrefix + "AAAAAA");
        EXPECT_EQ(Verify(0), kOk);
        EXPECT_EQ(hrxtest::ReadFile(victim), "0 0\n");
        hrxtest::RemoveAll(kTmp);
        hrxtest::RemoveAll(std::string("/tmp/") + kScratchPrefix + "AAAAAA");
        EXPECT_EQ(ScratchLeft(), 0);
    }
    alarm(0);
    // Outside a verification there is no result to compare.
    hrxtest::WriteFile(kTmp, "0 0\n");
    EXPECT_EQ(VORNCksumResultCompare("0", "0"), HOLKC_ERR_OPEN);
}

// A FIFO planted as a list is not waited on.
TEST_F(CksumList, AFifoAsTheListFailsAtOnce)
{
    ASSERT_EQ(mkfifo((dir_ + "/checksum.vorn").c_str(), 0666), 0);
    alarm(60);
    EXPECT_EQ(Verify(0), HOLKC_ERR_OPEN);
    alarm(0);
}

// Names of the list that leave its directory are files that cannot be
// checked, even when what they name would match.
TEST_F(CksumList, NamesOutsideTheListsDirectoryAreNotChecked)
{
    const std::string inner = dir_ + "/inner";
    ASSERT_EQ(mkdir(inner.c_str(), 0755), 0);
    hrxtest::WriteFile(inner + "/nine", kNine);
    // Links inside the list's directory that lead out of it: to the parent,
    // to another directory by an absolute path, and through a second link.
    ASSERT_EQ(symlink("..", (inner + "/up").c_str()), 0);
    ASSERT_EQ(symlink(dir_.c_str(), (inner + "/abs").c_str()), 0);
    ASSERT_EQ(mkdir((inner + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink("../abs", (inner + "/sub/deeper").c_str()), 0);
    const std::string cases[] = {
        "3421780262 9 ../nine 9 202\n",           "3421780262 9 sub/../../nine 9 202\n",
        "3421780262 9 " + dir_ + "/nine 9 202\n", "3421780262 9 up/nine 9 202\n",
        "3421780262 9 abs/nine 9 202\n",          "3421780262 9 sub/deeper/nine 9 202\n",
        "3421780262 9 ./abs/nine 9 202\n",
    };
    for (const std::string &line : cases) {
        SCOPED_TRACE(line);
        hrxtest::WriteFile(inner + "/checksum.vorn", line);
        EXPECT_EQ(VORNCksumListVerify(inner.c_str(), 0), HOLKC_ERR_STAT);
    }
    // The same file by its own name in its own directory holds, also in a
    // real directory below it and with repeated slashes; a link as the
    // listed name itself is checked as a link.
    hrxtest::WriteFile(inner + "/sub/nine", kNine);
    hrxtest::WriteFile(
        inner + "/checksum.vorn",
        kNineLine + "3421780262 9 sub//nine 9 202\n3421780262 9 ./sub/nine 9 202\n0 2 up 2 0\n");
    EXPECT_EQ(VORNCksumListVerify(inner.c_str(), 0), kOk);
}

// A full /tmp: the cksum output that does not fit, and a fixed line that
// does not fit, fail the check.
TEST(CksumScratch, FullTmpFailsTheCheck)
{
    ASSERT_TRUE(hrxtest::InSandbox()); // the mount below stays in this sandbox
    const std::string dir = "/run/cksum-full";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    hrxtest::WriteFile(dir + "/nine", kNine);
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0644), 0);
    ASSERT_EQ(mount("tmpfs", "/tmp", "tmpfs", 0, "size=16k"), 0);
    const int fill = open("/tmp/fill", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fill, 0);
    const std::string block(4096, 'x');
    ssize_t n = 0;
    for (int i = 0; i < 64 && (n = write(fill, block.data(), block.size())) > 0; ++i) {
    }
    ASSERT_LT(n, 0);
    ASSERT_EQ(errno, ENOSPC);
    close(fill);

    hrxtest::WriteFile(dir + "/checksum.vorn", kNineLine);
    EXPECT_EQ(VORNCksumListVerify(dir.c_str(), 0), HOLKC_ERR_WRITE);
    hrxtest::WriteFile(dir + "/checksum.vorn", "0 0 fifo 51 1824\n");
    EXPECT_EQ(VORNCksumListVerify(dir.c_str(), 0), HOLKC_ERR_SYSTEM);
    // With room again both verify.
    ASSERT_EQ(unlink("/tmp/fill"), 0);
    EXPECT_EQ(VORNCksumListVerify(dir.c_str(), 0), kOk);
    hrxtest::WriteFile(dir + "/checksum.vorn", kNineLine);
    EXPECT_EQ(VORNCksumListVerify(dir.c_str(), 0), kOk);
}

// A directory whose name begins with "-": the file's path is not taken for an
// option of cksum.
TEST_F(CksumList, PathsStartingWithADashAreFiles)
{
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    ASSERT_EQ(mkdir("-x", 0755), 0);
    hrxtest::WriteFile("-x/nine", kNine);
    hrxtest::WriteFile("-x/checksum.vorn", kNineLine);
    EXPECT_EQ(VORNCksumDirVerify("-x"), kOk);
    EXPECT_EQ(chdir(cwd), 0);
}

// ---- The scratch file's comparison ------------------------------------------

TEST(CksumResultCompare, FirstTwoWords)
{
    struct Case {
        const char *content;
        const char *crc;
        const char *size;
        int rc;
    } cases[] = {
        {"3421780262 9 /tmp/d/nine\n", "3421780262", "9", kOk},
        {" \t3421780262\t9\n", "3421780262", "9", kOk},
        {"3421780262 9", "3421780262", "9", kOk},
        {"3421780262 9 x\n", "3421780262", "09", HOLKC_ERR_CKSUM},
        {"3421780262 9 x\n", "342178026", "9", HOLKC_ERR_CKSUM},
        {"3421780262\n", "3421780262", "9", HOLKC_ERR_CKSUM},
        {"", "0", "0", HOLKC_ERR_CKSUM},
        {"\n0 0\n", "0", "0", HOLKC_ERR_CKSUM},
        // Words are cut at 15 characters.
        {"1234567890123456 9\n", "1234567890123456", "9", HOLKC_ERR_CKSUM},
        {"123456789012345 9\n", "123456789012345", "9", kOk},
    };
    const std::string out = "/tmp/cksum-output";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content);
        hrxtest::WriteFile(out, c.content);
        const int fd = open(out.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(UPDTCksumCompareOutput(fd, c.crc, c.size), c.rc);
        close(fd);
    }
    EXPECT_EQ(UPDTCksumCompareOutput(-1, "0", "0"), HOLKC_ERR_OPEN);
}

} // namespace
