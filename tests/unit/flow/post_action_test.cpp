// The staging's room test and the checksum list beside a staged archive,
// in-process: volumes of chosen sizes, a list that cannot be written, and an
// archive near the list's 32-bit limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sstream>
#include <sys/mount.h>
#include <unistd.h>

#include "bootimage/updater_cksum.h"
#include "flow/updater_post_action.h"
#include "updater_state.h"
#include "unit/updater/updt_fixture.h"

using namespace updt_test;

namespace {

// The room test and the extraction log from their own file of the staging.
constexpr char kStageSrc[] = "updater_staging_extract.cpp";
constexpr char kListSrc[] = "updater_write_checksum_file.cpp";

UPDTPatchInfo Sizes(int64_t a, int64_t b, int64_t c, int64_t d)
{
    UPDTPatchInfo p = {};
    p.extractsize = a;
    p.packageextractsize = b;
    p.indexdbextractsize = c;
    p.vornhdpackimgextractsize = d;
    return p;
}

std::string Cwd()
{
    char buf[4096];
    return getcwd(buf, sizeof buf) ? buf : "";
}

std::vector<std::string> Entries(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..")
                names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> Words(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> w;
    std::string s;
    while (in >> s)
        w.push_back(s);
    return w;
}

} // namespace

TEST(UPDTCheckDecompressSpace, ExtractsOnlyWithTheSizesAndTenMiBFree)
{
    // 8 GiB: block size times free blocks is beyond 32 bits.
    MountTmpfs("/volume2", "size=8g");
    const int64_t freeKB = 8ll << 20;
    struct Case {
        const char *what;
        UPDTPatchInfo patch;
        const char *volume;
        int result;
        std::string line; // "" no line
    } cases[] = {
        {"exactly the sizes and 10240 KB free", Sizes(freeKB - 10240 - 3, 1, 1, 1), "/volume2", 1,
         ""},
        {"one KB short", Sizes(freeKB - 10239, 0, 0, 0), "/volume2", 0,
         "Require " + std::to_string(freeKB + 1) + " KB > free space " + std::to_string(freeKB) +
             " KB"},
        {"sizes whose sum overflows", Sizes(INT64_MAX, INT64_MAX, 0, 0), "/volume2", 0,
         "Require 9223372036854775807 KB > free space " + std::to_string(freeKB) + " KB"},
        {"a sum below 1", Sizes(5, -10, 0, 0), "/volume2", 0, "Bad parameters -5"},
        {"a sum below the 64-bit range", Sizes(INT64_MIN, -1, 0, 0), "/volume2", 0,
         "Bad parameters -9223372036854775808"},
        {"no such volume", Sizes(10, 0, 0, 0), "/volume9", 0,
         "Failed to statfs /volume9 [No such file or directory]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        snprintf(gszVolumePath, sizeof gszVolumePath, "%s", c.volume);
        EXPECT_EQ(UPDTCheckDecompressSpace(&c.patch), c.result) << c.what;
        if (!c.line.empty()) {
            EXPECT_TRUE(hrxtest::Logged(kStageSrc, c.line)) << c.what << Dump(LinesOf(kStageSrc));
        }
    }
    EXPECT_EQ(LinesOf(kStageSrc).size(), 5u) << Dump(LinesOf(kStageSrc));
}

TEST(UPDTWriteChecksumFile, ReplacesTheListAndKeepsTheWorkingDirectory)
{
    std::string data;
    for (int i = 0; i < 100000; ++i)
        data += static_cast<char>(i * 7 + i / 256);
    Put("/tmp/w/VornUpgrade.tar", data);
    Put("/tmp/w/checksum.vorn", "1 2 other 3 4\n5 6 more 7 8\n# Vorncksum 8 10 12\n");

    ASSERT_EQ(chdir("/"), 0);
    EXPECT_EQ(UPDTWriteChecksumFile("/tmp/w/VornUpgrade.tar"), 1);
    EXPECT_EQ(Cwd(), "/");
    std::string list = hrxtest::ReadFile("/tmp/w/checksum.vorn");
    EXPECT_EQ(list.find('\n'), list.size() - 1) << list;
    EXPECT_EQ(Words(list).size(), 5u) << list;
    EXPECT_EQ(VORNCksumDirVerify("/tmp/w"), 0) << list;
    EXPECT_TRUE(hrxtest::Logged(kListSrc, "checksum of /tmp/w/VornUpgrade.tar is written"));

    // A target relative to the working directory.
    ASSERT_EQ(chdir("/tmp"), 0);
    EXPECT_EQ(UPDTWriteChecksumFile("w/VornUpgrade.tar"), 1);
    EXPECT_EQ(Cwd(), "/tmp");
    EXPECT_EQ(VORNCksumDirVerify("/tmp/w"), 0);
    EXPECT_EQ(Entries("/tmp/w"), (std::vector<std::string>{"VornUpgrade.tar", "checksum.vorn"}));
}

TEST(UPDTWriteChecksumFile, FailuresLeaveTheEarlierListAndTheWorkingDirectory)
{
    // A volume with room for the archive and the earlier list, and not a
    // byte more.
    MountTmpfs("/volume2", "size=16k");
    // Two and one 4 KiB pages of the 16 KiB tmpfs; the list takes the last.
    constexpr size_t kArchive = 8192;
    constexpr size_t kFiller = 4096;
    Put("/volume2/VornUpgrade.tar", std::string(kArchive, 'a'));
    const std::string old = "1 2 VornUpgrade.tar 3 4\n";
    Put("/volume2/checksum.vorn", old);
    Put("/volume2/filler", std::string(kFiller, 'f'));
    // A directory where the list belongs.
    Put("/tmp/d/VornUpgrade.tar", "archive");
    Put("/tmp/d/checksum.vorn/keep", "");

    struct Case {
        const char *target;
        const char *dir;
        std::string line;
    } cases[] = {
        {"/volume2/VornUpgrade.tar", "/volume2", "writing unequal bytes to file"},
        {"/tmp/d/VornUpgrade.tar", "/tmp/d", "rename /tmp/d/checksum.vorn fail [Is a directory]"},
        {"/tmp/d/none", "/tmp/d", "/tmp/d/none not exists!"},
        {"/tmp/nodir/VornUpgrade.tar", "/tmp", "Failed to chdir [No such file or directory]"},
    };
    const std::vector<std::string> volume = Entries("/volume2");
    const std::vector<std::string> tmpd = Entries("/tmp/d");
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - &*std::begin(cases)));
        ASSERT_EQ(chdir("/run"), 0);
        EXPECT_EQ(UPDTWriteChecksumFile(c.target), 0) << c.target;
        EXPECT_EQ(Cwd(), "/run") << c.target;
        EXPECT_TRUE(hrxtest::Logged(kListSrc, c.line)) << c.target << Dump(LinesOf(kListSrc));
    }
    // No half list and no temporary file left behind.
    EXPECT_EQ(hrxtest::ReadFile("/volume2/checksum.vorn"), old);
    EXPECT_EQ(Entries("/volume2"), volume);
    EXPECT_EQ(Entries("/tmp/d"), tmpd);
}

