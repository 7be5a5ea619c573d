// Helpers for tests that run in a sandbox with the simulated flash (runner
// option --flash default): the layer's journal, fault rules and the syslog.
#pragma once

#include <algorithm>
#include <syslog.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hrxtest/support.h"
#include "simflash/flash.h"

namespace flashtest {

inline constexpr char kSim[] = "/run/sim";

// Journal lines without the program's name.
inline std::vector<std::string> Journal()
{
    std::vector<std::string> out;
    for (const std::string &line : simflash::ReadJournal(kSim)) {
        simflash::JournalEntry e;
        out.push_back(simflash::ParseJournalLine(line, &e) ? e.call : line);
    }
    return out;
}

inline bool Journaled(const std::string &line)
{
    for (const std::string &l : Journal()) {
        if (l == line)
            return true;
    }
    return false;
}

// Journal lines that begin with prefix.
inline size_t JournalCount(const std::string &prefix)
{
    size_t n = 0;
    for (const std::string &l : Journal())
        n += l.starts_with(prefix) ? 1 : 0;
    return n;
}

inline std::string Hex(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "%#x", v);
    return b;
}

// Fault rules of the device layer (devlayer.conf).
inline void Faults(const std::string &rules)
{
    std::string err;
    ASSERT_TRUE(simflash::WriteConf(kSim, rules, &err)) << err;
}

inline simflash::State ReadState()
{
    simflash::State st{};
    std::string err;
    EXPECT_TRUE(simflash::ReadState(kSim, &st, &err)) << err << " (run with --flash default)";
    return st;
}

// The number (counted from 1 since the flash was made) that the next call of
// a kind on a device will have, as fault rules count.
inline std::string Next(simflash::CallKind kind, int device)
{
    return std::to_string(ReadState().calls[kind][device] + 1);
}

// Error-priority syslog texts.
inline std::vector<std::string> Errors()
{
    return hrxtest::TextsAt(LOG_ERR);
}

// A message without prefix.
inline bool Logged(std::string_view text)
{
    std::vector<std::string> errors = Errors();
    return std::find(errors.begin(), errors.end(), text) != errors.end();
}

} // namespace flashtest
