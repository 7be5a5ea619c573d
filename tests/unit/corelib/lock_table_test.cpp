/*
 * Tests the per-thread table of lock-file rows that HOLKCFileLockTableGet hands out: the fixed
 * paths and masks, the empty row after the last, and how each way of ending a row's stream
 * behaves. Each test sets the fp and state fields of the calling thread's table directly and then
 * checks what the library leaves behind. HOLKCFileLockTableCloseAll closes the streams in place,
 * the destructor closes them when a thread ends, and forked children and started programs find
 * them closed while the parent keeps its own open. Each test that opens streams closes them again,
 * so the next test on the same thread starts with none open.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <unistd.h>

#include "child_helpers.h"
#include "holkc/err.h"
#include "holkc/lock_table.h"
#include "holkc/popen.h"
#include "holkc/proc.h"

using testutil::RunInChild;

namespace {

// A stream whose close fails: its buffered byte cannot be flushed to /dev/full.
FILE *StreamFailingToClose()
{
    FILE *fp = fopen("/dev/full", "w");
    if (fp != nullptr) {
        // Without this buffered byte there would be nothing to flush, and the close would succeed.
        fputc('x', fp);
    }
    return fp;
}

bool FdOpen(int fd)
{
    // F_GETFD fails with EBADF on a descriptor that is not open; a number reused by a later open
    // would read as open again.
    return fcntl(fd, F_GETFD) != -1;
}

} // namespace

TEST(FileLockTable, HoldsTheFixedRowsAndIsKeptPerThread)
{
    struct Row {
        const char *name;
        uint32_t mask;
    };
    // Each mask is one bit, listed in row order rather than bit order: row 0 holds 0x800 while row
    // 1 holds 0x10.
    const Row expected[HOLKC_FILE_LOCK_ROWS] = {
        {"lock_vorninfo", 0x800},
        {"lock_pw", 0x10},
        {"lock_gr", 0x20},
        {"lock_rc", 0x80},
        {"lock_host", 0x100},
        {"lock_smb", 0x40},
        {"lock_exports", 0x200},
        {"lock_nw", 0x400},
        {"lock_apple", 0x1000},
        {"lock_snmp", 0x2000},
        {"lock_win", 0x4000},
        {"lock_tapebkp", 0x8000},
        {"lock_connect", 0x10000},
        {"lock_usbidmap", 0x20000},
        {"lock_duseruid", 0x40000},
        {"lock_dusergid", 0x80000},
        {"lock_fstab", 0x100000},
        {"lock_hotswap", 0x200000},
        {"lock_space", 0x400000},
        {"lock_ttys1", 0x800000},
        {"lock_srvmgr", 0x1000000},
        {"lock_vornmount", 0x2000000},
        {"lock_lunbkptask", 0x4000000},
        {"lock_lunbkp_env", 0x8000000},
        {"lock_pkg", 0x10000000},
        {"lock_ftp_currlog", 0x20000000},
        {"lock_sshd_refernce", 0x40000000},
        {"lock_sftp_currlog", 0x80000000},
    };
    FILE_LOCK_ENTRY *table = HOLKCFileLockTableGet();
    ASSERT_NE(table, nullptr);
    for (int i = 0; i < HOLKC_FILE_LOCK_ROWS; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::string(table[i].path), std::string("/run/vornsdk/lock/") + expected[i].name);
        EXPECT_EQ(table[i].mask, expected[i].mask);
        EXPECT_EQ(table[i].fp, nullptr);
        EXPECT_EQ(table[i].state1, 0u);
        EXPECT_EQ(table[i].state2, 0u);
    }
    // The table has HOLKC_FILE_LOCK_ROWS + 1 entries; the extra row ends it with an empty path, a
    // zero mask and no stream.
    EXPECT_STREQ(table[HOLKC_FILE_LOCK_ROWS].path, "");
    EXPECT_EQ(table[HOLKC_FILE_LOCK_ROWS].mask, 0u);
    EXPECT_EQ(table[HOLKC_FILE_LOCK_ROWS].fp, nullptr);
    // Repeated calls on one thread return the same table, so the streams a test puts in stay
    // visible to the calls that follow.
    EXPECT_EQ(HOLKCFileLockTableGet(), table);

    // Another thread has a table of its own; the thread's exit closes its
    // streams and frees it.
    struct ThreadResult {
        FILE_LOCK_ENTRY *table;
        int fd;
    } result = {nullptr, -1};
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, nullptr,
                  [](void *arg) -> void * {
                      auto *r = static_cast<ThreadResult *>(arg);
                      r->table = HOLKCFileLockTableGet();
                      if (r->table != nullptr) {
                          // Row 7 gets a stream so that its descriptor can be checked after the
                          // thread is gone.
                          r->table[7].fp = fopen("/dev/null", "r");
                          r->fd = r->table[7].fp ? fileno(r->table[7].fp) : -1;
                      }
                      return nullptr;
                  },
                  &result),
              0);
    // Once the join returns, the thread's table destructor has run, so the descriptor saved in
    // result.fd must be closed.
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    EXPECT_NE(result.table, nullptr);
    EXPECT_NE(result.table, table);
    ASSERT_GE(result.fd, 0);
    EXPECT_FALSE(FdOpen(result.fd));
}

TEST(FileLockTable, CloseAllClosesEveryStreamAndClearsState1Only)
{
    FILE_LOCK_ENTRY *table = HOLKCFileLockTableGet();
    ASSERT_NE(table, nullptr);
    // With no stream open the walk has nothing to fail on and returns 0.
    EXPECT_EQ(HOLKCFileLockTableCloseAll(), 0);

    table[4].fp = fopen("/dev/null", "r");
    ASSERT_NE(table[4].fp, nullptr);
    int fd = fileno(table[4].fp);
    for (int i = 0; i < HOLKC_FILE_LOCK_ROWS; ++i) {
        table[i].state1 = 7;
        table[i].state2 = 9;
    }
    EXPECT_EQ(HOLKCFileLockTableCloseAll(), 0);
    EXPECT_EQ(table[4].fp, nullptr);
    EXPECT_FALSE(FdOpen(fd));
    for (int i = 0; i < HOLKC_FILE_LOCK_ROWS; ++i) {
        EXPECT_EQ(table[i].state1, 0u);
        EXPECT_EQ(table[i].state2, 9u);
    }

    // A failing close does not stop the walk, and its row is released too.
    table[2].fp = StreamFailingToClose();
    table[20].fp = fopen("/dev/null", "r");
    ASSERT_NE(table[2].fp, nullptr);
    ASSERT_NE(table[20].fp, nullptr);
    int laterFd = fileno(table[20].fp);
    // -1 comes from the failing close in row 2, yet row 20 after it is still closed, and both
    // pointers are cleared.
    EXPECT_EQ(HOLKCFileLockTableCloseAll(), -1);
    EXPECT_EQ(table[2].fp, nullptr);
    EXPECT_EQ(table[20].fp, nullptr);
    EXPECT_FALSE(FdOpen(laterFd));
}

TEST(FileLockTable, EveryForkedChildStartsWithTheStreamsClosed)
{
    FILE_LOCK_ENTRY *table = HOLKCFileLockTableGet();
    ASSERT_NE(table, nullptr);
    table[0].fp = fopen("/dev/null", "r");
    table[27].fp = fopen("/dev/null", "r");
    ASSERT_NE(table[0].fp, nullptr);
    ASSERT_NE(table[27].fp, nullptr);
    int fds[2] = {fileno(table[0].fp), fileno(table[27].fp)};
    for (int i = 0; i < HOLKC_FILE_LOCK_ROWS; ++i) {
        table[i].state1 = 3;
        table[i].state2 = 4;
    }
    // A plain fork: the after-fork handler does the work without any flag.
    int status = RunInChild([&] {
        FILE_LOCK_ENTRY *t = HOLKCFileLockTableGet();
        CHILD_CHECK(t == table);
        for (int i = 0; i < HOLKC_FILE_LOCK_ROWS; ++i) {
            CHILD_CHECK(t[i].fp == nullptr);
            CHILD_CHECK(t[i].state1 == 0 && t[i].state2 == 0);
        }
        CHILD_CHECK(!FdOpen(fds[0]) && !FdOpen(fds[1]));
        return 0;
    });
    EXPECT_EQ(status, 0);
    // The parent's own streams stay open.
    EXPECT_NE(table[0].fp, nullptr);
    EXPECT_TRUE(FdOpen(fds[0]));
    EXPECT_EQ(table[27].state2, 4u);

    // HOLKCProcFork with the lock flag closes them in the child as well
    // (after the handler), and the child still sees its table.
    pid_t pid = HOLKCProcFork(HOLKC_FORK_CLOSE_LOCKS);
    if (pid == 0) {
        FILE_LOCK_ENTRY *t = HOLKCFileLockTableGet();
        // _exit skips atexit handlers and stdio flushing, so the test framework state and buffers
        // copied from the parent are not run or flushed a second time.
        _exit(t == table && t[0].fp == nullptr && !FdOpen(fds[0]) ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int st;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_EQ(st, 0);

    // Programs that the exec and pipe helpers start (not all of them through
    // fork) find them closed too.
    const std::string closed = "test ! -e /proc/self/fd/" + std::to_string(fds[0]) +
                               " && test ! -e /proc/self/fd/" + std::to_string(fds[1]);
    for (int flags : {0, 0xAB, 0xBB}) {
        EXPECT_EQ(HOLKCProcExecl("/bin/sh", flags, "-c", closed.c_str(), nullptr), 0) << flags;
    }
    FILE *fp = HOLKCProcPopen("/bin/sh", "r", "-c", closed.c_str(), nullptr);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(HOLKCProcPclose(fp), 0);
    // None of the started programs closed the parent's own descriptors.
    EXPECT_TRUE(FdOpen(fds[0]) && FdOpen(fds[1]));

    EXPECT_EQ(HOLKCFileLockTableCloseAll(), 0);
}

TEST(FileLockTable, FreeClosesStreamsAndIgnoresNull)
{
    HOLKCFileLockTableFree(nullptr);
    // A table made in a thread that is then handed to the destructor
    // directly, the way the thread library calls it.
    auto *table =
        static_cast<FILE_LOCK_ENTRY *>(calloc(HOLKC_FILE_LOCK_ROWS + 1, sizeof(FILE_LOCK_ENTRY)));
    ASSERT_NE(table, nullptr);
    table[5].fp = fopen("/dev/null", "r");
    ASSERT_NE(table[5].fp, nullptr);
    int fd = fileno(table[5].fp);
    HOLKCFileLockTableFree(table);
    EXPECT_FALSE(FdOpen(fd));
}
