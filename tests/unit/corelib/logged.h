// Looks for a message in the sandbox's syslog.
#pragma once

#include <cctype>
#include <string>
#include <string_view>
#include <syslog.h>

#include "hrxtest/support.h"

// True when a message "<file>:<line> <text>" at error priority has reached
// syslog, for any line number.
inline bool LoggedError(std::string_view file, std::string_view text)
{
    for (const hrxtest::SyslogEntry &e : hrxtest::Syslog()) {
        std::string_view t = e.text;
        if (LOG_PRI(e.priority) != LOG_ERR || !t.starts_with(file) || t.size() <= file.size() ||
            t[file.size()] != ':')
            continue;
        t.remove_prefix(file.size() + 1);
        size_t digits = 0;
        while (digits < t.size() && std::isdigit(static_cast<unsigned char>(t[digits])))
            digits++;
        if (digits > 0 && t.substr(digits) == " " + std::string(text))
            return true;
    }
    return false;
}
