#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <regex.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "holkc/keyvalue.h"
#include "hrxtest/support.h"
#include "updater_progress.h"

namespace {

// The writer's tries for the lock pass here (flock of the test binary comes
// before the C library's): after the gOnRefusedTry-th refused try without
// waiting, gRefused runs once, so that a test acts while the writer retries.
int gOnRefusedTry = 0;
std::function<void()> gRefused;

} // namespace

extern "C" int flock(int fd, int operation)
{
    const int rc = static_cast<int>(syscall(SYS_flock, fd, operation));
    if (rc != 0 && (operation & LOCK_NB) != 0 && gOnRefusedTry > 0 && --gOnRefusedTry == 0 &&
        gRefused) {
        const int saved = errno;
        gRefused();
        errno = saved;
    }
    return rc;
}

namespace {

constexpr const char *kProgress = "/tmp/update.progress";
constexpr const char *kMessage = "/tmp/update.message";
constexpr const char *kLog = "/var/log/vornupdate.log";

void RemovePath(const char *path)
{
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

ino_t Inode(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 ? st.st_ino : 0;
}

// The files have fixed names; each case starts without them (in the simulated
// appliance every case has a /tmp and /var/log of its own anyway).
class ProgressFiles : public testing::Test {
protected:
    void SetUp() override
    {
        RemovePath(kProgress);
        RemovePath(kMessage);
        char tmpl[] = "/tmp/progresstest.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        RemovePath(kProgress);
        RemovePath(kMessage);
        RemovePath(dir_.c_str());
    }

    std::string dir_;
};

// A second process that holds an exclusive flock on path until told to let
// go.
class LockHolder {
public:
    explicit LockHolder(const char *path)
    {
        if (pipe(ready_) != 0 || pipe(release_) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(ready_[0]);
            close(release_[1]);
            const int fd = open(path, O_RDWR);
            if (fd < 0 || flock(fd, LOCK_EX) != 0) {
                _exit(1);
            }
            char c = 'L';
            if (write(ready_[1], &c, 1) != 1) {
                _exit(1);
            }
            while (read(release_[0], &c, 1) < 0 && errno == EINTR) {
            }
            flock(fd, LOCK_UN);
            _exit(0);
        }
        close(ready_[1]);
        close(release_[0]);
        char c = 0;
        locked_ = pid_ > 0 && read(ready_[0], &c, 1) == 1 && c == 'L';
    }
    ~LockHolder() { Finish(); }

    bool Locked() const { return locked_; }

    // Lets go of the lock and reaps the holder; true when it ran cleanly.
    bool Finish()
    {
        if (pid_ <= 0) {
            return false;
        }
        close(release_[1]);
        close(ready_[0]);
        int status = 0;
        const bool ok =
            waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        pid_ = -1;
        return ok;
    }

private:
    int ready_[2] = {-1, -1};
    int release_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool locked_ = false;
};

} // namespace

TEST_F(ProgressFiles, ProgressLines)
{
    struct {
        char letter;
        int value;
        const char *line;
    } const cases[] = {
        {'P', 250, "P:100:      "}, {'A', -21, "A:-21:      "},
        {'P', 100, "P:100:      "}, {'A', 0, "A:0:      "},
        {'S', 101, "S:100:      "}, {'A', -2147483647 - 1, "A:-2147483648:      "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        RemovePath(kProgress);
        EXPECT_EQ(UPDTSetProgress(c.letter, c.value), 0);
        EXPECT_EQ(hrxtest::ReadFile(kProgress), c.line);
    }
}

TEST_F(ProgressFiles, ProgressIsRewrittenInPlaceWithoutTruncation)
{
    EXPECT_EQ(UPDTSetProgress('P', 100), 0);
    const ino_t ino = Inode(kProgress);
    EXPECT_EQ(UPDTSetProgress('C', 0), 0);
    EXPECT_EQ(hrxtest::ReadFile(kProgress), "C:0:        "); // the old line's last two blanks stay
    EXPECT_EQ(UPDTSetProgress('C', 55), 0);
    EXPECT_EQ(hrxtest::ReadFile(kProgress), "C:55:       ");
    EXPECT_EQ(Inode(kProgress), ino);
}

namespace {

struct Watch {
    std::atomic<int> stop;
    std::atomic<long> samples;
    std::atomic<long> empty;
};

// Writes many times while another process keeps looking at the file's size;
// returns how often it saw the file empty (or -1 when the watcher failed).
template <typename WriteFn> long EmptySightings(const char *path, WriteFn write, int rounds)
{
    void *mem =
        mmap(nullptr, sizeof(Watch), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
        return -1;
    }
    Watch *w = new (mem) Watch{{0}, {0}, {0}};
    const pid_t pid = fork();
    if (pid == 0) {
        struct stat st;
        while (w->stop.load() == 0) {
            if (stat(path, &st) == 0) {
                if (st.st_size == 0) {
                    w->empty.fetch_add(1);
                }
                w->samples.fetch_add(1);
            }
        }
        _exit(0);
    }
    while (pid > 0 && w->samples.load() == 0) {
        usleep(100);
    }
    for (int i = 0; i < rounds; ++i) {
        write(i);
    }
    w->stop.store(1);
    int status = 0;
    const bool ok = pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status);
    const long result = ok && w->samples.load() > 0 ? w->empty.load() : -1;
    munmap(mem, sizeof(Watch));
    return result;
}

} // namespace

TEST_F(ProgressFiles, ProgressAndMessageFilesAreNeverEmpty)
{
    ASSERT_EQ(UPDTSetProgress('A', 0), 0);
    EXPECT_EQ(EmptySightings(
                  kProgress, [](int i) { UPDTSetProgress(i % 2 ? 'P' : 'C', i % 101); }, 3000),
              0);

    ASSERT_EQ(UPDTSetMessage("extramsg", "x"), 0);
    const std::string longText(600, 'm');
    EXPECT_EQ(EmptySightings(
                  kMessage,
                  [&](int i) { UPDTSetMessage("extramsg", i % 2 ? longText.c_str() : "ok"); },
                  3000),
              0);
}

TEST_F(ProgressFiles, LockHeldBeyondTheRetriesGivesUp)
{
    ASSERT_EQ(UPDTSetProgress('A', 10), 0);
    LockHolder holder(kProgress);
    ASSERT_TRUE(holder.Locked());

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(UPDTSetProgress('P', 50), -2);
    const auto waited = std::chrono::steady_clock::now() - start;
    // 21 attempts with a 337 microsecond pause after each refused retry.
    EXPECT_GE(waited, std::chrono::microseconds(20 * 337));
    EXPECT_LT(waited, std::chrono::seconds(60)); // a hang guard

    EXPECT_EQ(UPDTWriteFileLocked(kProgress, "X", 0), -2); // no wait: one attempt
    EXPECT_EQ(hrxtest::ReadFile(kProgress), "A:10:      ");
    EXPECT_TRUE(holder.Finish());

    EXPECT_EQ(UPDTSetProgress('P', 50), 0);
    EXPECT_EQ(hrxtest::ReadFile(kProgress), "P:50:      ");
}

TEST_F(ProgressFiles, LockReleasedWithinTheRetriesIsTaken)
{
    ASSERT_EQ(UPDTSetProgress('A', 10), 0);
    LockHolder holder(kProgress);
    ASSERT_TRUE(holder.Locked());
    // The holder lets go after the writer's third refused try, whatever the
    // machine's speed.
    bool finished = false;
    gOnRefusedTry = 3;
    gRefused = [&] { finished = holder.Finish(); };
    EXPECT_EQ(UPDTSetProgress('P', 50), 0);
    gRefused = nullptr;
    EXPECT_EQ(gOnRefusedTry, 0) << "the lock was not refused three times";
    EXPECT_EQ(hrxtest::ReadFile(kProgress), "P:50:      ");
    EXPECT_TRUE(finished);
}

TEST_F(ProgressFiles, WhatOthersPlantedIsReplacedTheInterfacesOwnFileIsKept)
{
    // Anything but a regular file with one link at the name is replaced by
    // a new file of root's: a local user cannot redirect the line into
    // another file. A regular file with one link is written in place,
    // whoever made it: the user interface makes the progress file first
    // under its own uid and reads it afterwards.
    const std::string victim = dir_ + "/victim";
    const std::string absent = dir_ + "/absent";
    enum Kind { kLinkToFile, kDanglingLink, kDirectory, kFifo, kHardLink, kUsersFile };
    // The message file is written in place and, by the analysis, rewritten
    // as a key of a key=value file.
    enum Writer { kProgressLine, kMessageLine, kMessageKey };
    for (Writer writer : {kProgressLine, kMessageLine, kMessageKey}) {
        const char *path = writer == kProgressLine ? kProgress : kMessage;
        for (Kind kind : {kLinkToFile, kDanglingLink, kDirectory, kFifo, kHardLink, kUsersFile}) {
            SCOPED_TRACE("writer " + std::to_string(writer) + " kind " + std::to_string(kind));
            RemovePath(path);
            hrxtest::WriteFile(victim, "keep me\n");
            switch (kind) {
            case kLinkToFile: ASSERT_EQ(symlink(victim.c_str(), path), 0); break;
            case kDanglingLink: ASSERT_EQ(symlink(absent.c_str(), path), 0); break;
            case kDirectory:
                ASSERT_EQ(mkdir(path, 0755), 0);
                hrxtest::WriteFile(std::string(path) + "/x", "x");
                break;
            case kFifo: ASSERT_EQ(mkfifo(path, 0644), 0); break;
            case kHardLink: ASSERT_EQ(link(victim.c_str(), path), 0); break;
            case kUsersFile:
                hrxtest::WriteFile(path, "extramsg=\"theirs\"", 0666);
                ASSERT_EQ(chown(path, 1000, 1000), 0);
                break;
            }
            const int r = writer == kProgressLine ? UPDTSetProgress('P', 1)
                          : writer == kMessageLine
                              ? UPDTSetMessage("extramsg", "m")
                              : UPDTSetFileKeyValue(kMessage, "extramsg", "m", "%s=\"%s\"\n");
            EXPECT_GE(r, 0);
            EXPECT_EQ(hrxtest::ReadFile(victim), "keep me\n");
            struct stat st;
            EXPECT_NE(lstat(absent.c_str(), &st), 0);
            ASSERT_EQ(lstat(path, &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_uid, kind == kUsersFile ? 1000u : 0u);
            EXPECT_EQ(st.st_nlink, 1u);
            std::string want = writer == kProgressLine  ? "P:1:      "
                               : writer == kMessageLine ? "extramsg=\"m\""
                                                        : "extramsg=\"m\"\n";
            // The progress line is written over the start of a kept file.
            if (kind == kUsersFile && writer == kProgressLine) {
                want += std::string("extramsg=\"theirs\"").substr(want.size());
            }
            EXPECT_EQ(hrxtest::ReadFile(path), want);
        }
    }
}

// Many writes go to one file, but always to the file that the name holds at
// the time: one replaced (as the user interface may do), removed, or turned
// into a link between two writes is handled as on the first write.
TEST_F(ProgressFiles, ProgressGoesToTheFileTheNameHoldsNow)
{
    ASSERT_EQ(UPDTSetProgress('P', 10), 0);
    const int old = open(kProgress, O_RDONLY);
    ASSERT_GE(old, 0);

    const std::string fresh = dir_ + "/fresh";
    hrxtest::WriteFile(fresh, "written by the interface");
    ASSERT_EQ(rename(fresh.c_str(), kProgress), 0);
    EXPECT_EQ(UPDTSetProgress('P', 20), 0);
    EXPECT_EQ(hrxtest::ReadFile(kProgress), "P:20:      the interface");
    char was[16] = {};
    EXPECT_EQ(pread(old, was, sizeof was, 0), 11);
    EXPECT_STREQ(was, "P:10:      ");
    close(old);

    ASSERT_EQ(unlink(kProgress), 0);
    EXPECT_EQ(UPDTSetProgress('P', 30), 0);
    EXPECT_EQ(hrxtest::ReadFile(kProgress), "P:30:      ");

    const std::string victim = dir_ + "/victim";
    hrxtest::WriteFile(victim, "keep me\n");
    ASSERT_EQ(unlink(kProgress), 0);
    ASSERT_EQ(symlink(victim.c_str(), kProgress), 0);
    // A link is replaced by root's own file, never written through.
    EXPECT_EQ(UPDTSetProgress('P', 40), 0);
    EXPECT_EQ(hrxtest::ReadFile(victim), "keep me\n");
    EXPECT_EQ(hrxtest::ReadFile(kProgress), "P:40:      ");

    ASSERT_EQ(unlink(kProgress), 0);
    EXPECT_EQ(UPDTSetProgress('P', 50), 0);
    EXPECT_EQ(hrxtest::ReadFile(kProgress), "P:50:      ");
    // The lock is still taken on every write.
    LockHolder holder(kProgress);
    ASSERT_TRUE(holder.Locked());
    EXPECT_EQ(UPDTSetProgress('P', 60), -2);
    EXPECT_TRUE(holder.Finish());
    EXPECT_EQ(UPDTSetProgress('P', 70), 0);
    EXPECT_EQ(hrxtest::ReadFile(kProgress), "P:70:      ");
}

TEST_F(ProgressFiles, MessageIsCutToTheNewText)
{
    EXPECT_EQ(UPDTSetMessage("extramsg", "A much longer message from an earlier step"), 0);
    const ino_t ino = Inode(kMessage);
    const std::string html = "<b class=\"w\">short</b>"; // quotes are not escaped
    EXPECT_EQ(UPDTSetMessage("extramsg", html.c_str()), 0);
    EXPECT_EQ(hrxtest::ReadFile(kMessage), "extramsg=\"" + html + "\"");
    EXPECT_EQ(Inode(kMessage), ino);
    char buf[64];
    EXPECT_EQ(HOLKCFileGetKeyValue(kMessage, "extramsg", buf, sizeof(buf), 0),
              static_cast<int>(html.size()) + 1);
    EXPECT_EQ(buf, html);

    // The line is cut to fit 1024 bytes with its terminator.
    const std::string huge(3000, 'x');
    EXPECT_EQ(UPDTSetMessage("extramsg", huge.c_str()), 0);
    EXPECT_EQ(hrxtest::ReadFile(kMessage), "extramsg=\"" + std::string(1023 - 10, 'x'));

    EXPECT_EQ(UPDTSetMessage(nullptr, "x"), -1);
    EXPECT_EQ(UPDTSetMessage("extramsg", nullptr), -1);
}

TEST_F(ProgressFiles, MessageLockedKeepsTheOldText)
{
    ASSERT_EQ(UPDTSetMessage("extramsg", "old and long"), 0);
    LockHolder holder(kMessage);
    ASSERT_TRUE(holder.Locked());
    EXPECT_EQ(UPDTSetMessage("extramsg", "new"), -2);
    EXPECT_EQ(hrxtest::ReadFile(kMessage), "extramsg=\"old and long\"");
    EXPECT_TRUE(holder.Finish());
}

TEST_F(ProgressFiles, WriteFileLockedCreatesAndOverwritesFromTheStart)
{
    const std::string path = dir_ + "/f";
    EXPECT_EQ(UPDTWriteFileLocked(path.c_str(), "hello world", 0), 0);
    EXPECT_EQ(UPDTWriteFileLocked(path.c_str(), "HELLO", 1), 0);
    EXPECT_EQ(hrxtest::ReadFile(path), "HELLO world");
    EXPECT_EQ(UPDTWriteFileLocked((dir_ + "/no/such").c_str(), "x", 1), -1);
    EXPECT_EQ(UPDTWriteFileLocked(nullptr, "x", 1), -1);
}

TEST_F(ProgressFiles, LogAppendsTimestampedLines)
{
    RemovePath(kLog);
    UPDTLog(nullptr);
    struct stat st;
    EXPECT_NE(stat(kLog, &st), 0);

    UPDTLog("Start of the update...");
    UPDTLog("Failed to accomplish the update! (errno = %d) 100%");
    const std::string log = hrxtest::ReadFile(kLog);
    // Local time, a tab, the text as given and a line break, once per call.
    const std::string stamp = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\t";
    const std::string pattern = stamp + "Start of the update\\.\\.\\.\n" + stamp.substr(1) +
                                "Failed to accomplish the update! \\(errno = %d\\) 100%\n$";
    regex_t re;
    ASSERT_EQ(regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NOSUB), 0);
    EXPECT_EQ(regexec(&re, log.c_str(), 0, nullptr, 0), 0) << log;
    regfree(&re);
    RemovePath(kLog);
}
