/*
 * Tests reading a system's version record under a root directory and a patch's VERSION file,
 * checking the parsed fields, the error codes and the exact lines logged by updater_version.cpp.
 * Each test builds files with SysFiles or PatchFiles, overrides a few keys, and writes them under
 * kRoot or kPatch. It then reads them back through ReadSys or ReadPatch, which also check the
 * return-code contract. Log lines are compared through LinesOf(kSrc) and Logged, so a test depends
 * on the exact wording and order of what the source logs.
 */
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "updater_error.h"
#include "updater_version.h"
#include "unit/updater/updt_fixture.h"

using namespace updt_test;

namespace {

// kSrc selects whose logged lines LinesOf and Logged return; kRoot and kPatch are the directories
// the fixtures write to and the readers are pointed at.
constexpr char kSrc[] = "updater_version.cpp";
constexpr char kRoot[] = "/tmp/root";
constexpr char kPatch[] = "/tmp/patch";

// Clears info first, so a field a failed read never set shows as zero or empty rather than a value
// left by an earlier case. Returns the error code, after checking that the return value is 0
// exactly when err is 0 and -1 otherwise.
int ReadSys(const char *root, UPDTSysInfo *info)
{
    *info = {};
    int err = 0;
    int rc = UPDTGetSysInfo(root, info, &err);
    EXPECT_EQ(rc, err == 0 ? 0 : -1);
    return err;
}

// Same contract as ReadSys, for the patch reader.
int ReadPatch(const char *dir, UPDTPatchInfo *info)
{
    *info = {};
    int err = 0;
    int rc = UPDTGetPatchInfo(dir, info, &err);
    EXPECT_EQ(rc, err == 0 ? 0 : -1);
    return err;
}

} // namespace

// The quotes around os_name in extraInfo are stripped on reading, and version is major and minor
// combined (6 and 1 give 601).
TEST(UPDTGetSysInfo, ReadsTheRecord)
{
    SysFiles sys;
    sys.extraInfo = "os_name=\"DSX\"\n";
    sys.buildphase = "3";
    sys.Write(kRoot);
    UPDTSysInfo info;
    ASSERT_EQ(ReadSys(kRoot, &info), 0) << Dump(LinesOf(kSrc));
    EXPECT_EQ(info.major, 6);
    EXPECT_EQ(info.minor, 1);
    EXPECT_EQ(info.version, 601);
    EXPECT_EQ(info.buildnumber, 7300);
    EXPECT_EQ(info.buildphase, 3);
    EXPECT_STREQ(info.productversion, "6.1");
    EXPECT_STREQ(info.unique, "hrx_model_a");
    EXPECT_STREQ(info.os_name, "DSX");
}

// Write() with no root places the files where a read with root "/" finds them; os_name is absent
// from them, so it reads as "HRX".
TEST(UPDTGetSysInfo, RunningSystemBelowSlash)
{
    SysFiles sys;
    sys.Write();
    UPDTSysInfo info;
    ASSERT_EQ(ReadSys("/", &info), 0);
    EXPECT_EQ(info.buildnumber, 7300);
    EXPECT_STREQ(info.os_name, "HRX");
}

// The cases fit version = major * 100 + minor % 100, with numbers read from their leading digits.
// Worked: 6 and 123 give 600 + 23 = 623; -5 keeps its sign, 600 - 5 = 595; " 5" reads 5 and "2x"
// reads 2, giving 502.
TEST(UPDTGetSysInfo, CombinedVersion)
{
    struct Case {
        const char *major, *minor;
        int version;
    };
    const Case cases[] = {
        {"6", "2", 602}, {"6", "123", 623}, {"6", "-5", 595}, {"1", "0", 100}, {" 5", "2x", 502},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - &*std::begin(cases)));
        SysFiles sys;
        sys.major = c.major;
        sys.minor = c.minor;
        sys.Write(kRoot);
        UPDTSysInfo info;
        EXPECT_EQ(ReadSys(kRoot, &info), 0) << c.major << "." << c.minor;
        EXPECT_EQ(info.version, c.version) << c.major << "." << c.minor;
    }
}

