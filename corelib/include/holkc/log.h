// The prefixes of the system's syslog messages, written in one place: one
// macro for each shape, and for the shapes that name a function, one macro
// more for a helper that logs under the name of the function it serves
// (a `caller` parameter).
#pragma once

#include <syslog.h>

#include "holkc/err.h"

// "file.cpp:123 text": the base name of the calling source file and its line.
#define HOLKC_LOG(prio, fmt, ...)                                                                  \
    syslog((prio), "%s:%d " fmt, __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// "Function(123): text": the calling function and its line.
#define HOLKC_LOG_FN(prio, fmt, ...)                                                               \
    syslog((prio), "%s(%d): " fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// "Caller(123): text": as HOLKC_LOG_FN, under the function named by `caller`.
#define HOLKC_LOG_FN_AS(prio, caller, fmt, ...)                                                    \
    syslog((prio), "%s(%d): " fmt, caller, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// "file.cpp(123): text": the HOLKC_LOG_FN shape under the base name of the
// calling source file in place of a function.
#define HOLKC_LOG_FN_FILE(prio, fmt, ...)                                                          \
    syslog((prio), "%s(%d): " fmt, __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// "Function: text": the calling function alone, as the flash engines name
// each step of a partition's write.
#define HOLKC_LOG_NAMED(prio, fmt, ...)                                                            \
    syslog((prio), "%s: " fmt, __func__ __VA_OPT__(, ) __VA_ARGS__)

// "Caller: text": as HOLKC_LOG_NAMED, under the function named by `caller`.
#define HOLKC_LOG_NAMED_AS(prio, caller, fmt, ...)                                                 \
    syslog((prio), "%s: " fmt, caller __VA_OPT__(, ) __VA_ARGS__)

// "file.cpp:123(Caller) text": the calling source file and line, and the
// function the helper serves.
#define HOLKC_LOG_AT(prio, caller, fmt, ...)                                                       \
    syslog((prio), "%s:%d(%s) " fmt, __FILE_NAME__, __LINE__, caller __VA_OPT__(, ) __VA_ARGS__)

// The error state as callers print it: "[0x%04X %s:%d]" with HOLKC_ERR_ARGS.
#define HOLKC_ERR_FMT "[0x%04X %s:%d]"
#define HOLKC_ERR_ARGS HOLKCErrCodeGet(), HOLKCErrFileText(), HOLKCErrLineGet()

// The failing file of the error state, or "" before the first failure.
inline const char *HOLKCErrFileText()
{
    const char *file = HOLKCErrFileGet();
    return file != nullptr ? file : "";
}
