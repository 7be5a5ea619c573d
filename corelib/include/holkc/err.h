// Process-wide error state of the core library and the one table of error
// codes used by every library of the system.
#pragma once

// Codes are 16-bit values whose low byte is always 0; callers print them as
// "[0x%04X %s:%d]" together with the file and line of the failing check.
enum : int {
    HOLKC_ERR_TOO_LONG = 0x0100,         // value longer than the caller's buffer
    HOLKC_ERR_NOMEM = 0x0200,            // out of memory
    HOLKC_ERR_NOENT = 0x0700,            // file does not exist
    HOLKC_ERR_NOTDIR_LAST = 0x0800,      // path exists and is not a directory
    HOLKC_ERR_OPEN = 0x0900,             // cannot open or create
    HOLKC_ERR_SHORT_READ = 0x0A00,       // short read
    HOLKC_ERR_WRITE = 0x0B00,            // write failed
    HOLKC_ERR_BAD_ARG = 0x0D00,          // bad argument
    HOLKC_ERR_KEY_ABSENT = 0x2000,       // key absent
    HOLKC_ERR_SEEK = 0x2600,             // seek failed
    HOLKC_ERR_STAT = 0x2700,             // stat failed
    HOLKC_ERR_RENAME = 0x2800,           // rename failed
    HOLKC_ERR_CHILD = 0x2A00,            // child process or thread data failed
    HOLKC_ERR_EMPTY_DIR_NAME = 0x3100,   // empty directory name
    HOLKC_ERR_NEG_SAMPLE = 0x3200,       // negative sample offset
    HOLKC_ERR_CKSUM = 0x3800,            // checksum mismatch or malformed checksum list
    HOLKC_ERR_MKDIR = 0x3C00,            // directory creation failed
    HOLKC_ERR_JSON = 0x4000,             // not JSON, or JSON of the wrong type
    HOLKC_ERR_UNICODE = 0x8000,          // Unicode conversion failed
    HOLKC_ERR_SYSTEM = 0x8100,           // other system failure
    HOLKC_ERR_FORK = 0x9700,             // fork failed
    HOLKC_ERR_NOTDIR_COMPONENT = 0xA100, // a path component is not a directory
    HOLKC_ERR_JOIN_TOO_LONG = 0xBF00,    // joined text too long
    HOLKC_ERR_PCLOSE = 0xE300,           // unknown popen stream, or wait failed
};

// The state itself: never cleared, the last recorded failure wins. It is
// neither per thread nor locked; the system is single-threaded.
struct HOLKC_ERR_STATE {
    const char *file; // static string of the failing source file, null before the first failure
    int line;
    int code;
};
extern HOLKC_ERR_STATE gHOLKCErr;

void HOLKCErrSet(int code, const char *file, int line);
int HOLKCErrCodeGet();
const char *HOLKCErrFileGet();
int HOLKCErrLineGet();

// Records a failure with the base name of the calling source file and its line.
#define HOLKC_ERR_SET(code) HOLKCErrSet((code), __FILE_NAME__, __LINE__)

// Appends text and a line break to the file at path (created when absent).
// 0 on success, -1 on failure with the code recorded.
int HOLKCErrorLogSet(const char *path, const char *text);
