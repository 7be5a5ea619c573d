// The hardware control device and the power-on schedule, inside the
// simulated appliance: the device layer keeps every record that reached
// /dev/vornbios (runner option --simdev), and the runner's --ttyS1 gives
// this process the master of the pseudo-terminal bound at /dev/ttyS1.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "holkc/err.h"
#include "hrxtest/support.h"
#include "vorn/hw.h"

namespace {

// Each call that reaches the device adds its HW_EVENT_REQ here byte for byte, back to back, in
// call order; a failed request adds nothing (see FailuresOfTheDevice).
const char kEvents[] = "/run/sim/vornbios.events";
// Each schedule the device accepts is kept here as one raw 308-byte POWER_ON_SCHEDULE: a 4-byte
// count and a 4-byte enabled flag, then 100 entries of 3 bytes each (8 + 300), as
// LayoutsAsTheDeviceReadsThem checks.
const char kSchedules[] = "/run/sim/vornbios.schedules";

std::vector<HW_EVENT_REQ> Events()
{
    std::string all = hrxtest::ReadFile(kEvents);
    // A trailing partial record would mean a layout mismatch; the division below drops it, so this
    // check is what reports it.
    EXPECT_EQ(all.size() % sizeof(HW_EVENT_REQ), 0u);
    std::vector<HW_EVENT_REQ> out(all.size() / sizeof(HW_EVENT_REQ));
    // The copy runs only when there is at least one record, so an empty file never passes the data
    // pointer of an empty vector to memcpy.
    if (!out.empty())
        memcpy(out.data(), all.data(), out.size() * sizeof(HW_EVENT_REQ));
    return out;
}

std::vector<std::string> Schedules()
{
    std::string all = hrxtest::ReadFile(kSchedules);
    EXPECT_EQ(all.size() % 308, 0u);
    std::vector<std::string> out;
    // The bound at + 308 <= size drops a trailing partial record, which the check above has
    // already flagged.
    for (size_t at = 0; at + 308 <= all.size(); at += 308)
        out.push_back(all.substr(at, 308));
    return out;
}

std::string Bytes(const void *p, size_t n)
{
    return std::string(static_cast<const char *>(p), n);
}

void SetConf(const std::string &text)
{
    // Each rule is "fail <kind> <device> <n> <errno>" and makes the n-th call of that kind fail,
    // counting from 1; in FailuresOfTheDevice, call 1 fails at open and call 2 opens but fails at
    // the request.
    hrxtest::WriteFile("/run/sim/devlayer.conf", text);
}

// ---- Records ------------------------------------------------------------

TEST(HwRecords, LayoutsAsTheDeviceReadsThem)
{
    // Zero-initialised, so any byte the assertions do not set reads 0.
    POWER_ON_SCHEDULE s{};
    // Four distinct bytes make the byte order visible: on a little-endian layout b[0] is 0x04 and
    // b[3] is 0x01.
    s.count = 0x01020304;
    s.enabled = 1;
    s.entry[0] = {59, 23, 0x7F};
    s.entry[99] = {1, 2, 0x80};
    const auto *b = reinterpret_cast<const unsigned char *>(&s);
    EXPECT_EQ(b[0], 0x04); // little-endian count
    EXPECT_EQ(b[3], 0x01);
    EXPECT_EQ(b[4], 1);
    EXPECT_EQ(b[8], 59);
    EXPECT_EQ(b[9], 23);
    EXPECT_EQ(b[10], 0x7F);
    EXPECT_EQ(b[8 + 3 * 99], 1);
    EXPECT_EQ(b[10 + 3 * 99], 0x80);
    // The ioctl number keeps the argument size in its 14-bit field at bit 16, so each request code
    // must carry the size of its record.
    EXPECT_EQ(VORN_BIOS_IOCTL_HW_EVENT >> 16 & 0x3FFF, sizeof(HW_EVENT_REQ));
    EXPECT_EQ(VORN_BIOS_IOCTL_AUTO_POWER_ON >> 16 & 0x3FFF, sizeof(POWER_ON_SCHEDULE));
    EXPECT_EQ(VORN_BIOS_IOCTL_RTC_READ >> 16 & 0x3FFF, sizeof(VORN_RTC_TIME));
}

// ---- Events through the device ------------------------------------------

TEST(HwEventDevice, RecordsAsSent)
{
    // 200 bytes is longer than the 128-byte data field, so the record keeps only 127 of them and
    // still reports len 200.
    std::string longData(200, 'x');
    std::string withNul("ab\0cd", 5);
    ASSERT_EQ(VORNHwEventNotify(0x4002, 3, "abc"), 0);
    ASSERT_EQ(VORNHwEventNotify(0x1234, 200, longData.data()), 0);
    ASSERT_EQ(VORNHwEventNotify(0x5100, 5, withNul.data()), 0);
    ASSERT_EQ(VORNHwEventNotify(0x5700, 0, nullptr), 0);
    ASSERT_EQ(VORNHwEventNotify(0x5101, 2, "hello"), 0); // only len bytes

    std::vector<HW_EVENT_REQ> ev = Events();
    ASSERT_EQ(ev.size(), 5u);
    struct Want {
        int code, len;
        std::string data;
    } want[] = {{0x4002, 3, "abc"},
                {0x1234, 200, std::string(127, 'x')},
                {0x5100, 5, "ab"},
                {0x5700, 0, ""},
                {0x5101, 2, "he"}};
    // The data field is compared as a NUL-terminated copy. It holds at most 127 bytes, stops at
    // the first NUL ("ab\0cd" keeps "ab") and reads no more than len bytes. The rest of the 128
    // bytes are zero.
    for (size_t i = 0; i < ev.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ev[i].code, want[i].code);
        EXPECT_EQ(ev[i].len, want[i].len);
        std::string expect = want[i].data + std::string(128 - want[i].data.size(), '\0');
        EXPECT_EQ(Bytes(ev[i].data, 128), expect);
    }
    std::string journal = hrxtest::ReadFile("/run/sim/journal");
    EXPECT_NE(journal.find("event vornbios 0x4002 3 \"abc\" -> 0"), std::string::npos) << journal;
}

