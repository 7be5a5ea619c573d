/*
 * Tests VORNSystemPatchFileGet, which copies the names of the regular files in a directory into a
 * caller's buffer of fixed-width rows and reports how many it wrote. Rows owns that buffer and
 * wraps the call. MakeFiles and PatchDirWithNoise fill temporary directories with entries that
 * should be listed and entries that should not. The cases cover the skip table, the 32-row limit
 * and its -7 result, names too long for a row, entries whose type readdir does not report, and the
 * -1 and -5 refusals with their logged messages.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "storage_test_util.h"
#include "vorn/system.h"

namespace {

// Each name is written as a regular file with content, so only a match on the name can keep it out
// of the listing.
constexpr const char *kSkipped[] = {"hda1.tgz", "indexdb.txz", "vornhdpack_img.txz",
                                    "checksum.vorn", "RedBoot.msys"};

// The post-action's buffer: 2048 bytes, 32 rows.
struct Rows {
    char rows[32][VORN_PATCH_FILE_ROW];
    // -9 is never a count the call produces, so a test can show that a refused call left count
    // untouched.
    int count = -9;

    // bytes can be smaller than the array, which lets a test give the callee less room while the
    // rows it does not reach stay zeroed.
    int List(const std::string &dir, int bytes = sizeof rows)
    {
        // Zeroing before each call lets a test see which rows the callee wrote, for example
        // rows[10][0] still being '\0' after a 10-row call.
        std::memset(rows, 0, sizeof rows);
        return VORNSystemPatchFileGet(dir.c_str(), rows, bytes, &count);
    }
    // Only the first count rows go into a set, so the order readdir returned them in does not
    // affect any comparison.
    std::set<std::string> Names() const
    {
        std::set<std::string> s;
        for (int i = 0; i < count; ++i) {
            s.insert(rows[i]);
        }
        return s;
    }
};

// Names run stem.0 to stem.(n-1); a different stem adds files without overwriting earlier ones.
std::set<std::string> MakeFiles(const std::string &dir, int n, const std::string &stem = "zImage")
{
    std::set<std::string> names;
    for (int i = 0; i < n; ++i) {
        std::string name = stem + "." + std::to_string(i);
        hrxtest::WriteFile(dir + "/" + name, "x");
        names.insert(name);
    }
    return names;
}

// A patch directory with what is not listed: the skip names, a directory,
// symbolic links (to a file and to a directory) and a FIFO.
std::string PatchDirWithNoise(const std::string &base)
{
    for (const char *s : kSkipped) {
        hrxtest::WriteFile(base + "/" + s, "skip");
    }
    EXPECT_EQ(mkdir((base + "/texts").c_str(), 0755), 0);
    // The link targets a regular skip file, so it must be left out for being a link and not
    // followed to its target.
    EXPECT_EQ(symlink("hda1.tgz", (base + "/link").c_str()), 0);
    EXPECT_EQ(symlink("texts", (base + "/dirlink").c_str()), 0);
    EXPECT_EQ(mkfifo((base + "/fifo").c_str(), 0644), 0);
    return base;
}

} // namespace

TEST(SystemPatchFileGet, ListsRegularFilesButTheSkipTable)
{
    const std::string dir = PatchDirWithNoise(hrxtest::MakeTempDir());
    Rows r;
    EXPECT_EQ(r.List(dir), 0);
    // With only noise present the call succeeds with 0 rows, so an empty listing is not an error.
    EXPECT_EQ(r.count, 0);

    std::set<std::string> want = MakeFiles(dir, 3);
    hrxtest::WriteFile(dir + "/HDA1.tgz", "names compare with case"); // not a skip name
    want.insert("HDA1.tgz");
    EXPECT_EQ(r.List(dir), 0);
    EXPECT_EQ(r.count, 4);
    EXPECT_EQ(r.Names(), want);
}

TEST(SystemPatchFileGet, ThirtyTwoRowsAndNoMore)
{
    const std::string dir = PatchDirWithNoise(hrxtest::MakeTempDir());
    std::set<std::string> names = MakeFiles(dir, 32);
    Rows r;
    EXPECT_EQ(r.List(dir), 0);
    EXPECT_EQ(r.count, 32);
    EXPECT_EQ(r.Names(), names);
    // A directory that fills exactly 32 rows is not an overflow, so the space message must not
    // appear yet.
    EXPECT_FALSE(
        hrxtest::Logged("system_patch_file_get.cpp", "not enough space for rgszPathInfo[][]"));

    names.merge(MakeFiles(dir, 1, "one-more"));
    // A 33rd listable file gives -7 with count still 32. Which 32 names were copied depends on
    // readdir order, so the check is that they are a subset of all names, not equality.
    EXPECT_EQ(r.List(dir), -7);
    EXPECT_EQ(r.count, 32);
    std::set<std::string> listed = r.Names();
    EXPECT_EQ(listed.size(), 32u);
    EXPECT_TRUE(std::includes(names.begin(), names.end(), listed.begin(), listed.end()));
    EXPECT_TRUE(
        hrxtest::Logged("system_patch_file_get.cpp", "not enough space for rgszPathInfo[][]"));

    // The rows a smaller buffer holds (whole rows only).
    EXPECT_EQ(r.List(dir, 10 * VORN_PATCH_FILE_ROW + 63), -7);
    // The 63 extra bytes are short of a whole row, so the callee has room for 10 rows. With 33
    // listable files it fills all 10 and reports -7.
    EXPECT_EQ(r.count, 10);
    // Row 10, the first one past that capacity, must not be written into the 63 spare bytes.
    EXPECT_EQ(r.rows[10][0], '\0');
}

// A name that does not fit a row is not cut into the name of a file that
// does not exist.
TEST(SystemPatchFileGet, NamesLongerThanARowFailTheListing)
{
    const std::string dir = hrxtest::MakeTempDir();
    // 63 characters is the longest name the tests expect to fit a row together with its
    // terminator.
    const std::string fits(63, 'f');
    hrxtest::WriteFile(dir + "/" + fits, "");
    Rows r;
    EXPECT_EQ(r.List(dir), 0);
    EXPECT_EQ(r.count, 1);
    EXPECT_EQ(std::string(r.rows[0]), fits);

    const std::string tooLong(64, 'l');
    hrxtest::WriteFile(dir + "/" + tooLong, "");
    EXPECT_EQ(r.List(dir), -7);
    // Whether the fitting name was copied before the long one stopped the walk depends on readdir
    // order, hence at most 1. In either case no row may hold a cut-down copy of the long name.
    EXPECT_LE(r.count, 1);
    for (int i = 0; i < r.count; ++i) {
        EXPECT_EQ(std::string(r.rows[i]), fits);
    }
    EXPECT_TRUE(hrxtest::Logged("system_patch_file_get.cpp",
                                "file name too long for rgszPathInfo[][]: " + tooLong));
}

// On a file system that reports no entry types in its directories (ext2
// without the "filetype" feature) the type comes from the inode.
TEST(SystemPatchFileGet, EntriesOfUnknownTypeAreExamined)
{
    ASSERT_TRUE(storagetest::Mount("/dev/vornboot2", "/tmp/patch", "ext2"));
    const std::string dir = "/tmp/patch/upd";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    PatchDirWithNoise(dir);
    const std::set<std::string> want = MakeFiles(dir, 3);

    // The file system really does not tell the types.
    DIR *d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    int entries = 0;
    while (const dirent *e = readdir(d)) {
        EXPECT_EQ(e->d_type, DT_UNKNOWN) << e->d_name;
        ++entries;
    }
    closedir(d);
    // 2 for "." and "..", 5 skip files, 4 for texts, link, dirlink and fifo, and 3 zImage files:
    // 14 entries in all.
    EXPECT_EQ(entries, 2 + 5 + 4 + 3);

    Rows r;
    // Only the three files come back even though every d_type is DT_UNKNOWN, so the FIFO, the
    // directory and both links are told apart without it.
    EXPECT_EQ(r.List(dir), 0);
    EXPECT_EQ(r.count, 3);
    EXPECT_EQ(r.Names(), want);
}

TEST(SystemPatchFileGet, BadArgumentsAndMissingDirectories)
{
    Rows r;
    const std::string dir = hrxtest::MakeTempDir();
    // Each refusal is one bad argument at a time. A size of 0 or below is refused like a null
    // pointer.
    EXPECT_EQ(VORNSystemPatchFileGet(nullptr, r.rows, sizeof r.rows, &r.count), -1);
    EXPECT_EQ(VORNSystemPatchFileGet(dir.c_str(), nullptr, sizeof r.rows, &r.count), -1);
    EXPECT_EQ(VORNSystemPatchFileGet(dir.c_str(), r.rows, sizeof r.rows, nullptr), -1);
    EXPECT_EQ(VORNSystemPatchFileGet(dir.c_str(), r.rows, 0, &r.count), -1);
    EXPECT_EQ(VORNSystemPatchFileGet(dir.c_str(), r.rows, -64, &r.count), -1);
    // None of the refused calls wrote count.
    EXPECT_EQ(r.count, -9);
    EXPECT_TRUE(hrxtest::Logged("system_patch_file_get.cpp", "parameter cannot be NULL"));

    // A directory that cannot be opened gives -5, which is distinct from the -1 of a bad argument,
    // and count is still not written.
    EXPECT_EQ(r.List("/tmp/no-such-dir"), -5);
    EXPECT_EQ(r.count, -9);
    EXPECT_TRUE(
        hrxtest::Logged("system_patch_file_get.cpp", "failed to open /tmp/no-such-dir directory"));
}
