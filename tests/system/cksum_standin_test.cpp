// /usr/bin/cksum in the simulated appliance: "-o 3" as the appliance's tool
// prints it, everything else as the build machine's. The CRCs were computed
// with Python's zlib.crc32 when the tests were written.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hrxtest/support.h"
#include "simflash/flash.h"

namespace {

// 70000 bytes, (i * 7 + 3) % 251: more than one read buffer. CRC 3214048026.
std::string Pattern()
{
    std::string s(70000, '\0');
    for (size_t i = 0; i < s.size(); ++i) {
        s[i] = static_cast<char>((i * 7 + 3) % 251);
    }
    return s;
}

class CksumStandIn : public testing::Test {
protected:
    void SetUp() override
    {
        sb_.Write("/tmp/nine", "123456789");
        sb_.Write("/tmp/empty", "");
        sb_.Write("/tmp/fox", "The quick brown fox jumps over the lazy dog");
        sb_.Write("/tmp/pattern", Pattern());
        sb_.options = {"--chdir", "/tmp"};
    }
    hrxtest::Sandbox sb_;
};

TEST_F(CksumStandIn, PrintsCrcSizeAndName)
{
    const std::string all = "3421780262 9 nine\n"
                            "0 0 empty\n"
                            "1095738169 43 fox\n"
                            "3214048026 70000 pattern\n";
    for (const std::vector<std::string> &options :
         {std::vector<std::string>{"-o", "3"}, {"-o3"}, {"-o", "3", "--"}}) {
        std::vector<std::string> argv = {"/usr/bin/cksum"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {"nine", "empty", "fox", "pattern"});
        hrxtest::RunResult r = sb_.RunHost(argv);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, all) << options[0];
    }

    // Standard input: no name.
    sb_.input = "123456789";
    hrxtest::RunResult r = sb_.RunHost({"/usr/bin/cksum", "-o", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "3421780262 9\n");
    sb_.input.clear();

    // A file that cannot be read: the others are still summed, status 1.
    r = sb_.RunHost({"/usr/bin/cksum", "-o", "3", "nine", "gone", "/tmp", "fox"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "3421780262 9 nine\n1095738169 43 fox\n");
    EXPECT_NE(r.err.find("gone"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("/tmp"), std::string::npos) << r.err;
}

// Without "-o 3" the build machine's cksum answers, output and status alike.
TEST_F(CksumStandIn, HandsOtherUsesToTheSystemCksum)
{
    const std::vector<std::vector<std::string>> uses = {
        {"nine", "fox", "pattern"},
        {"-a", "md5", "nine"},
        {"-o", "1", "nine"},       // the build machine's cksum has no -o
        {"-o", "3", "-x", "nine"}, // options end at the first operand only
    };
    for (const auto &args : uses) {
        std::vector<std::string> inside = {"/usr/bin/cksum"};
        inside.insert(inside.end(), args.begin(), args.end());
        std::vector<std::string> outside = {
            "/bin/sh", "-c", "cd \"$0\" && exec /usr/bin/cksum \"$@\"", sb_.Path("/tmp")};
        outside.insert(outside.end(), args.begin(), args.end());
        const hrxtest::RunResult in = sb_.RunHost(inside);
        const hrxtest::RunResult out = hrxtest::RunCommand(outside);
        SCOPED_TRACE(args[0] + " " + args[1]);
        EXPECT_EQ(in.status, out.status) << in.err;
        EXPECT_EQ(in.out, out.out);
    }
    EXPECT_NE(sb_.RunHost({"/usr/bin/cksum", "-o", "1", "nine"}).status, 0);
}

// The flash devices are read through the device layer: the window's bytes,
// whatever the loop device below holds.
TEST(CksumStandInFlash, ReadsMtdDevicesThroughTheDeviceLayer)
{
    hrxtest::Sandbox sb;
    sb.options = {"--flash", "default"};
    hrxtest::RunResult r = sb.RunHost({"/usr/bin/cksum", "-o", "3", "/dev/mtd3"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string sim = sb.Path("/run/sim");
    const std::vector<uint8_t> bytes = simflash::ReadDevice(sim, 3);
    ASSERT_FALSE(bytes.empty());
    sb.Write("/tmp/copy", std::string(bytes.begin(), bytes.end()));
    const hrxtest::RunResult copy = sb.RunHost({"/usr/bin/cksum", "-o", "3", "/tmp/copy"});
    ASSERT_EQ(copy.status, 0) << copy.err;
    const std::string words = copy.out.substr(0, copy.out.find(" /tmp/copy"));
    EXPECT_EQ(r.out, words + " /dev/mtd3\n");
    EXPECT_EQ(words.substr(words.find(' ') + 1), std::to_string(bytes.size()));

    const std::vector<std::string> journal = simflash::ReadJournal(sim);
    EXPECT_TRUE(std::any_of(journal.begin(), journal.end(), [](const std::string &l) {
        simflash::JournalEntry call;
        return simflash::ParseJournalLine(l, &call) && call.kind == "read" && call.mtd == 3 &&
               call.program == "cksum";
    })) << (journal.empty() ? "" : journal.back());
}

} // namespace