// A major or build number that reads as 0, including non-numeric text, is rejected. The logged
// line gives the raw text in the order build number, major, minor, so "x" appears as written
// rather than as 0.
TEST(UPDTGetSysInfo, InvalidRecords)
{
    struct Case {
        const char *major, *buildnumber;
        const char *line; // after "bad buildnumber or version of system in [/tmp/root]: "
    };
    const Case cases[] = {
        {"0", "7300", "7300, 0, 1"},
        {"x", "7300", "7300, x, 1"},
        {"6", "0", "0, 6, 1"},
        {"6", "abc", "abc, 6, 1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - &*std::begin(cases)));
        SysFiles sys;
        sys.major = c.major;
        sys.buildnumber = c.buildnumber;
        sys.Write(kRoot);
        UPDTSysInfo info;
        EXPECT_EQ(ReadSys(kRoot, &info), UPDT_ERR_SYS_VERSION) << c.line;
        EXPECT_TRUE(hrxtest::Logged(
            kSrc, std::string("bad buildnumber or version of system in [/tmp/root]: ") + c.line))
            << Dump(LinesOf(kSrc));
    }
}

TEST(UPDTGetSysInfo, MissingOrTooLongKeys)
{
    // The root is joined to "/etc.defaults/..." unchanged, so a root without a trailing slash
    // yields the double slash these expected lines contain.
    const std::string version = "/tmp/root//etc.defaults/VERSION";
    const std::string infoFile = "/tmp/root//etc.defaults/vorninfo.conf";
    struct Case {
        void (*edit)(SysFiles &);
        int err;
        std::string line;
    };
    // Together with WidestValuesFit these fix the widths: unique up to 128 characters, major 4
    // digits (12345 fails), build phase up to 16 and build number up to 8. A missing unique is
    // reported as "company" with UPDT_ERR_SYS_UNIQUE, while every other key gives
    // UPDT_ERR_SYS_VERSION.
    const Case cases[] = {
        {[](SysFiles &s) { s.unique = ""; }, UPDT_ERR_SYS_UNIQUE,
         "fail to read company in " + infoFile},
        {[](SysFiles &s) { s.unique = std::string(129, 'u'); }, UPDT_ERR_SYS_UNIQUE,
         "fail to read company in " + infoFile},
        {[](SysFiles &s) { s.major = "12345"; }, UPDT_ERR_SYS_VERSION,
         "fail to read major version in " + version},
        {[](SysFiles &s) { s.minor = ""; }, UPDT_ERR_SYS_VERSION,
         "fail to read minor version in " + version},
        {[](SysFiles &s) { s.buildphase = std::string(17, '1'); }, UPDT_ERR_SYS_VERSION,
         "fail to read buildphase in " + version},
        // Nine characters do not fit the build number's buffer.
        {[](SysFiles &s) { s.buildnumber = "123456789"; }, UPDT_ERR_SYS_VERSION,
         "fail to read buildnumber in " + version},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - &*std::begin(cases)));
        SysFiles sys;
        c.edit(sys);
        sys.Write(kRoot);
        UPDTSysInfo info;
        EXPECT_EQ(ReadSys(kRoot, &info), c.err) << c.line;
        EXPECT_TRUE(hrxtest::Logged(kSrc, c.line)) << c.line << Dump(LinesOf(kSrc));
    }
}

TEST(UPDTGetSysInfo, WidestValuesFit)
{
    SysFiles sys;
    sys.unique = std::string(128, 'u');
    sys.major = "1234";
    sys.buildnumber = "12345678";
    sys.productversion = std::string(32, 'p');
    sys.extraInfo = "os_name=ABCDEFGH\n";
    sys.Write(kRoot);
    UPDTSysInfo info;
    ASSERT_EQ(ReadSys(kRoot, &info), 0) << Dump(LinesOf(kSrc));
    EXPECT_EQ(info.unique, std::string(128, 'u'));
    EXPECT_EQ(info.buildnumber, 12345678);
    EXPECT_EQ(info.productversion, std::string(32, 'p'));
    EXPECT_STREQ(info.os_name, "ABCDEFGH");
}

