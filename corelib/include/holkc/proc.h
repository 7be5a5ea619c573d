// Process helpers: a fork that prepares the child by option bits, running a
// program without a shell and waiting for it, a fork that silences the
// child's standard streams, a liveness test, and read, write and line-read
// wrappers that retry a call interrupted by a signal.
#pragma once

#include <cstdio>
#include <sys/types.h>

// Fork flags. Each acts in the child, except that HOLKC_FORK_DOUBLE also makes
// the caller wait for the intermediate child.
enum : int {
    HOLKC_FORK_NULL_STDIO = 0x01,  // standard input, output and error on "/dev/null"
    HOLKC_FORK_CLOSE_LOCKS = 0x02, // streams of the lock-file table closed
    HOLKC_FORK_CLOSE_FDS = 0x04,   // lock-file streams, then every descriptor from 3 up, closed
    HOLKC_FORK_PATH_ONLY = 0x08,   // environment emptied except PATH
    HOLKC_FORK_CHDIR_ROOT = 0x10,  // working directory "/"
    HOLKC_FORK_SETSID = 0x20,      // new session
    HOLKC_FORK_DOUBLE = 0x40,      // work runs in a grandchild that nobody waits for
    HOLKC_FORK_PRIO_ZERO = 0x80,   // nice value 0
    HOLKC_EXEC_OWNER_CREDS = 0x100 // exec helpers only: take the executable owner's credentials
};

// Flushes all output streams and forks. Parent: the child's id, or with
// HOLKC_FORK_DOUBLE 1 when the intermediate child exited with 0 and -1
// otherwise. Child (grandchild with HOLKC_FORK_DOUBLE): 0 after the flag
// steps. -1 with 0x9700 when the fork fails.
pid_t HOLKCProcFork(int flags);

// Runs path (unchanged, no PATH search; also the child's argument 0) with the
// arguments that follow, ended by a null pointer, in a child prepared by
// HOLKCProcFork(flags), and waits for it. Result: the exit code 0 to 255 (255
// when the exec failed or the credential switch refused), 0 when the child
// had already been reaped elsewhere or was detached by HOLKC_FORK_DOUBLE, -1
// with 0x2A00 when the fork or the wait failed or the child was killed by a
// signal (0x0D00 for a null path). Callers treat anything but 0 as failure.
int HOLKCProcExecl(const char *path, int flags, ...);

// As HOLKCProcExecl with an argument vector built by the caller: argv is
// null-terminated and argv[0] is the child's argument 0 (normally path).
int HOLKCProcExecv(const char *path, int flags, const char *const argv[]);

// HOLKCProcExecl with flags 0xBB and the arguments a1 to a4; the list ends at
// the first null slot.
int HOLKCProcExeclQuiet(const char *path, const char *a1, const char *a2, const char *a3,
                        const char *a4);

// Runs argv[0] (unchanged, no PATH search) with the null-terminated vector
// argv and its standard output sent to outPath, truncated or, with append,
// appended to; waits for it. outPath is created with mode 0666 less the
// umask, never through a symbolic link; it must be a regular file (a FIFO is
// not waited on) and, to be truncated, one with no other link. Result as
// HOLKCProcExecl; -1 with 0x0900 when outPath cannot be opened or is not
// such a file, 0x0D00 for a null argument.
int HOLKCProcExecvToFile(const char *outPath, bool append, const char *const argv[]);
// The same with the program and its arguments listed, ended by a null pointer.
int HOLKCProcExeclToFile(const char *outPath, bool append, const char *path, ...);

// Plain fork whose child has its standard streams on "/dev/null". Parent: the
// child's id; child: 0; -1 (logged, error state untouched) when the fork
// fails. The caller waits for the child.
pid_t HOLKCProcForkCloseIo();

// 1 when a process with this id exists (EPERM counts as existing), else 0.
// Ids of 0 or less (process groups, every process) give 0.
int HOLKCProcIsAlive(pid_t pid);

// read, write and fgets retried while interrupted by a signal, three attempts
// in all. After a success errno is as it was at entry; after a failure it
// holds the last attempt's cause. A short count is returned as it is. Bad
// arguments (descriptor below 0, null buffer or stream, count 0, size 0 or
// below) record 0x0D00 and leave errno unchanged.
ssize_t HOLKCProcRead(int fd, void *buf, size_t count);
ssize_t HOLKCProcWrite(int fd, const void *buf, size_t count);
char *HOLKCProcFgets(char *buf, int size, FILE *fp);
