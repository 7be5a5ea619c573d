// Shared pieces of the credential functions (not part of the public interface).
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>
#include <syslog.h>
#include <unistd.h>
#include "holkc/owners.h"

namespace holkc_cred {

// Every failure of the family is logged here: authorisation facility, error
// priority.
#define HOLKC_CRED_LOG(...) syslog(LOG_AUTH | LOG_ERR, __VA_ARGS__)

// Error text of an errno value, produced into a zero-filled buffer.
class ErrText {
public:
    const char *Of(int err) { return strerror_r(err, buf_, sizeof buf_); }

private:
    char buf_[8192] = {};
};

// Size of the buffer for the reentrant password-database lookups.
inline long LookupBufferSize()
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    return size == -1 ? 16384 : size;
}

using LookupBuffer = HOLKCHeapPtr<char>;

} // namespace holkc_cred
