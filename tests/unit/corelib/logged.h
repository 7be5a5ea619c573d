// Looks for a message in the sandbox's syslog.
#pragma once

#include <string>
#include <string_view>
#include <syslog.h>

#include "hrxtest/support.h"

// True when a message "<file>:<line> <text>" at error priority has reached
// syslog, for any line number.
inline bool LoggedError(std::string_view file, std::string_view text)
{
    return hrxtest::LoggedAfterLineNumber(LOG_ERR, std::string(file) + ":", " " + std::string(text));
}