TEST(HwEventDevice, NegativeLengthAndMissingData)
{
    // A negative length with data returns success but sends nothing, as the missing events file
    // below shows; with no data, or with a positive length and no data, the call fails.
    EXPECT_EQ(VORNHwEventNotify(0x4002, -1, "abc"), 0);
    EXPECT_EQ(VORNHwEventNotify(0x4002, -1, nullptr), -1);
    EXPECT_EQ(VORNHwEventNotify(0x4002, 4, nullptr), -1);
    EXPECT_FALSE(hrxtest::Exists(kEvents)); // nothing reached the device
}

TEST(HwEventDevice, FailuresOfTheDevice)
{
    SetConf("fail bios-open vornbios 1 ENOENT\nfail event vornbios 1 EIO\n");
    EXPECT_EQ(VORNHwEventNotify(0x4002, 0, nullptr), -1); // open fails
    EXPECT_EQ(VORNHwEventNotify(0x4002, 0, nullptr), -1); // request fails
    EXPECT_EQ(VORNHwEventNotify(0x4002, 0, nullptr), 0);
    EXPECT_EQ(Events().size(), 1u);
}

// ---- Events on the serial line ------------------------------------------

class HwEventUart : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The runner passes the master's descriptor number as text in this variable.
        const char *m = getenv("HRX_TTYS1_MASTER");
        ASSERT_NE(m, nullptr) << "run with --ttyS1";
        master_ = atoi(m);
        // Holding the slave open keeps the master readable between events.
        slave_ = open("/dev/ttyS1", O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(slave_, 0);
        // With this setting the events go out on the serial line as command bytes instead of to
        // the device.
        hrxtest::WriteFile("/etc.defaults/vorninfo.conf", "supportuart2=\"yes\"\n");
    }
    void TearDown() override
    {
        if (slave_ >= 0)
            close(slave_);
    }
    // What reached the far end of the line: waits for want bytes (up to a
    // minute, a guard against a hang on a loaded machine), then 100 ms for
    // anything more.
    std::string Line(size_t want)
    {
        std::string got;
        int waitMs = 60000;
        for (;;) {
            pollfd p{master_, POLLIN, 0};
            // Until want bytes have arrived the wait is a full minute; after that each poll waits
            // 100 ms. So Line(0) only collects what is already pending within 100 ms.
            if (poll(&p, 1, got.size() >= want ? 100 : waitMs) <= 0)
                break;
            char buf[256];
            ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
    int master_ = -1;
    int slave_ = -1;
};

TEST_F(HwEventUart, CommandBytesByCode)
{
    struct Case {
        int code;
        std::string bytes;
    } cases[] = {
        {0x4002, "4"},
        {0x4003, "5"},
        {0x5100, "B"},
        {0x5101, "@"},
        {0x5102, "A"},
        {0x5200, "8"},
        {0x5201, ":"},
        {0x5202, ";"},
        {0x5203, "7"},
        {0x5204, "9"},
        {0x5205, "LA1"},
        {0x5206, "LA2"},
        {0x5207, "LA3"},
        {0x5400, "1"},
        {0x5500, "q"},
        {0x5600, "p"},
        {0x5700, "s"},
        {0x5701, "r"},
        {0x5800, "u"},
        {0x5801, "t"},
        {0x0812, "8"},
        {0x1000, "8"},
        {0x1105, ";"},
        {0x0900, ";"},
        {0x5299, std::string(1, '\0')},
        {0x0000, std::string(1, '\0')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        // The data "xyz" is never sent on the line: each event sends only its command bytes, and
        // codes without a command send a single NUL byte.
        ASSERT_EQ(VORNHwEventNotify(c.code, 3, "xyz"), 0);
        EXPECT_EQ(Line(c.bytes.size()), c.bytes);
    }
    EXPECT_FALSE(hrxtest::Exists(kEvents)); // the device is not used

    // After the sends, the slave side reads back 9600 baud in both directions and 8 data bits with
    // no parity, one stop bit and no hardware flow control. The receiver is on and modem lines are
    // ignored; c_lflag is 0, so there is no echo and no canonical line handling.
    termios tio{};
    ASSERT_EQ(tcgetattr(slave_, &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B9600));
    EXPECT_EQ(cfgetispeed(&tio), static_cast<speed_t>(B9600));
    EXPECT_EQ(tio.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(tio.c_lflag, 0u);
}

TEST_F(HwEventUart, PausesBeforeThePowerCommandsAndSendsNothingForNegativeLength)
{
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(VORNHwEventNotify(0x5302, 0, nullptr), 0);
    // This call returns only after waiting at least 600 ms, and only then does its byte arrive.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(600));
    EXPECT_EQ(Line(1), "2");
    EXPECT_EQ(VORNHwEventNotify(0x5400, -1, "x"), 0);
    EXPECT_EQ(VORNHwEventNotify(0x5400, -1, nullptr), -1);
    // Neither negative-length call wrote anything, so nothing is pending after the 100 ms wait.
    EXPECT_EQ(Line(0), "");
}

TEST_F(HwEventUart, SetupRefusesABadDescriptor)
{
    EXPECT_EQ(VORNUart2Setup(-1), -1);
}

// ---- Power-on schedule --------------------------------------------------

POWER_ON_SCHEDULE Schedule(std::vector<POWER_ON_ENTRY> entries, int enabled = 1)
{
    POWER_ON_SCHEDULE s;
    // Filling with 0xEE shows that only the first count entries are read. What the device receives
    // past count is zero when enabled, or these bytes unchanged when disabled.
    memset(&s, 0xEE, sizeof s); // entries past count are never looked at
    s.count = static_cast<int32_t>(entries.size());
    s.enabled = enabled;
    for (size_t i = 0; i < entries.size(); ++i)
        s.entry[i] = entries[i];
    return s;
}

void SetTz(const char *tz)
{
    setenv("TZ", tz, 1);
    // tzset makes the library's local-time conversion pick up the new TZ.
    tzset();
}

TEST(PowerOnSchedule, ConvertsLocalTimeToUtcAcrossDayAndWeek)
{
    struct Case {
        const char *tz;
        POWER_ON_ENTRY local, utc;
    } cases[] = {
        // One hour east with daylight saving all year: two hours back.
        {"AAA-1BBB-2,0/0,J365/25", {30, 7, 0x7F}, {30, 5, 0x7F}},
        {"AAA-1BBB-2,0/0,J365/25", {15, 1, 0x02}, {15, 23, 0x01}},
        // Five and a half hours east: minutes carry.
        {"IST-5:30", {10, 0, 0x01}, {40, 18, 0x40}},
        {"IST-5:30", {45, 6, 0x08}, {15, 1, 0x08}},
        // Five hours west: into the next day, the week wraps forward.
        {"EST5", {0, 22, 0x40}, {0, 3, 0x01}},
        {"EST5", {0, 22, 0x41}, {0, 3, 0x03}},
        {"EST5", {59, 12, 0x7F}, {59, 17, 0x7F}},
        {"UTC0", {0, 0, 0x80}, {0, 0, 0x00}}, // bit 7 is no day
    };
    // Entries are {minute, hour, weekday mask}. Worked example: EST5 at 22:00 plus 5 h is 03:00
    // the next day, so bit 6 moves to bit 0 (0x40 becomes 0x01, and 0x41 becomes 0x03). IST-5:30
    // at 00:10 minus 5:30 is 18:40 the day before, so bit 0 moves to bit 6.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.local.hour) + ":" +
                     std::to_string(c.local.minute));
        SetTz(c.tz);
        // A second entry makes count 2, so the entries from index 2 onward must come back zeroed
        // despite the 0xEE fill.
        POWER_ON_SCHEDULE s = Schedule({c.local, {0, 12, 0x01}});
        const POWER_ON_SCHEDULE before = s;
        ASSERT_EQ(VORNExternalAutoPowerOnHwSet(&s), 0);
        EXPECT_EQ(memcmp(&s, &before, sizeof s), 0); // the caller's record is only read
        std::vector<std::string> sent = Schedules();
        ASSERT_FALSE(sent.empty());
        POWER_ON_SCHEDULE got;
        memcpy(&got, sent.back().data(), sizeof got);
        EXPECT_EQ(got.count, 2);
        EXPECT_EQ(got.enabled, 1);
        EXPECT_EQ(got.entry[0].hour, c.utc.hour);
        EXPECT_EQ(got.entry[0].minute, c.utc.minute);
        EXPECT_EQ(got.entry[0].weekday, c.utc.weekday);
        for (int i = 2; i < 100; ++i)
            ASSERT_EQ(Bytes(&got.entry[i], 3), std::string(3, '\0')) << i;
    }
    std::vector<HW_EVENT_REQ> ev = Events();
    // Each accepted schedule is followed by one event; an enabled schedule's event has code 0x5700
    // and no data.
    ASSERT_EQ(ev.size(), std::size(cases));
    EXPECT_EQ(ev.back().code, 0x5700);
    EXPECT_EQ(ev.back().len, 0);
}

TEST(PowerOnSchedule, DisabledGoesAsGivenEnabledEmptyGoesZeroed)
{
    SetTz("EST5");
    POWER_ON_SCHEDULE off = Schedule({{0, 22, 0x40}}, 0);
    ASSERT_EQ(VORNExternalAutoPowerOnHwSet(&off), 0);
    POWER_ON_SCHEDULE empty = Schedule({}, 7);
    ASSERT_EQ(VORNExternalAutoPowerOnHwSet(&empty), 0);

    std::vector<std::string> sent = Schedules();
    ASSERT_EQ(sent.size(), 2u);
    // A disabled schedule reaches the device byte for byte, including the 0xEE fill past count.
    // Any nonzero enabled value, such as 7, counts as enabled, and an empty enabled schedule goes
    // out zeroed apart from the flag.
    EXPECT_EQ(sent[0], Bytes(&off, sizeof off));
    POWER_ON_SCHEDULE zero;
    memset(&zero, 0, sizeof zero);
    zero.enabled = 7;
    EXPECT_EQ(sent[1], Bytes(&zero, sizeof zero));
    std::vector<HW_EVENT_REQ> ev = Events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].code, 0x5701);
    EXPECT_EQ(ev[1].code, 0x5700);
}

