// The journal line reader that tests use to take the layer's lines apart.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "simflash/flash.h"

namespace {

TEST(JournalLine, TakesTheWordsApartWhateverTheirLength)
{
    // The fields ParseJournalLine is expected to produce from each line.
    struct Case {
        std::string line;
        std::string kind, device;
        // -1 when the device word is not "mtd" followed by digits, as with "vornbios" and "-".
        int mtd;
        // A quoted word keeps its blanks and loses its quotes, so "" gives an empty argument; a
        // line with no words between device and "->" gives none.
        std::vector<std::string> args;
        // Everything after "->" up to the flags or the bracket, which may be several words, as in
        // "0 10:58:45".
        std::string result;
        // Set by a trailing "injected" or "flipped" after the result; these words are not part of
        // result.
        bool injected, flipped;
        // program is empty when the line has no "[...]" suffix; call is the line without "
        // [program]".
        std::string program, call;
    } cases[] = {
        {"write mtd1 0 0x4000 -> 0x4000 [updater]",
         "write",
         "mtd1",
         1,
         {"0", "0x4000"},
         "0x4000",
         false,
         false,
         "updater",
         "write mtd1 0 0x4000 -> 0x4000"},
        // Device numbers of two digits (the fixed-layout flash and larger
        // layouts have them).
        {"erase mtd12 0x10000 0x20000 -> EIO injected [flash_erase]",
         "erase",
         "mtd12",
         12,
         {"0x10000", "0x20000"},
         "EIO",
         true,
         false,
         "flash_erase",
         "erase mtd12 0x10000 0x20000 -> EIO injected"},
        {"read mtd3 0x2000 0x2000 -> 0x2000 flipped [cksum]",
         "read",
         "mtd3",
         3,
         {"0x2000", "0x2000"},
         "0x2000",
         false,
         true,
         "cksum",
         "read mtd3 0x2000 0x2000 -> 0x2000 flipped"},
        // A quoted name with blanks is one word.
        {"fis mtd5 \"RedBoot Config\" 0x40fe0000 0x10000 0x1000 -> 0 [updater]",
         "fis",
         "mtd5",
         5,
         {"RedBoot Config", "0x40fe0000", "0x10000", "0x1000"},
         "0",
         false,
         false,
         "updater",
         "fis mtd5 \"RedBoot Config\" 0x40fe0000 0x10000 0x1000 -> 0"},
        {"event vornbios 0x5700 0 \"\" -> 0 [updater]",
         "event",
         "vornbios",
         -1,
         {"0x5700", "0", ""},
         "0",
         false,
         false,
         "updater",
         "event vornbios 0x5700 0 \"\" -> 0"},
        {"sys405 - 0x1 -> ENOSYS",
         "sys405",
         "-",
         -1,
         {"0x1"},
         "ENOSYS",
         false,
         false,
         "",
         "sys405 - 0x1 -> ENOSYS"},
        {"rtc vornbios -> 0 10:58:45 [updater]",
         "rtc",
         "vornbios",
         -1,
         {},
         "0 10:58:45",
         false,
         false,
         "updater",
         "rtc vornbios -> 0 10:58:45"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        simflash::JournalEntry e;
        ASSERT_TRUE(simflash::ParseJournalLine(c.line, &e));
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(e.device, c.device);
        EXPECT_EQ(e.mtd, c.mtd);
        EXPECT_EQ(e.args, c.args);
        EXPECT_EQ(e.result, c.result);
        EXPECT_EQ(e.injected, c.injected);
        EXPECT_EQ(e.flipped, c.flipped);
        EXPECT_EQ(e.program, c.program);
        EXPECT_EQ(e.call, c.call);
    }
    // Rejected: an empty line, a kind alone, a call with no "->" result, and an unterminated
    // quote.
    for (const char *bad : {"", "write", "write mtd1 0 0x4000", "fis mtd5 \"RedBoot -> 0"}) {
        SCOPED_TRACE(bad);
        simflash::JournalEntry e;
        EXPECT_FALSE(simflash::ParseJournalLine(bad, &e));
    }
}

} // namespace
