/*
 * Tests of FSInfoGetAll, FSInfoGet, VORNFSPathEnum and VORNFSGetFSAvailSize against real tmpfs and
 * ext image mounts, and against mount tables of the test's own bound over /proc/self/mounts.
 * Described owns the array FSInfoGetAll returns and frees every record at scope end. Figures asks
 * statfs directly, so each figure the library reports can be compared with an independent product.
 * WriteBytes uses up space so that available sizes change by known amounts, and UseMountTable
 * swaps the table the library reads while statfs still reaches the real directories.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <vector>

#include "holkc/err.h"
#include "holkc/list.h"
#include "storage_test_util.h"
#include "vorn/fs.h"

using storagetest::Mount;
using storagetest::MountTmpfs;

namespace {

// Kept as uint64_t so that products such as 6 * kGiB = 6442450944, beyond 32 bits, are formed
// without overflow.
constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kGiB = 1024 * kMiB;

using storagetest::Items;
using storagetest::List;
using storagetest::ListOf;

// The array of FSInfoGetAll with its records, released at scope end.
struct Described {
    // One entry per listed path, in list order; a path that could not be described leaves a null
    // entry.
    FS_INFO **slots = nullptr;
    // Taken from the path count rather than from result, because result counts only the described
    // paths while the destructor must visit every slot.
    int count = 0;
    // Starts at -1 and holds the return of FSInfoGetAll: the number of non-null records, or -1 for
    // refused input.
    int result = -1;

    explicit Described(const std::vector<std::string> &paths)
    {
        List list = ListOf(paths);
        count = static_cast<int>(paths.size());
        result = FSInfoGetAll(list.get(), &slots);
    }
    ~Described()
    {
        // On refused input FSInfoGetAll leaves slots null (see NullArguments), so there is nothing
        // to free.
        if (slots != nullptr) {
            for (int i = 0; i < count; ++i) {
                // Null slots are passed as they are; FSInfoFree(nullptr) is accepted, as
                // NullArguments shows.
                FSInfoFree(slots[i]);
            }
            free(slots);
        }
    }
    // No bounds check: callers index only below the number of paths they listed.
    const FS_INFO *operator[](int i) const { return slots[i]; }
};

struct StatfsFigures {
    uint64_t avail, total, ffree, files;
};

// Multiplies block counts by f_bsize in 64 bits; for example, f_blocks 256 with f_bsize 4096 gives
// a total of 1048576.
StatfsFigures Figures(const std::string &path)
{
    struct statfs st;
    // EXPECT rather than ASSERT, since a gtest ASSERT can only return from a function that returns
    // void.
    EXPECT_EQ(statfs(path.c_str(), &st), 0) << path;
    const auto bsize = static_cast<uint64_t>(st.f_bsize);
    return {static_cast<uint64_t>(st.f_bavail) * bsize, static_cast<uint64_t>(st.f_blocks) * bsize,
            static_cast<uint64_t>(st.f_ffree), static_cast<uint64_t>(st.f_files)};
}

void WriteBytes(const std::string &path, size_t bytes)
{
    // The file is truncated first, so repeated calls replace its content instead of adding to it.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A failing ASSERT here returns only from this helper; the calling test goes on.
    ASSERT_GE(fd, 0) << path;
    std::string chunk(64 * 1024, 'x');
    // Writes whole 64 KiB chunks until at least bytes are written: 1 MiB takes exactly 16 chunks,
    // while a size that is not a multiple of 64 KiB rounds up.
    for (size_t done = 0; done < bytes; done += chunk.size()) {
        ASSERT_EQ(write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    }
    close(fd);
}

// Lays a mount table of the test's own over "/proc/mounts" of this process
// (its /proc/<pid>/mounts): entries that no real mount can produce, such as
// "aufs" mounts or a "corrupt" option. statfs still asks the real file
// systems of the directories named.
void UseMountTable(const std::string &content)
{
    hrxtest::WriteFile("/tmp/mounts.fixture", content);
    // A bind mount of a plain file over the mounts file, so each later open of /proc/self/mounts
    // reads the fixture.
    ASSERT_EQ(mount("/tmp/mounts.fixture", "/proc/self/mounts", nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
}

} // namespace

TEST(FSInfoGetAll, DescribesRealMountsInListOrder)
{
    ASSERT_TRUE(MountTmpfs("/tmp/t", "size=1m", "tsrc"));
    ASSERT_TRUE(Mount("/dev/vornboot2", "/tmp/e", "ext4"));
    ASSERT_TRUE(MountTmpfs("/tmp/with space", "size=2m", "spaced"));
    mkdir("/tmp/plain", 0755);

    // Mixes an ext4 image, a directory that is no mount point, proc, two tmpfs mounts and a
    // missing path; the slots follow this order.
    Described d({"/tmp/e", "/tmp/plain", "/proc", "/tmp/t", "/tmp/with space", "/no/such/dir"});
    ASSERT_NE(d.slots, nullptr);
    // Only /tmp/e, /tmp/t and /tmp/with space are described.
    EXPECT_EQ(d.result, 3);
    EXPECT_EQ(d[1], nullptr); // no mount point
    EXPECT_EQ(d[2], nullptr); // proc: a magic of no row
    EXPECT_EQ(d[5], nullptr);

    ASSERT_NE(d[0], nullptr);
    EXPECT_STREQ(d[0]->szMountPath, "/tmp/e");
    EXPECT_STREQ(d[0]->szDevice, "/dev/vornboot2");
    EXPECT_EQ(d[0]->type, FS_TYPE_EXT4);
    EXPECT_EQ(d[0]->status, FS_STATUS_RW);
    StatfsFigures f = Figures("/tmp/e");
    EXPECT_EQ(d[0]->ullAvailBytes, f.avail);
    EXPECT_EQ(d[0]->ullTotalBytes, f.total);
    EXPECT_EQ(d[0]->ullFreeInodes, f.ffree);
    EXPECT_EQ(d[0]->ullTotalInodes, f.files);
    // The exact total is already checked against statfs above; these bounds only tie it to the
    // size of the image.
    EXPECT_GT(d[0]->ullTotalBytes, 3 * kMiB); // the 4 MiB image
    EXPECT_LE(d[0]->ullTotalBytes, 4 * kMiB);

    ASSERT_NE(d[3], nullptr);
    EXPECT_STREQ(d[3]->szDevice, "tsrc");
    EXPECT_EQ(d[3]->type, FS_TYPE_EXT3); // tmpfs shares the code of ext2/ext3
    // The size option fixes the tmpfs total at exactly 1 MiB.
    EXPECT_EQ(d[3]->ullTotalBytes, 1 * kMiB);
    ASSERT_NE(d[4], nullptr);
    // The mounts file writes a space as the octal escape \040, so a match here shows the path was
    // unescaped.
    EXPECT_STREQ(d[4]->szMountPath, "/tmp/with space");
    EXPECT_STREQ(d[4]->szDevice, "spaced");
}

TEST(FSInfoGetAll, TheMountTypeDecidesExt4AndTheMagicTheRest)
{
    struct Case {
        const char *type;
        int32_t code;
    } cases[] = {{"ext4", FS_TYPE_EXT4}, {"ext2", FS_TYPE_EXT3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        // The same image under two type names: the name "ext4" gives EXT4, while "ext2" falls to
        // the magic and gives EXT3.
        ASSERT_TRUE(Mount("/dev/vornboot2", "/tmp/img", c.type));
        FS_INFO *info = nullptr;
        EXPECT_EQ(FSInfoGet("/tmp/img", &info), 1);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->type, c.code);
        FSInfoFree(info);
        // Unmounting before the next case lets it mount at the same point again.
        ASSERT_EQ(umount("/tmp/img"), 0);
    }
}

TEST(FSInfoGetAll, ReadOnlyMountsHaveStatus2)
{
    ASSERT_TRUE(MountTmpfs("/tmp/r"));
    FS_INFO *info = nullptr;
    ASSERT_EQ(FSInfoGet("/tmp/r", &info), 1);
    EXPECT_EQ(info->status, FS_STATUS_RW);
    FSInfoFree(info);

    // A remount in place flips the status without a new mount row being added.
    ASSERT_EQ(mount(nullptr, "/tmp/r", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    ASSERT_EQ(FSInfoGet("/tmp/r", &info), 1);
    EXPECT_EQ(info->status, FS_STATUS_RO);
    FSInfoFree(info);

    // A read-only ext2 mount checks the status and the magic-derived type together.
    ASSERT_TRUE(Mount("/dev/vornboot2", "/tmp/ro", "ext2", MS_RDONLY));
    ASSERT_EQ(FSInfoGet("/tmp/ro", &info), 1);
    EXPECT_EQ(info->status, FS_STATUS_RO);
    EXPECT_EQ(info->type, FS_TYPE_EXT3);
    FSInfoFree(info);
}

// Sizes and inode counts beyond 32 bits on the 32-bit target as well.
TEST(FSInfoGetAll, FiguresAreSixtyFourBitProducts)
{
    // 6 GiB is 6442450944 bytes, above the 4294967295 that 32 bits can hold.
    ASSERT_TRUE(MountTmpfs("/tmp/big", "size=6g,nr_inodes=70000"));
    WriteBytes("/tmp/big/f", 1 * kMiB);
    FS_INFO *info = nullptr;
    ASSERT_EQ(FSInfoGet("/tmp/big", &info), 1);
    EXPECT_EQ(info->ullTotalBytes, 6 * kGiB);
    // The 1 MiB file takes exactly that much from the available figure.
    EXPECT_EQ(info->ullAvailBytes, 6 * kGiB - 1 * kMiB);
    EXPECT_EQ(info->ullTotalInodes, 70000u);
    // The free-inode count is compared with statfs rather than a fixed number; it is below 70000
    // because the file takes an inode.
    EXPECT_EQ(info->ullFreeInodes, Figures("/tmp/big").ffree);
    EXPECT_LT(info->ullFreeInodes, 70000u);
    FSInfoFree(info);
}

TEST(FSInfoGetAll, TheTopmostOfStackedMountsDescribesTheDirectory)
{
    ASSERT_TRUE(MountTmpfs("/tmp/s", "size=1m", "first"));
    // Both mounts stay listed in the table; the later row is the topmost, and its device and size
    // are the ones expected.
    ASSERT_TRUE(MountTmpfs("/tmp/s", "size=2m", "second"));
    {
        Described d({"/tmp/s"});
        EXPECT_EQ(d.result, 1);
        ASSERT_NE(d[0], nullptr);
        EXPECT_STREQ(d[0]->szDevice, "second");
        EXPECT_EQ(d[0]->ullTotalBytes, 2 * kMiB);
        EXPECT_EQ(d[0]->status, FS_STATUS_RW);
    }
    // A read-only third layer shows that status is also taken from the topmost row.
    ASSERT_TRUE(Mount("third", "/tmp/s", "tmpfs", MS_RDONLY, "size=3m"));
    Described d({"/tmp/s"});
    EXPECT_EQ(d.result, 1);
    ASSERT_NE(d[0], nullptr);
    EXPECT_STREQ(d[0]->szDevice, "third");
    EXPECT_EQ(d[0]->status, FS_STATUS_RO);
    EXPECT_EQ(d[0]->ullTotalBytes, 3 * kMiB);
}

TEST(FSInfoGetAll, FindsPathsListedInAnOtherOrderThanMounted)
{
    for (const char *n : {"a", "b", "c"}) {
        ASSERT_TRUE(MountTmpfs(std::string("/tmp/") + n, "size=1m", std::string("src-") + n));
    }
    // The list order differs from the mount order a, b, c, and /tmp/x is no mount point.
    Described d({"/tmp/c", "/tmp/x", "/tmp/a", "/tmp/b"});
    EXPECT_EQ(d.result, 3);
    EXPECT_EQ(d[1], nullptr);
    for (int i : {0, 2, 3}) {
        ASSERT_NE(d[i], nullptr);
        // Adding 5 skips "/tmp/", so for "/tmp/a" the device must be "src-a".
        EXPECT_EQ(std::string(d[i]->szDevice), std::string("src-") + (d[i]->szMountPath + 5));
    }
}

TEST(FSInfoGetAll, EmptyListGivesAnArrayWithoutRecords)
{
    // Even for an empty list an array is allocated; count 0 means the destructor frees only the
    // array.
    Described d({});
    EXPECT_EQ(d.result, 0);
    EXPECT_NE(d.slots, nullptr);
}

TEST(FSInfoGetAll, NullArguments)
{
    // Points at itself so it is non-null, so the next check proves FSInfoGetAll wrote nullptr into
    // it.
    FS_INFO **slots = reinterpret_cast<FS_INFO **>(&slots);
    EXPECT_EQ(FSInfoGetAll(nullptr, &slots), -1);
    EXPECT_EQ(slots, nullptr);
    List list = ListOf({"/volume1"});
    EXPECT_EQ(FSInfoGetAll(list.get(), nullptr), -1);
    EXPECT_TRUE(hrxtest::Logged("fs_info_get.cpp", "null input found in FSInfoGetAll()"));

    // Unlike FSInfoGetAll, FSInfoGet leaves *info as it was when the path is null.
    FS_INFO *info = reinterpret_cast<FS_INFO *>(&info);
    FS_INFO *const before = info;
    EXPECT_EQ(FSInfoGet(nullptr, &info), -1);
    EXPECT_EQ(info, before);
    EXPECT_EQ(FSInfoGet("/volume1", nullptr), -1);
    EXPECT_TRUE(hrxtest::Logged("fs_info_get.cpp", "bad parameter"));
    FSInfoFree(nullptr);
}

TEST(FSInfoGet, MountedAndNotMounted)
{
    FS_INFO *info = nullptr;
    ASSERT_EQ(FSInfoGet("/volume1", &info), 1);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->szMountPath, "/volume1");
    EXPECT_EQ(info->ullTotalBytes, 64 * kMiB);
    FSInfoFree(info);

    mkdir("/tmp/nomount", 0755);
    // Made non-null first, so the null afterwards shows that an unmounted directory clears the
    // output and returns 0.
    info = reinterpret_cast<FS_INFO *>(&info);
    EXPECT_EQ(FSInfoGet("/tmp/nomount", &info), 0);
    EXPECT_EQ(info, nullptr);
}

// Without a mount table nothing can be described; no error code is recorded.
TEST(FSInfoGetAll, NoMountTable)
{
    // A lazy detach removes /proc at once, so /proc/mounts can no longer be opened.
    ASSERT_EQ(umount2("/proc", MNT_DETACH), 0) << std::strerror(errno);
    // The leak checker of the sanitizer build reads /proc at exit.
    struct ProcBack {
        // Remounts proc when the test ends, even if an ASSERT leaves it early.
        ~ProcBack() { mount("proc", "/proc", "proc", 0, nullptr); }
    } procBack;
    // Clears the error code, so the check for 0 below shows this failure records none.
    HOLKCErrSet(0, nullptr, 0);
    FS_INFO *info = reinterpret_cast<FS_INFO *>(&info);
    FS_INFO *const before = info;
    EXPECT_EQ(FSInfoGet("/volume1", &info), -1);
    EXPECT_EQ(info, before);
    EXPECT_EQ(HOLKCErrCodeGet(), 0);
    EXPECT_TRUE(hrxtest::Logged("fs_info_get.cpp",
                                "Failed to open /proc/mounts, errno=No such file or directory"));
    EXPECT_TRUE(hrxtest::Logged("fs_info_get.cpp", "FSInfoGetAll(): rgpFSInfo is NULL"));

    // Enumeration fails with -1 and leaves the caller's list with no items added.
    STR_LIST *list = HOLKCListAlloc(0);
    EXPECT_EQ(VORNFSPathEnum(nullptr, &list), -1);
    EXPECT_EQ(list->count, 0);
    HOLKCListFree(list);
    EXPECT_TRUE(hrxtest::Logged("fs_path_enum.cpp",
                                "Failed to open /proc/mounts, errno=No such file or directory",
                                LOG_DEBUG));
}

// Entries no real mount of this machine produces, from a table of the test's.
TEST(FSInfoGetAll, EntriesOfATableFixture)
{
    // The directories are real, so statfs succeeds; "gone" is left uncreated so its statfs fails.
    for (const char *d :
         {"aufsonly", "corrupt", "corrupt2", "ro", "rw", "e4", "gl", "other", "longdev"}) {
        ASSERT_EQ(mkdir((std::string("/volume1/") + d).c_str(), 0755), 0);
    }
    // 300 characters, longer than the 255 kept in szDevice.
    const std::string longDevice(300, 'd');
    UseMountTable("none /volume1/aufsonly aufs rw,relatime 0 0\n"
                  "dev1 /volume1/corrupt tmpfs rw,relatime,corrupt 0 0\n"
                  "dev2 /volume1/corrupt2 tmpfs rw,errors=corrupted 0 0\n"
                  "dev3 /volume1/ro tmpfs ro,relatime 0 0\n"
                  "dev4 /volume1/rw tmpfs rw,relatime 0 0\n"
                  "dev5 /volume1/e4 ext4 rw 0 0\n"
                  "dev6 /volume1/gl fuse.glusterfs rw 0 0\n"
                  "dev7 /volume1/other ext3 rw 0 0\n"
                  "dev8 /volume1/gone tmpfs rw 0 0\n" +
                  longDevice + " /volume1/longdev tmpfs rw 0 0\n");
    Described d({"/volume1/aufsonly", "/volume1/corrupt", "/volume1/corrupt2", "/volume1/ro",
                 "/volume1/rw", "/volume1/e4", "/volume1/gl", "/volume1/other", "/volume1/gone",
                 "/volume1/longdev"});
    // Ten paths, of which the aufs row and the missing directory give no record.
    EXPECT_EQ(d.result, 8);
    EXPECT_EQ(d[0], nullptr); // aufs entries are not looked at
    EXPECT_EQ(d[8], nullptr); // statfs fails
    EXPECT_TRUE(hrxtest::Logged("fs_info_get.cpp", "Failed to statfs /volume1/gone"));
    struct Want {
        int slot;
        const char *device;
        int32_t status;
        int32_t type;
    } wants[] = {
        {1, "dev1", FS_STATUS_RO, FS_TYPE_EXT3},      {2, "dev2", FS_STATUS_RO, FS_TYPE_EXT3},
        {3, "dev3", FS_STATUS_RO, FS_TYPE_EXT3},      {4, "dev4", FS_STATUS_RW, FS_TYPE_EXT3},
        {5, "dev5", FS_STATUS_RW, FS_TYPE_EXT4},      // the type name decides, not the magic
        {6, "dev6", FS_STATUS_RW, FS_TYPE_GLUSTERFS}, // likewise
        {7, "dev7", FS_STATUS_RW, FS_TYPE_EXT3},      // another name: the (tmpfs) magic decides
    };
    for (const Want &w : wants) {
        SCOPED_TRACE(w.device);
        ASSERT_NE(d[w.slot], nullptr);
        EXPECT_STREQ(d[w.slot]->szDevice, w.device);
        EXPECT_EQ(d[w.slot]->status, w.status);
        EXPECT_EQ(d[w.slot]->type, w.type);
        // Every fixture row names a directory on /volume1, so statfs reports that volume's 64 MiB.
        EXPECT_EQ(d[w.slot]->ullTotalBytes, 64 * kMiB); // statfs of the real /volume1
    }
    ASSERT_NE(d[9], nullptr);
    // The device name is cut to its first 255 characters rather than refused.
    EXPECT_EQ(std::string(d[9]->szDevice), longDevice.substr(0, 255));

    FS_INFO *info = reinterpret_cast<FS_INFO *>(&info);
    // An aufs row counts as no mount at all, so FSInfoGet gives 0 and a null record.
    EXPECT_EQ(FSInfoGet("/volume1/aufsonly", &info), 0);
    EXPECT_EQ(info, nullptr);
}

TEST(FSPathEnum, FiltersByPrefixAndMode)
{
    // Besides the runner's read-write volumes /volume1, /volume2 and /volumeUSB1.
    ASSERT_TRUE(MountTmpfs("/volumeUSB1/usbshare1"));
    ASSERT_TRUE(Mount("ro", "/volume3", "tmpfs", MS_RDONLY, "size=1m"));
    // "/volumes" shares the prefix "/volume", so the match is a plain string prefix, not a whole
    // path component.
    ASSERT_TRUE(MountTmpfs("/volumes"));
    ASSERT_TRUE(MountTmpfs("/tmp/volume4"));

    struct Case {
        const char *prefix;
        int32_t flags;
        std::vector<std::string> want;
    } cases[] = {
        {"/volume",
         FS_PATH_FILTER_RW,
         {"/volume1", "/volume2", "/volumeUSB1", "/volumeUSB1/usbshare1", "/volumes"}},
        {"/volume", FS_PATH_FILTER_RO, {"/volume3"}},
        {"/volume",
         FS_PATH_FILTER_RW | FS_PATH_FILTER_RO,
         {"/volume1", "/volume2", "/volumeUSB1", "/volumeUSB1/usbshare1", "/volume3", "/volumes"}},
        {"/volumeUSB", 0, {"/volumeUSB1", "/volumeUSB1/usbshare1"}},
        {"/tmp/vol", FS_PATH_FILTER_RW, {"/tmp/volume4"}},
        {"/nothing", 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.prefix) + " " + std::to_string(c.flags));
        FS_PATH_FILTER filter{c.prefix, c.flags};
        // The raw pointer is handed to VORNFSPathEnum and then taken back into a List, which frees
        // it.
        STR_LIST *l = ListOf({}).release();
        EXPECT_EQ(VORNFSPathEnum(&filter, &l), 0);
        List list(l);
        // Items come in mount table order, so /volumes follows /volume3 in the combined case.
        EXPECT_EQ(Items(list.get()), c.want);
    }
}

TEST(FSPathEnum, NoFilterListsEveryMountAfterTheCallersItems)
{
    ASSERT_TRUE(MountTmpfs("/tmp/late"));
    STR_LIST *l = ListOf({"keep"}).release();
    // With no filter every row is appended after the caller's existing "keep" item.
    ASSERT_EQ(VORNFSPathEnum(nullptr, &l), 0);
    List list(l);
    std::vector<std::string> items = Items(list.get());
    int lines = 0;
    for (char c : hrxtest::ReadFile("/proc/self/mounts")) {
        lines += c == '\n';
    }
    // One item per line of the mounts file, plus "keep".
    ASSERT_EQ(static_cast<int>(items.size()), lines + 1);
    EXPECT_EQ(items.front(), "keep");
    EXPECT_EQ(items[1], "/");
    EXPECT_EQ(items.back(), "/tmp/late");
}

TEST(FSPathEnum, FlagsZeroAcceptsOptionsOfAnyKind)
{
    // The "defaults" row is neither rw nor ro; the aufs row is left out under every flag value.
    UseMountTable("a /volume5 tmpfs rw 0 0\n"
                  "b /volume6 tmpfs ro 0 0\n"
                  "c /volume7 tmpfs defaults 0 0\n"
                  "d /volume8 aufs rw 0 0\n");
    struct Case {
        int32_t flags;
        std::vector<std::string> want;
    } cases[] = {
        {0, {"/volume5", "/volume6", "/volume7"}},
        {3, {"/volume5", "/volume6"}},
        {1, {"/volume5"}},
        {2, {"/volume6"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        FS_PATH_FILTER filter{"/volume", c.flags};
        STR_LIST *l = ListOf({}).release();
        EXPECT_EQ(VORNFSPathEnum(&filter, &l), 0);
        List list(l);
        EXPECT_EQ(Items(list.get()), c.want);
    }
}

TEST(FSPathEnum, NullListIsRefused)
{
    FS_PATH_FILTER filter{"/volume", 1};
    EXPECT_EQ(VORNFSPathEnum(&filter, nullptr), -1);
    STR_LIST *none = nullptr;
    // A pointer to a null list is refused just like a null pointer.
    EXPECT_EQ(VORNFSPathEnum(&filter, &none), -1);
    EXPECT_TRUE(hrxtest::Logged("fs_path_enum.cpp", "bad parameter", LOG_DEBUG));
}

TEST(FSGetFSAvailSize, MatchesTheFileSystemsFreeSpace)
{
    EXPECT_EQ(VORNFSGetFSAvailSize("/volume1"), 64 * kMiB);
    WriteBytes("/volume1/f", 3 * kMiB);
    // 64 MiB less the 3 MiB written leaves 61 MiB.
    EXPECT_EQ(VORNFSGetFSAvailSize("/volume1"), 61 * kMiB);
    EXPECT_EQ(VORNFSGetFSAvailSize("/volume1/f"), 61 * kMiB); // any path on it
    // 8 GiB is above 32 bits, so the figure must be computed in 64 bits.
    EXPECT_EQ(VORNFSGetFSAvailSize("/volume2"), 8 * kGiB);    // beyond 32 bits
    EXPECT_EQ(VORNFSGetFSAvailSize("/volumeUSB1"), 16 * kMiB);
    ASSERT_TRUE(Mount("/dev/vornboot2", "/tmp/img", "ext2"));
    EXPECT_EQ(VORNFSGetFSAvailSize("/tmp/img"), Figures("/tmp/img").avail);
    EXPECT_GT(VORNFSGetFSAvailSize("/tmp/img"), 0u);
}

TEST(FSGetFSAvailSize, FailuresGiveZero)
{
    // A missing path gives 0 and logs nothing, while a null path below gives 0 and logs an error.
    EXPECT_EQ(VORNFSGetFSAvailSize("/no/such/path"), 0u);
    EXPECT_TRUE(storagetest::LoggedContaining("fs_get_fs_avail_size").empty());
    EXPECT_EQ(VORNFSGetFSAvailSize(nullptr), 0u);
    EXPECT_TRUE(
        hrxtest::LoggedAfterLineNumber(LOG_ERR, "fs_get_fs_avail_size.cpp(", ")bad parameter"));
}