TEST(UPDTGetSysInfo, OptionalKeys)
{
    // Absent: no line. Too long: logged (product version only), value empty.
    SysFiles sys;
    sys.productversion = "";
    sys.Write(kRoot);
    UPDTSysInfo info;
    ASSERT_EQ(ReadSys(kRoot, &info), 0);
    EXPECT_STREQ(info.productversion, "");
    EXPECT_STREQ(info.os_name, "HRX");
    EXPECT_TRUE(LinesOf(kSrc).empty()) << Dump(LinesOf(kSrc));

    // 33 characters exceed the 32 accepted for product version, and 9 exceed the 8 accepted for
    // os_name. Both fall back (product version to empty, os_name to "HRX"), yet the vector
    // comparison proves only the product version logs a line.
    sys.productversion = std::string(33, 'p');
    sys.extraInfo = "os_name=ABCDEFGHI\n";
    sys.Write(kRoot);
    ASSERT_EQ(ReadSys(kRoot, &info), 0);
    EXPECT_STREQ(info.productversion, "");
    EXPECT_STREQ(info.os_name, "HRX");
    EXPECT_EQ(LinesOf(kSrc),
              std::vector<std::string>{
                  "fail to read porduct version in /tmp/root//etc.defaults/VERSION"});
}

// vorninfo.conf is read before VERSION: with neither present the error is UPDT_ERR_SYS_UNIQUE;
// once it exists, the missing VERSION fails at its first key, the major version.
TEST(UPDTGetSysInfo, MissingFiles)
{
    UPDTSysInfo info;
    EXPECT_EQ(ReadSys("/tmp/none", &info), UPDT_ERR_SYS_UNIQUE);
    Put("/tmp/root/etc.defaults/vorninfo.conf", "unique=x\n");
    EXPECT_EQ(ReadSys(kRoot, &info), UPDT_ERR_SYS_VERSION);
    EXPECT_TRUE(
        hrxtest::Logged(kSrc, "fail to read major version in /tmp/root//etc.defaults/VERSION"));
}

// Null arguments return -1 without touching err, and a null err pointer is refused too.
TEST(UPDTGetSysInfo, NullArguments)
{
    UPDTSysInfo info = {};
    int err = 1234;
    EXPECT_EQ(UPDTGetSysInfo(nullptr, &info, &err), -1);
    EXPECT_EQ(UPDTGetSysInfo("/", nullptr, &err), -1);
    EXPECT_EQ(err, 1234);
    EXPECT_EQ(UPDTGetSysInfo("/", &info, nullptr), -1);
    EXPECT_TRUE(hrxtest::Logged(kSrc, "bad parameters"));
}

TEST(UPDTGetPatchInfo, ReadsTheRecord)
{
    PatchFiles patch;
    patch.Set("extractsize", "5000000000"); // beyond 32 bits
    patch.Set("packageextractsize", "abc"); // not numeric: 0, accepted
    patch.Write(kPatch);
    UPDTPatchInfo info;
    ASSERT_EQ(ReadPatch(kPatch, &info), 0) << Dump(LinesOf(kSrc));
    EXPECT_STREQ(info.unique, "hrx_model_a");
    EXPECT_STREQ(info.productversion, "6.2");
    EXPECT_EQ(info.major, 6);
    EXPECT_EQ(info.minor, 2);
    EXPECT_EQ(info.buildphase, 1);
    EXPECT_EQ(info.buildnumber, 7400);
    EXPECT_EQ(info.version, 602);
    EXPECT_EQ(info.extractsize, 5000000000LL);
    EXPECT_EQ(info.packageextractsize, 0);
    EXPECT_EQ(info.indexdbextractsize, 300);
    EXPECT_EQ(info.vornhdpackimgextractsize, 400);
    EXPECT_TRUE(LinesOf(kSrc).empty()) << Dump(LinesOf(kSrc));
}

