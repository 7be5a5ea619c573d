// Per-thread table of the appliance's named lock files. This program never
// opens a lock file; it only makes sure that no stream a row holds survives
// into a child process (after every fork, and on request of the fork helper)
// or past the end of its thread.
#pragma once

#include <cstdint>
#include <cstdio>

struct FILE_LOCK_ENTRY {
    FILE *fp;         // the opened lock file, owned by the row; null when closed
    const char *path; // static text, never a copy; "" in the terminator row
    uint32_t mask;    // the row's identifying bit; 0 only in the terminator row
    uint32_t state1;
    uint32_t state2;
};

// Rows of the table, not counting the terminator row that ends it.
constexpr int HOLKC_FILE_LOCK_ROWS = 28;

// The calling thread's table (28 rows and a terminator), made and stored as
// thread data on the first call; null with the error state set on failure.
FILE_LOCK_ENTRY *HOLKCFileLockTableGet();

// Closes every open stream of the calling thread's table and clears each
// row's state1 (state2 is kept). 0 when every close succeeded, -1 when the
// table is unavailable or any close failed (the walk goes on regardless).
int HOLKCFileLockTableCloseAll();

// After-fork child handler: closes the forking thread's streams in the child
// and clears both state words of every row.
void HOLKCFileLockTableAtforkChild();

// Thread-data destructor: closes the table's streams and frees it. Null does
// nothing.
void HOLKCFileLockTableFree(FILE_LOCK_ENTRY *table);

// Start-up initialiser (runs before main in every program linked with the
// core library): creates the thread-data key and registers the after-fork
// handler. Safe to call again: only the first call does anything. C linkage
// gives it a plain symbol name, which the library's link options name so that
// a static link always pulls it in.
extern "C" void HOLKCFileLockTableInit();
