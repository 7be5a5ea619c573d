// Looks for a message in the sandbox's syslog.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <syslog.h>

#include "hrxtest/support.h"

// True when a message "<file>:<line> <text>" at error priority has reached
// syslog, for any line number.
inline bool LoggedError(std::string_view file, std::string_view text)
{
    const std::string head = std::string(file) + ":";
    for (const hrxtest::SyslogEntry &e : hrxtest::Syslog()) {
        if (LOG_PRI(e.priority) != LOG_ERR)
            continue;
        std::optional<std::string_view> rest = hrxtest::AfterLineNumber(e.text, head);
        if (rest && *rest == " " + std::string(text))
            return true;
    }
    return false;
}
