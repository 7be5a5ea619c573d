/*
 * Checks the volume path parser and root finder against tables of paths, each row giving an input
 * and the outcome the library must produce. VORNVolumePathParse returns 1 and fills a number and
 * type for a volume path, returns 0 and logs at debug level otherwise, and returns -1 with
 * HOLKC_ERR_BAD_ARG on a null argument. VORNVolumePathRootGet returns 0 with the root string and
 * type, or -1. Output records start filled with sentinel values, so a field that the call leaves
 * untouched or wrongly writes shows up.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "holkc/err.h"
#include "storage_test_util.h"
#include "vorn/volume.h"

TEST(VolumePathParse, Grammar)
{
    // result is the expected return; number and type are only checked when result is 1, and are 0
    // in the other rows.
    struct Case {
        const char *path;
        int result;
        int number;
        int type;
    } cases[] = {
        // Internal volumes: digits only, up to the end or the first "/".
        {"/volume", 1, 0, VOLUME_TYPE_INTERNAL},
        {"/volume1", 1, 1, VOLUME_TYPE_INTERNAL},
        {"/volume1/", 1, 1, VOLUME_TYPE_INTERNAL},
        {"/volume12/share/a b", 1, 12, VOLUME_TYPE_INTERNAL},
        {"/volume007", 1, 7, VOLUME_TYPE_INTERNAL},
        {"/volume/", 1, 0, VOLUME_TYPE_INTERNAL},
        {"/volume1x", 0, 0, 0},
        {"/volume1.snap_2", 0, 0, 0},
        {"/volumes", 0, 0, 0},
        {"/volume-1", 0, 0, 0},
        // X volumes: the same digit rule.
        {"/volumeX3", 1, 3, VOLUME_TYPE_X},
        {"/volumeX3/a", 1, 3, VOLUME_TYPE_X},
        {"/volumeX", 1, 0, VOLUME_TYPE_X},
        {"/volumeXYZ", 0, 0, 0},
        {"/volumeX3a", 0, 0, 0},
        // USB, SATA and Gluster take whatever follows, read as a number.
        {"/volumeUSB9/usbshare1", 1, 9, VOLUME_TYPE_USB},
        {"/volumeUSB", 1, 0, VOLUME_TYPE_USB},
        {"/volumeUSBstick", 1, 0, VOLUME_TYPE_USB},
        {"/volumeUSB12abc", 1, 12, VOLUME_TYPE_USB},
        {"/volumeSATA2/satashare", 1, 2, VOLUME_TYPE_SATA},
        {"/volumeSATA", 1, 0, VOLUME_TYPE_SATA},
        {"/volumeGluster5", 1, 5, VOLUME_TYPE_GLUSTER},
        {"/volumeGlusterfs", 1, 0, VOLUME_TYPE_GLUSTER},
        // Near misses.
        {"/volum1", 0, 0, 0},
        {"/Volume1", 0, 0, 0},
        {"volume1", 0, 0, 0},
        {"/tmp/volume1", 0, 0, 0},
        {"//volume1", 0, 0, 0},
        {"", 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // -5 is neither a valid number nor a type, so any write by a call that returns 0 is caught
        // below.
        VOLUME_PATH_INFO info = {-5, -5};
        EXPECT_EQ(VORNVolumePathParse(c.path, &info), c.result);
        if (c.result == 1) {
            EXPECT_EQ(info.number, c.number);
            EXPECT_EQ(info.type, c.type);
        } else {
            // Not a volume: the record is left alone and the path is logged.
            EXPECT_EQ(info.number, -5);
            EXPECT_EQ(info.type, -5);
            // The debug message must name the parser's source file and end with the rejected path,
            // so a row such as "/volume1x" expects "NOT supported volume path: /volume1x".
            EXPECT_TRUE(hrxtest::Logged("volume_path_parse.cpp",
                                        std::string("NOT supported volume path: ") + c.path,
                                        LOG_DEBUG));
        }
    }
}

TEST(VolumePathParse, NullArgumentsAreRefused)
{
    VOLUME_PATH_INFO info{};
    EXPECT_EQ(VORNVolumePathParse(nullptr, &info), -1);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG);
    // Clears the error code so that the next check cannot pass on the code left by the first call.
    HOLKCErrSet(0, nullptr, 0);
    EXPECT_EQ(VORNVolumePathParse("/volume1", nullptr), -1);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG);
}

TEST(VolumePathRootGet, Roots)
{
    // type is checked only when root is non-null; rows without a root expect -1 and nothing else.
    struct Case {
        const char *path;
        const char *root; // nullptr: no root (-1)
        int type;
    } cases[] = {
        {"/volume2.snap_5/a", "/volume2.snap_5", VOLUME_TYPE_INTERNAL},
        {"/volume2.snap_5", "/volume2.snap_5", VOLUME_TYPE_INTERNAL},
        {"/volume1/share/x", "/volume1", VOLUME_TYPE_INTERNAL},
        {"/volume1", "/volume1", VOLUME_TYPE_INTERNAL},
        {"/volume1/", "/volume1", VOLUME_TYPE_INTERNAL},
        {"/volumeGluster3/x", "/volumeGluster3", VOLUME_TYPE_GLUSTER},
        {"/volumeX2/x", "/volumeX2", VOLUME_TYPE_X},
        {"/volumeUSB1/usbshare1-2/x", "/volumeUSB1/usbshare1-2", VOLUME_TYPE_USB},
        {"/volumeUSB1/usbshare1-2", "/volumeUSB1/usbshare1-2", VOLUME_TYPE_USB},
        {"/volumeUSB1/usbsharefoo/x", "/volumeUSB1/usbsharefoo", VOLUME_TYPE_USB},
        {"/volumeUSB1/usbshare", "/volumeUSB1/usbshare", VOLUME_TYPE_USB},
        {"/volumeUSB1/other/x", nullptr, 0},
        {"/volumeUSB1", nullptr, 0},
        {"/volumeSATA1/satashare2-3/x", "/volumeSATA1/satashare2-3", VOLUME_TYPE_SATA},
        {"/volumeSATA1/satashare/x", "/volumeSATA1/satashare", VOLUME_TYPE_SATA},
        {"/volumeSATA1/satasharefoo/x", nullptr, 0}, // only the exact name here
        {"/volumeSATA/satashare4-5/x", "/volumeSATA/satashare4-5", VOLUME_TYPE_SATA},
        {"/volumeSATA/satashare", "/volumeSATA/satashare", VOLUME_TYPE_SATA},
        {"/volumeSATA/satasharefoo", "/volumeSATA/satashare", VOLUME_TYPE_SATA},
        {"/volumeSATA/other", nullptr, 0},
        {"/volumes/x", nullptr, 0},
        {"/tmp/x", nullptr, 0},
        {"", nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        VOLUME_ROOT_INFO info;
        // The 0x5A fill leaves szRoot without a NUL, so a call that reports success without
        // writing a terminated root fails EXPECT_STREQ instead of matching by chance.
        std::memset(&info, 0x5A, sizeof info);
        if (c.root == nullptr) {
            EXPECT_EQ(VORNVolumePathRootGet(c.path, &info), -1);
            continue;
        }
        // ASSERT rather than EXPECT: on failure szRoot is still unterminated filler, and the next
        // lines would read past it.
        ASSERT_EQ(VORNVolumePathRootGet(c.path, &info), 0);
        EXPECT_STREQ(info.szRoot, c.root);
        EXPECT_EQ(info.type, c.type);
    }
}

// A share name longer than the name buffer is read only as far as the buffer
// goes, and the root is cut to its field.
TEST(VolumePathRootGet, LongShareNamesStayInTheirBuffers)
{
    // 5000 bytes is more than szRoot can hold, so the expected root is the full path prefix cut to
    // sizeof szRoot - 1 characters.
    const std::string longName(5000, 'n');
    VOLUME_ROOT_INFO info;
    std::memset(&info, 0x5A, sizeof info);
    ASSERT_EQ(VORNVolumePathRootGet(("/volumeUSB1/usbshare" + longName + "/x").c_str(), &info), 0);
    EXPECT_EQ(std::string(info.szRoot),
              ("/volumeUSB1/usbshare" + longName).substr(0, sizeof info.szRoot - 1));
    EXPECT_EQ(info.type, VOLUME_TYPE_USB);

    // Refused because the share name is not exactly "satashare", the same rule as in the table
    // above.
    EXPECT_EQ(VORNVolumePathRootGet(("/volumeSATA1/" + longName + "/x").c_str(), &info), -1);
    // Names that fill the buffer exactly (4095 bytes and the NUL).
    EXPECT_EQ(
        VORNVolumePathRootGet(("/volumeSATA1/satashare" + std::string(4086, 'x')).c_str(), &info),
        -1);
    // "usbshare" (8 bytes) plus 4087 makes a 4095-byte name. USB accepts any name after the
    // prefix, so the call succeeds even though the root "/volumeUSB2/usbshare..." is longer than
    // szRoot.
    ASSERT_EQ(
        VORNVolumePathRootGet(("/volumeUSB2/usbshare" + std::string(4087, 'y')).c_str(), &info), 0);
    // The root is cut so that szRoot is exactly full with its terminator.
    EXPECT_EQ(std::strlen(info.szRoot), sizeof info.szRoot - 1);
}

TEST(VolumePathRootGet, NullArgumentsAreRefused)
{
    VOLUME_ROOT_INFO info{};
    EXPECT_EQ(VORNVolumePathRootGet(nullptr, &info), -1);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG);
    // Clears the error code again, for the same reason as in the parser's null test.
    HOLKCErrSet(0, nullptr, 0);
    EXPECT_EQ(VORNVolumePathRootGet("/volume1/x", nullptr), -1);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG);
}
