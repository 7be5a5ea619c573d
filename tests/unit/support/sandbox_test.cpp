// What every unit test can rely on: it runs in a simulated appliance of its
// own, with a private /tmp and a syslog that the test can read back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unicode/ucnv.h>
#include <unistd.h>

#include "hrxtest/support.h"

namespace {

// Each of two tests leaves a file in /tmp that must not exist yet: whichever
// runs second would fail if the sandboxes shared /tmp.
void LeaveAFileInTmp()
{
    ASSERT_TRUE(hrxtest::InSandbox());
    int fd = open("/tmp/left-behind", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    close(fd);
}

} // namespace

TEST(SandboxTmp, IsFreshForTheFirstTest)
{
    LeaveAFileInTmp();
}
TEST(SandboxTmp, IsFreshForTheSecondTest)
{
    LeaveAFileInTmp();
}

TEST(Sandbox, HasTheApplianceLayout)
{
    for (const char *dir : {"/tmp", "/etc.defaults", "/var/log", "/var/packages", "/volume1",
                            "/usr/vorn/etc", "/run"}) {
        std::string file = std::string(dir) + "/probe";
        hrxtest::WriteFile(file, "w");
        EXPECT_EQ(hrxtest::ReadFile(file), "w") << dir;
    }
    // A network install unless the runner is told otherwise.
    EXPECT_FALSE(hrxtest::Exists("/initrd"));
    // The system is visible read-only.
    EXPECT_TRUE(hrxtest::Exists("/bin/sh"));
    EXPECT_NE(access("/usr/bin", W_OK), 0);
    // A preloaded device layer may precede the sanitizer's runtime.
    const char *asan = std::getenv("ASAN_OPTIONS");
    ASSERT_NE(asan, nullptr);
    EXPECT_NE(std::string(asan).find("verify_asan_link_order=0"), std::string::npos);
}

TEST(Sandbox, MountsATmpfs)
{
    std::string dir = hrxtest::MakeTempDir();
    ASSERT_EQ(mount("test", dir.c_str(), "tmpfs", 0, "size=256k"), 0) << strerror(errno);
    struct statfs fs;
    ASSERT_EQ(statfs(dir.c_str(), &fs), 0);
    EXPECT_EQ(static_cast<unsigned long long>(fs.f_blocks) * fs.f_bsize, 256u * 1024u);
    EXPECT_NE(hrxtest::ReadFile("/proc/mounts").find(dir), std::string::npos);
    EXPECT_EQ(umount(dir.c_str()), 0);
}

TEST(Sandbox, FindsTheIcuData)
{
    // Converters other than UTF-8 and Latin-1 come from the ICU data library.
    UErrorCode status = U_ZERO_ERROR;
    UConverter *conv = ucnv_open("Big5", &status);
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    ucnv_close(conv);
}

TEST(Syslog, ReturnsWhatThisProcessLoggedInOrder)
{
    openlog("unit", LOG_PID, LOG_DAEMON);
    syslog(LOG_ERR, "%s:%d %s", "file.cpp", 7, "first");
    syslog(LOG_WARNING, "second\nline \\ two");
    closelog();
    auto entries = hrxtest::Syslog();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].priority, LOG_DAEMON | LOG_ERR);
    EXPECT_EQ(entries[0].text, "file.cpp:7 first");
    EXPECT_EQ(LOG_PRI(entries[1].priority), LOG_WARNING);
    EXPECT_EQ(entries[1].text, "second\nline \\ two");
    EXPECT_EQ(hrxtest::SyslogTexts(),
              (std::vector<std::string>{"file.cpp:7 first", "second\nline \\ two"}));
}

TEST(Syslog, WaitsForAMessageFromAnotherProcess)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        usleep(100 * 1000);
        syslog(LOG_INFO, "from the child");
        _exit(0);
    }
    EXPECT_TRUE(hrxtest::SyslogWaitFor("the child"));
    EXPECT_FALSE(hrxtest::SyslogWaitFor("never sent", 50));
    int status = 0;
    waitpid(pid, &status, 0);
}

TEST(Sandbox, LetsATestMakeAnInstalledSystem)
{
    // The sandbox's root is its own: a test that needs an installed system
    // makes /initrd itself.
    ASSERT_FALSE(hrxtest::Exists("/initrd"));
    ASSERT_EQ(mkdir("/initrd", 0755), 0) << strerror(errno);
    EXPECT_TRUE(hrxtest::Exists("/initrd"));
}
