/*
 * Keeps one table of lock-file rows per thread: path, bit mask, stream and two state fields. The
 * table is built from the fixed row list on a thread's first request and stored under a pthread
 * key. The key and a fork handler are set up once by a constructor before main, so
 * HOLKCFileLockTableInit runs before any table is asked for. When the thread ends, the key's
 * destructor closes the table's streams and frees it. In a forked child, the handler closes the
 * streams the child inherited and clears their state.
 */
#include <array>
#include <cerrno>
#include <cstdlib>
#include <pthread.h>
#include <string_view>
#include <syslog.h>

#include "holkc/err.h"
#include "holkc/lock_table.h"
#include "proc_internal.h"
#include "holkc/log.h"

namespace {

// One entry of the fixed list; the compile-time check below keeps each mask a single bit.
struct LockRow {
    const char *path;
    uint32_t mask;
};

// Row order and masks are fixed; the masks are distinct single bits but not in
// bit order, and 0x01 to 0x08 belong to no row.
constexpr std::array<LockRow, HOLKC_FILE_LOCK_ROWS> kLockRows = {{
    {"/run/vornsdk/lock/lock_vorninfo", 0x800},
    {"/run/vornsdk/lock/lock_pw", 0x10},
    {"/run/vornsdk/lock/lock_gr", 0x20},
    {"/run/vornsdk/lock/lock_rc", 0x80},
    {"/run/vornsdk/lock/lock_host", 0x100},
    {"/run/vornsdk/lock/lock_smb", 0x40},
    {"/run/vornsdk/lock/lock_exports", 0x200},
    {"/run/vornsdk/lock/lock_nw", 0x400},
    {"/run/vornsdk/lock/lock_apple", 0x1000},
    {"/run/vornsdk/lock/lock_snmp", 0x2000},
    {"/run/vornsdk/lock/lock_win", 0x4000},
    {"/run/vornsdk/lock/lock_tapebkp", 0x8000},
    {"/run/vornsdk/lock/lock_connect", 0x10000},
    {"/run/vornsdk/lock/lock_usbidmap", 0x20000},
    {"/run/vornsdk/lock/lock_duseruid", 0x40000},
    {"/run/vornsdk/lock/lock_dusergid", 0x80000},
    {"/run/vornsdk/lock/lock_fstab", 0x100000},
    {"/run/vornsdk/lock/lock_hotswap", 0x200000},
    {"/run/vornsdk/lock/lock_space", 0x400000},
    {"/run/vornsdk/lock/lock_ttys1", 0x800000},
    {"/run/vornsdk/lock/lock_srvmgr", 0x1000000},
    {"/run/vornsdk/lock/lock_vornmount", 0x2000000},
    {"/run/vornsdk/lock/lock_lunbkptask", 0x4000000},
    {"/run/vornsdk/lock/lock_lunbkp_env", 0x8000000},
    {"/run/vornsdk/lock/lock_pkg", 0x10000000},
    {"/run/vornsdk/lock/lock_ftp_currlog", 0x20000000},
    {"/run/vornsdk/lock/lock_sshd_refernce", 0x40000000},
    {"/run/vornsdk/lock/lock_sftp_currlog", 0x80000000},
}};

constexpr auto kPathPrefix = std::string_view("/run/vornsdk/lock/");
// Checked at compile time. mask & (mask - 1) clears the lowest set bit, so only a one-bit mask
// gives 0: 0x800 & 0x7FF is 0, but 0x30 & 0x2F is 0x20.
static_assert([] {
    for (const auto &row : kLockRows) {
        if (!std::string_view(row.path).starts_with(kPathPrefix) || row.mask == 0 ||
            (row.mask & (row.mask - 1)) != 0) {
            return false;
        }
    }
    return true;
}());

// Each thread's table pointer lives under this key; it is created once in HOLKCFileLockTableInit.
pthread_key_t gLockTableKey;

// Called by pthreads at thread exit with the thread's non-null table.
void FreeTableData(void *table)
{
    HOLKCFileLockTableFree(static_cast<FILE_LOCK_ENTRY *>(table));
}

// Runs before main in every program that links the library.
__attribute__((constructor)) void LockTableStartUp()
{
    HOLKCFileLockTableInit();
}

} // namespace