// The patch combines its version the same way as the system: 123 gives 623 and -5 gives 595.
TEST(UPDTGetPatchInfo, CombinedVersion)
{
    const std::pair<const char *, int> minors[] = {{"2", 602}, {"123", 623}, {"-5", 595}};
    for (const auto &[minor, version] : minors) {
        PatchFiles patch;
        patch.Set("minorversion", minor);
        patch.Write(kPatch);
        UPDTPatchInfo info;
        EXPECT_EQ(ReadPatch(kPatch, &info), 0);
        EXPECT_EQ(info.version, version) << minor;
    }
}

TEST(UPDTGetPatchInfo, TheFileItself)
{
    const std::string line = "the file [/tmp/patch/VERSION]";
    UPDTPatchInfo info;

    // Missing.
    updt_test::MakeDirs(kPatch);
    EXPECT_EQ(ReadPatch(kPatch, &info), UPDT_ERR_PATCH_VERSION);
    EXPECT_TRUE(hrxtest::Logged(kSrc, line));

    // Empty.
    Put("/tmp/patch/VERSION", "");
    EXPECT_EQ(ReadPatch(kPatch, &info), UPDT_ERR_PATCH_VERSION);

    // Owner may not read it (root could, all the same).
    PatchFiles().Write(kPatch);
    // Mode 0044 takes the owner's read bit away. Since root could still open the file, the failure
    // shows the reader checks that bit itself.
    ASSERT_EQ(chmod("/tmp/patch/VERSION", 0044), 0);
    EXPECT_EQ(ReadPatch(kPatch, &info), UPDT_ERR_PATCH_VERSION);
    // Restoring 0400 makes the same content succeed, so the earlier failure came from the mode
    // alone.
    ASSERT_EQ(chmod("/tmp/patch/VERSION", 0400), 0);
    EXPECT_EQ(ReadPatch(kPatch, &info), 0);

    // A directory.
    updt_test::MakeDirs("/tmp/dirpatch/VERSION");
    // A directory in the file's place is refused with the same code and the same wording as a
    // missing file.
    EXPECT_EQ(ReadPatch("/tmp/dirpatch", &info), UPDT_ERR_PATCH_VERSION);
    EXPECT_TRUE(hrxtest::Logged(kSrc, "the file [/tmp/dirpatch/VERSION]"));

    // A symbolic link to a valid file is followed.
    updt_test::MakeDirs("/tmp/linkpatch");
    ASSERT_EQ(symlink("/tmp/patch/VERSION", "/tmp/linkpatch/VERSION"), 0);
    EXPECT_EQ(ReadPatch("/tmp/linkpatch", &info), 0);
    EXPECT_EQ(info.buildnumber, 7400);
}

TEST(UPDTGetPatchInfo, MissingUniqueIsNineWithoutALine)
{
    PatchFiles patch;
    patch.Set("unique", "");
    patch.Set("majorversion", ""); // would be 7 if it were read first
    patch.Write(kPatch);
    UPDTPatchInfo info;
    // The unique error with no line logged shows unique is checked before any other key, and that
    // it fails silently.
    EXPECT_EQ(ReadPatch(kPatch, &info), UPDT_ERR_PATCH_UNIQUE);
    EXPECT_TRUE(LinesOf(kSrc).empty()) << Dump(LinesOf(kSrc));
}

