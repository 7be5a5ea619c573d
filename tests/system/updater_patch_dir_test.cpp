// Where the updater finds its patch directory, and how the package's own
// programs and the paths built from it are run: never through a shell line.
#include <gtest/gtest.h>

#include <unistd.h>

#include "updater_box.h"

using updtest::Has;
using updtest::HasPrefix;
using updtest::kPatchDir;
using updtest::UpdaterBox;

namespace {

// A preparation program that records its arguments and working directory.
void RecordingManutil(UpdaterBox &u, const std::string &dir)
{
    u.Script(dir + "/updater_manutil", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done "
                                       ">/tmp/manutil.args\npwd >/tmp/manutil.pwd\n");
}

} // namespace

TEST(UpdaterPatchDir, RelativeProgramPathIsEnteredOnceAndKeptAbsolute)
{
    // Started as "upd@te/updater" from /volume1: the second entry into the
    // patch directory must not resolve the relative path again from inside it.
    UpdaterBox u;
    u.box.options.insert(u.box.options.end(), {"--chdir", "/volume1"});
    ASSERT_NO_FATAL_FAILURE(u.Build());
    u.box.Write(std::string(kPatchDir) + "/noflashupdate", "");
    RecordingManutil(u, kPatchDir);
    hrxtest::RunResult r = u.Run({"-g"}, "upd@te/updater");
    EXPECT_EQ(r.status, 0) << updtest::Dump(r);
    EXPECT_FALSE(HasPrefix(r, "fail to chdir")) << updtest::Dump(r);
    EXPECT_EQ(u.box.Read("/tmp/manutil.args"), std::string(kPatchDir) + "\n/volume1\n");

    // The same with the flash stage's second entry.
    unlink(u.box.Path(std::string(kPatchDir) + "/noflashupdate").c_str());
    r = u.Run({"-g"}, "upd@te/updater");
    EXPECT_EQ(r.status, 0) << updtest::Dump(r);
    EXPECT_TRUE(Has(r, "==== Start flash update ====")) << updtest::Dump(r);
    EXPECT_FALSE(HasPrefix(r, "fail to chdir")) << updtest::Dump(r);
    EXPECT_EQ(u.Progress(), "R:0");

    // "./updater" from inside the patch directory.
    u.box.options.back() = kPatchDir;
    r = u.Run({"-g"}, "./updater");
    EXPECT_EQ(r.status, 0) << updtest::Dump(r);
    EXPECT_EQ(u.box.Read("/tmp/manutil.args"), std::string(kPatchDir) + "\n/volume1\n");
}

TEST(UpdaterPatchDir, ProgramFoundThroughPathUsesTheVolumesUpdateDirectory)
{
    // The package lies in <volume>/upd@te; the program itself is found through
    // PATH in another directory (the working directory, for the emulator).
    UpdaterBox u;
    ASSERT_NO_FATAL_FAILURE(u.Build("/tmp/upd@te"));
    ASSERT_NO_FATAL_FAILURE(u.Build("/volume1/bin"));
    RecordingManutil(u, "/tmp/upd@te");
    u.box.options.insert(u.box.options.end(), {"--chdir", "/volume1/bin", "--setenv", "PATH",
                                               "/volume1/bin:/usr/sbin:/usr/bin:/sbin:/bin"});
    hrxtest::RunResult r = u.Run({"-g", "-v", "/tmp"}, "updater");
    EXPECT_EQ(r.status, 0) << updtest::Dump(r);
    EXPECT_EQ(u.box.Read("/tmp/manutil.args"), "/tmp/upd@te\n/tmp\n");
    EXPECT_EQ(u.box.Read("/tmp/manutil.pwd"), "/\n");

    // The default volume: /volume1/upd@te, which does not exist here.
    r = u.Run({"-g"}, "updater");
    EXPECT_EQ(r.status, 3) << updtest::Dump(r);
    EXPECT_TRUE(Has(r, "fail to chdir, errno = 2, No such file or directory")) << updtest::Dump(r);
    EXPECT_EQ(u.Progress(), "A:-3");
}

TEST(UpdaterPatchDir, GroupUpdateOnAnEmmcModelStagesOnTmp)
{
    // -g sets the volume "/tmp" on eMMC models; a later -v overrides it, an
    // earlier one does not.
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"-v", "/volume1", "-g"}, 0}, // /tmp/upd@te
        {{"-g", "-v", "/volume1"}, 3}, // /volume1/upd@te is missing
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - &*std::begin(cases)));
        UpdaterBox u;
        u.system.info.Set("support_emmc_boot", "yes");
        ASSERT_NO_FATAL_FAILURE(u.Build("/tmp/upd@te"));
        ASSERT_NO_FATAL_FAILURE(u.Build("/volume1/bin"));
        u.box.Write("/tmp/upd@te/noflashupdate", "");
        u.box.options.insert(u.box.options.end(), {"--chdir", "/volume1/bin", "--setenv", "PATH",
                                                   "/volume1/bin:/usr/sbin:/usr/bin:/sbin:/bin"});
        hrxtest::RunResult r = u.Run(c.args, "updater");
        EXPECT_EQ(r.status, c.status) << c.args[0] << updtest::Dump(r);
    }
}