// The done flag makes later calls do nothing; failures are only logged.
extern "C" void HOLKCFileLockTableInit()
{
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    if (pthread_key_create(&gLockTableKey, FreeTableData) != 0) {
        HOLKC_LOG(LOG_ERR, "Failed to create key (%m)");
    }
    if (pthread_atfork(nullptr, nullptr, HOLKCFileLockTableAtforkChild) != 0) {
        HOLKC_LOG(LOG_ERR, "Failed to register fork handler (%m)");
    }
}

FILE_LOCK_ENTRY *HOLKCFileLockTableGet()
{
    // Fast path: the thread already has its table.
    auto *table = static_cast<FILE_LOCK_ENTRY *>(pthread_getspecific(gLockTableKey));
    if (table != nullptr) {
        return table;
    }
    // One zeroed row more than the list. calloc leaves every stream null and every state 0, and
    // the extra row is the terminator.
    table =
        static_cast<FILE_LOCK_ENTRY *>(calloc(HOLKC_FILE_LOCK_ROWS + 1, sizeof(FILE_LOCK_ENTRY)));
    if (table == nullptr) {
        HOLKC_LOG(LOG_ERR, "Failed to create lock table (%m)");
        HOLKC_ERR_SET(HOLKC_ERR_NOMEM);
        return nullptr;
    }
    for (int i = 0; i < HOLKC_FILE_LOCK_ROWS; ++i) {
        table[i].path = kLockRows[i].path;
        table[i].mask = kLockRows[i].mask;
    }
    // Mask 0 marks the end for HOLKCFileLockTableCloseAll's walk.
    table[HOLKC_FILE_LOCK_ROWS].path = "";
    table[HOLKC_FILE_LOCK_ROWS].mask = 0;
    int rc = pthread_setspecific(gLockTableKey, table);
    if (rc != 0) {
        // pthread_setspecific returns its error instead of setting errno; it is copied to errno so
        // %m prints it.
        errno = rc;
        HOLKC_LOG(LOG_ERR, "Failed to set thread specific data (%m)");
        HOLKC_ERR_SET(rc == ENOMEM ? HOLKC_ERR_NOMEM : HOLKC_ERR_CHILD);
        HOLKCFileLockTableFree(table);
        return nullptr;
    }
    return table;
}

int HOLKCFileLockTableCloseAll()
{
    FILE_LOCK_ENTRY *table = HOLKCFileLockTableGet();
    if (table == nullptr) {
        return -1;
    }
    int result = 0;
    // Stops at the terminator, because every real row's mask is non-zero.
    for (FILE_LOCK_ENTRY *row = table; row->mask != 0; ++row) {
        row->state1 = 0;
        if (row->fp != nullptr) {
            if (fclose(row->fp) == EOF) {
                // One failed close makes the result -1, but the walk goes on and closes the rest.
                result = -1;
            }
            // Even a failed fclose releases the stream.
            row->fp = nullptr;
        }
    }
    return result;
}

void HOLKCFileLockTableAtforkChild()
{
    // Reads the key directly rather than through HOLKCFileLockTableGet, so the child never
    // allocates a table just to reset it.
    auto *table = static_cast<FILE_LOCK_ENTRY *>(pthread_getspecific(gLockTableKey));
    if (table == nullptr) {
        return;
    }
    for (int i = 0; i < HOLKC_FILE_LOCK_ROWS; ++i) {
        if (table[i].fp != nullptr) {
            fclose(table[i].fp);
            table[i].fp = nullptr;
        }
        table[i].state1 = 0;
        table[i].state2 = 0;
    }
}

// Closes each row's open stream, then frees the block; a null table is ignored.
void HOLKCFileLockTableFree(FILE_LOCK_ENTRY *table)
{
    if (table == nullptr) {
        return;
    }
    for (int i = 0; i < HOLKC_FILE_LOCK_ROWS; ++i) {
        if (table[i].fp != nullptr) {
            fclose(table[i].fp);
        }
    }
    free(table);
}

namespace holkc_proc {

// Fills fds with the descriptors of at most max open streams and returns how many were written;
// without a table it returns 0.
int LockTableStreamFds(int *fds, int max)
{
    auto *table = static_cast<FILE_LOCK_ENTRY *>(pthread_getspecific(gLockTableKey));
    int n = 0;
    for (int i = 0; table != nullptr && i < HOLKC_FILE_LOCK_ROWS && n < max; ++i) {
        if (table[i].fp != nullptr) {
            fds[n++] = fileno(table[i].fp);
        }
    }
    return n;
}

} // namespace holkc_proc