TEST(PowerOnSchedule, Failures)
{
    SetTz("UTC0");
    EXPECT_EQ(VORNExternalAutoPowerOnHwSet(nullptr), -1);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG);

    // Counts the record cannot hold, and times out of range, are refused
    // before anything reaches the device.
    POWER_ON_SCHEDULE big = Schedule({{0, 1, 1}});
    // The record holds 100 entries, so count 101 is refused, and so is a negative count.
    big.count = 101;
    // Clearing the error first shows that the next failing call is the one that sets
    // HOLKC_ERR_BAD_ARG.
    HOLKCErrSet(0, nullptr, 0);
    EXPECT_EQ(VORNExternalAutoPowerOnHwSet(&big), -1);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG);
    big.count = -1;
    EXPECT_EQ(VORNExternalAutoPowerOnHwSet(&big), -1);
    POWER_ON_SCHEDULE late = Schedule({{60, 1, 1}});
    EXPECT_EQ(VORNExternalAutoPowerOnHwSet(&late), -1);
    late = Schedule({{0, 24, 1}});
    EXPECT_EQ(VORNExternalAutoPowerOnHwSet(&late), -1);
    EXPECT_TRUE(Schedules().empty());

    // A zone a day or more from UTC would rotate the week past its table.
    SetTz("AAA-24");
    POWER_ON_SCHEDULE ok = Schedule({{0, 1, 1}});
    // UTC0 is restored below so that later calls are not also refused for the zone.
    EXPECT_EQ(VORNExternalAutoPowerOnHwSet(&ok), -1);
    EXPECT_TRUE(Schedules().empty());
    SetTz("UTC0");

    // The device refuses the schedule: no event follows.
    SetConf("fail schedule vornbios 1 EIO\nfail bios-open vornbios 2 ENODEV\n");
    HOLKCErrSet(0, nullptr, 0);
    EXPECT_EQ(VORNExternalAutoPowerOnHwSet(&ok), -1);
    EXPECT_EQ(VORNExternalAutoPowerOnHwSet(&ok), -1); // the device cannot be opened
    // Still 0 from the clear above: neither device failure sets an error code.
    EXPECT_EQ(HOLKCErrCodeGet(), 0);                  // neither records an error
    EXPECT_TRUE(Events().empty());

    // A failed closing event does not change the result.
    SetConf("fail event vornbios 1 EIO\n");
    // Only this schedule is recorded, since the earlier refused request left no record.
    EXPECT_EQ(VORNExternalAutoPowerOnHwSet(&ok), 0);
    EXPECT_EQ(Schedules().size(), 1u);
}

} // namespace