TEST(UPDTWriteChecksumFile, OffsetAndSizeOfALargeArchiveFitTheListsField)
{
    // Just below 2 GiB, sparse; its first bytes are the sample's.
    const int32_t size = INT32_MAX - 100;
    const std::string path = "/tmp/big/VornUpgrade.tar";
    std::string head;
    for (int i = 1; i <= 256; ++i)
        head += static_cast<char>(i);
    Put(path, head);
    ASSERT_EQ(truncate(path.c_str(), size), 0);
    // The CRC of 2 GiB would take seconds: a cksum that only names the file.
    Put("/tmp/cksum",
        "#!/bin/sh\nfor last; do :; done\necho \"77 " + std::to_string(size) + " $last\"\n", 0755);
    ASSERT_EQ(mount("/tmp/cksum", "/usr/bin/cksum", nullptr, MS_BIND, nullptr), 0)
        << strerror(errno);

    // A seed whose first offset would put offset plus size beyond 32 bits.
    unsigned seed = 1;
    for (;; ++seed) {
        srandom(seed);
        if (random() % size > 1000)
            break;
    }
    srandom(seed);
    ASSERT_EQ(UPDTWriteChecksumFile(path.c_str()), 1);
    std::vector<std::string> f = Words(hrxtest::ReadFile("/tmp/big/checksum.vorn"));
    ASSERT_EQ(f.size(), 5u);
    EXPECT_EQ(f[0] + " " + f[1] + " " + f[2], "77 " + std::to_string(size) + " VornUpgrade.tar");
    const long long stored = std::stoll(f[3]);
    ASSERT_LE(stored, INT32_MAX);
    const long long offset = stored - size;
    ASSERT_GE(offset, 0);
    ASSERT_LE(offset, 100);
    int sum = 0;
    for (long long i = offset; i < offset + 4; ++i)
        sum += static_cast<unsigned char>(head[static_cast<size_t>(i)]);
    EXPECT_EQ(f[4], std::to_string(sum));
    // The verifier's sample step reads the same bytes back.
    int o = static_cast<int>(stored), s = 0, n = 0;
    ASSERT_EQ(VORNCksumSampleGet(path.c_str(), &o, &s, &n), 0);
    EXPECT_EQ(s, sum);
    EXPECT_EQ(n, size);
}

TEST(UPDTDecompressPatchImage, EndsWhenXzEndsAndWritesTheProgressMeanwhile)
{
    std::string data;
    for (int i = 0; i < 300000; ++i)
        data += static_cast<char>(i % 251);
    Put("/tmp/x/archive", data);
    ASSERT_EQ(hrxtest::RunCommand({"/usr/bin/xz", "-z", "--", "/tmp/x/archive"}).status, 0);

    // A wait that looks at xz only once a second never ends before a second
    // has passed; one that wakes when xz ends does in almost every attempt.
    // One such attempt of ten proves it, so a loaded machine that slows a
    // few of them down does not fail the test.
    bool endedBeforeASecond = false;
    for (int i = 0; i < 10 && !endedBeforeASecond; ++i) {
        SCOPED_TRACE(testing::Message() << "attempt " << i);
        unlink("/tmp/update.progress");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(UPDTDecompressPatchImage("/tmp/x/archive.xz", "/tmp/x/out", 293), 0);
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        endedBeforeASecond = took < 1.0;
        EXPECT_EQ(hrxtest::ReadFile("/tmp/x/out"), data);
        // Written once, when xz had started: nothing of the target yet, or
        // part of it.
        const std::string progress = hrxtest::ReadFile("/tmp/update.progress");
        EXPECT_EQ(progress.rfind("C:", 0), 0u) << progress;
    }
    EXPECT_TRUE(endedBeforeASecond);

    // A failing xz is a failure, and a mask that blocked SIGCHLD is put back.
    Put("/tmp/x/bad.xz", "not xz");
    EXPECT_EQ(UPDTDecompressPatchImage("/tmp/x/bad.xz", "/tmp/x/out", 293), -1);
    sigset_t mask;
    ASSERT_EQ(sigprocmask(SIG_SETMASK, nullptr, &mask), 0);
    EXPECT_FALSE(sigismember(&mask, SIGCHLD));
}