TEST(UPDTGetPatchInfo, RequiredKeys)
{
    const std::pair<const char *, const char *> keys[] = {
        {"majorversion", "Fail to read new major version"},
        {"minorversion", "Fail to read new minor version"},
        {"buildphase", "Fail to read new build phase"},
        {"buildnumber", "Fail to read new build number"},
        {"extractsize", "Fail to get patch size"},
        {"packageextractsize", "Fail to get package size"},
        {"indexdbextractsize", "Fail to get indexdb size"},
        {"vornhdpackimgextractsize", "Fail to get vornhdpack size"},
    };
    for (const auto &[key, line] : keys) {
        PatchFiles patch;
        patch.Set(key, "");
        patch.Write(kPatch);
        UPDTPatchInfo info;
        // Counting lines before and after proves each missing key logs exactly one line, the last
        // one, so reading stops at the first key that fails.
        const size_t before = LinesOf(kSrc).size();
        EXPECT_EQ(ReadPatch(kPatch, &info), UPDT_ERR_PATCH_VERSION) << key;
        auto lines = LinesOf(kSrc);
        ASSERT_EQ(lines.size(), before + 1) << key << Dump(lines);
        EXPECT_EQ(lines.back(), line);
    }
    // Too long counts as missing.
    PatchFiles patch;
    // Nine digits overflow the build number's buffer just as in the system record.
    patch.Set("buildnumber", "123456789");
    patch.Write(kPatch);
    UPDTPatchInfo info;
    EXPECT_EQ(ReadPatch(kPatch, &info), UPDT_ERR_PATCH_VERSION);
    patch.Set("buildnumber", "7400");
    // 128 characters do not fit the size buffer, so extractsize fails as if it were absent.
    patch.Set("extractsize", std::string(128, '1'));
    patch.Write(kPatch);
    EXPECT_EQ(ReadPatch(kPatch, &info), UPDT_ERR_PATCH_VERSION);
}

TEST(UPDTGetPatchInfo, ProductVersionIsOptional)
{
    PatchFiles patch;
    patch.Set("productversion", "");
    patch.Write(kPatch);
    UPDTPatchInfo info;
    ASSERT_EQ(ReadPatch(kPatch, &info), 0);
    EXPECT_STREQ(info.productversion, "");
    EXPECT_TRUE(LinesOf(kSrc).empty());

    // As with the system record, an over-long product version is emptied and accepted, but unlike
    // an absent one it logs a line.
    patch.Set("productversion", std::string(33, 'p'));
    patch.Write(kPatch);
    ASSERT_EQ(ReadPatch(kPatch, &info), 0);
    EXPECT_STREQ(info.productversion, "");
    EXPECT_TRUE(hrxtest::Logged(kSrc, "Fail to read new product version"));
}

TEST(UPDTGetPatchInfo, InvalidRecords)
{
    const std::pair<const char *, const char *> cases[][2] = {
        {{"majorversion", "0"}, {"buildnumber", "7400"}},
        {{"majorversion", "6"}, {"buildnumber", "0"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - &*std::begin(cases)));
        PatchFiles patch;
        patch.Set(c[0].first, c[0].second);
        patch.Set(c[1].first, c[1].second);
        patch.Write(kPatch);
        UPDTPatchInfo info;
        EXPECT_EQ(ReadPatch(kPatch, &info), UPDT_ERR_PATCH_VERSION);
        // The line gives build number, major and minor in that order; the trailing 2 is
        // PatchFiles' default minor version.
        EXPECT_TRUE(hrxtest::Logged(kSrc, std::string("bad buildnumber or version of patch in "
                                                      "[/tmp/patch/VERSION]: ") +
                                              c[1].second + ", " + c[0].second + ", 2"))
            << Dump(LinesOf(kSrc));
    }
}

TEST(UPDTGetPatchInfo, NullArguments)
{
    UPDTPatchInfo info = {};
    int err = 1234;
    EXPECT_EQ(UPDTGetPatchInfo(nullptr, &info, &err), -1);
    // err stays untouched when the arguments are refused.
    EXPECT_EQ(UPDTGetPatchInfo(kPatch, nullptr, &err), -1);
    EXPECT_EQ(err, 1234);
    EXPECT_TRUE(hrxtest::Logged(kSrc, "bad parameters"));
}