TEST(UpdaterPatchDir, ProgramInTheRootDirectoryUsesTheRootDirectory)
{
    // "/updater": the patch directory is "/", which holds no VERSION, so the
    // analysis refuses the package (it does not fail to enter the directory).
    UpdaterBox u;
    ASSERT_NO_FATAL_FAILURE(u.Build());
    u.box.options.insert(u.box.options.end(), {"--ro-bind", HRXTEST_UPDATER, "/updater"});
    hrxtest::RunResult r = u.Run({}, "/updater");
    EXPECT_EQ(r.status, 7) << updtest::Dump(r);
    EXPECT_FALSE(HasPrefix(r, "fail to chdir")) << updtest::Dump(r);
    EXPECT_EQ(u.Progress(), "A:-7");
}

TEST(UpdaterPatchDir, APatchDirectoryTooLongForItsBufferIsNotCut)
{
    // 256 bytes of directory. The program path cut to 255 bytes and then at
    // its last "/" would name the parent, which holds a package of its own.
    const std::string parent = "/volume1/" + std::string(180, 'a');
    const std::string dir = parent + "/" + std::string(256 - parent.size() - 1, 'b');
    ASSERT_EQ(dir.size(), 256u);
    UpdaterBox u;
    ASSERT_NO_FATAL_FAILURE(u.Build(dir));
    ASSERT_NO_FATAL_FAILURE(u.Build(parent));
    u.box.Write(parent + "/noflashupdate", "");
    hrxtest::RunResult r = u.Run({"-g"}, dir + "/updater");
    EXPECT_EQ(r.status, 3) << updtest::Dump(r);
    EXPECT_TRUE(Has(r, "fail to chdir, errno = 36, File name too long")) << updtest::Dump(r);
    EXPECT_EQ(u.Progress(), "A:-3");
}

TEST(UpdaterPatchDir, PathsWithShellCharactersAreRunAsArguments)
{
    // A patch directory whose name a shell would split and expand. The decoy
    // /volume1/a is what "rm -rf /volume1/a b;..." would remove.
    const std::string dir = "/volume1/a b;touch pwned;$(touch pwned2)`touch pwned3`";
    UpdaterBox u;
    ASSERT_NO_FATAL_FAILURE(u.Build(dir));
    RecordingManutil(u, dir);
    u.box.Write("/volume1/a/keep", "decoy");
    u.box.Write(dir + "/b@ckup/mtd_zImage", "old");
    hrxtest::RunResult r = u.Run({"-g", "-v", "/volume1/x y"}, dir + "/updater");
    EXPECT_EQ(r.status, 0) << updtest::Dump(r);
    EXPECT_EQ(u.box.Read("/tmp/manutil.args"), dir + "\n/volume1/x y\n");
    EXPECT_FALSE(u.Exists(dir + "/b@ckup"));
    EXPECT_EQ(u.box.Read("/volume1/a/keep"), "decoy");
    for (const char *name : {"pwned", "pwned2", "pwned3"}) {
        for (const std::string &where :
             {std::string("/volume1/"), std::string("/tmp/"), dir + "/"}) {
            EXPECT_FALSE(u.Exists(where + name)) << where << name;
        }
    }
}

TEST(UpdaterPatchDir, PreparationProgramResultIsOnlyLogged)
{
    struct Case {
        const char *what;
        std::string body;
        bool failed;
    } cases[] = {
        {"succeeds", "exit 0\n", false},
        {"fails", "exit 4\n", true},
        {"is killed", "kill -KILL $$\n", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        UpdaterBox u;
        ASSERT_NO_FATAL_FAILURE(u.Build());
        u.Script(std::string(kPatchDir) + "/updater_manutil", c.body);
        hrxtest::RunResult r = u.Run({"-g"});
        EXPECT_EQ(r.status, 0) << c.what << updtest::Dump(r);
        EXPECT_TRUE(Has(r, "updater_manutil exist, execute updater_manutil")) << c.what;
        EXPECT_EQ(Has(r, "Fail to execute " + std::string(kPatchDir) + "/updater_manutil"),
                  c.failed)
            << c.what << updtest::Dump(r);
    }
}
