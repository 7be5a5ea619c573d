// Hardware events: through the hardware control device, or as command bytes
// to the board's controller on the second serial port.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/ioctl.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include "holkc/conf.h"
#include "holkc/owners.h"
#include "holkc/proc.h"
#include "vorn/hw.h"

namespace {

struct SerialCommand {
    int code;
    std::string_view bytes;
    useconds_t delayUs; // the controller needs this pause before the command
};

// String literals with an explicit length: "LA1" goes out without its NUL.
constexpr SerialCommand kSerialCommands[] = {
    {0x4002, "4", 0},   {0x4003, "5", 0},       {0x5100, "B", 0},      {0x5101, "@", 0},
    {0x5102, "A", 0},   {0x5200, "8", 0},       {0x5201, ":", 0},      {0x5202, ";", 0},
    {0x5203, "7", 0},   {0x5204, "9", 0},       {0x5205, "LA1", 0},    {0x5206, "LA2", 0},
    {0x5207, "LA3", 0}, {0x5301, "3", 1200000}, {0x5302, "2", 600000}, {0x5400, "1", 0},
    {0x5500, "q", 0},   {0x5600, "p", 0},       {0x5700, "s", 0},      {0x5701, "r", 0},
    {0x5800, "u", 0},   {0x5801, "t", 0},
};

constexpr std::string_view kNulByte{"\0", 1};

SerialCommand SerialCommandFor(int code)
{
    for (const SerialCommand &c : kSerialCommands) {
        if (c.code == code)
            return c;
    }
    switch (code & 0xFF00) {
    case 0x0800:
    case 0x1000: return {code, "8", 0};
    case 0x0900:
    case 0x1100: return {code, ";", 0};
    default: return {code, kNulByte, 0};
    }
}

int NotifyUart2(int code)
{
    const SerialCommand cmd = SerialCommandFor(code);
    if (cmd.delayUs != 0)
        usleep(cmd.delayUs);
    HOLKCFd fd(open(VORN_UART2_DEVICE, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        int err = errno;
        syslog(LOG_ERR, "open uart2 error, error=(%d)%s", err, strerror(err));
        return -1;
    }
    if (VORNUart2Setup(fd.get()) < 0) {
        return -1;
    }
    if (HOLKCProcWrite(fd.get(), cmd.bytes.data(), cmd.bytes.size()) <= 0) {
        int err = errno;
        syslog(LOG_ERR, "write to uart2 error, error=(%d)%s", err, strerror(err));
        return -1;
    }
    return 0;
}

int NotifyDevice(int code, int len, const char *data)
{
    HW_EVENT_REQ req;
    memset(&req, 0, sizeof req);
    req.code = code;
    req.len = len;
    if (data != nullptr) {
        size_t n = static_cast<size_t>(len) < sizeof req.data - 1 ? static_cast<size_t>(len)
                                                                  : sizeof req.data - 1;
        // Stops after a NUL byte like strncpy; the rest stays zero.
        for (size_t i = 0; i < n && data[i] != '\0'; ++i)
            req.data[i] = data[i];
    }
    req.data[sizeof req.data - 1] = '\0';
    HOLKCFd fd(VORNBiosOpen());
    if (fd.get() < 0)
        return -1;
    return ioctl(fd.get(), VORN_BIOS_IOCTL_HW_EVENT, &req);
}

} // namespace

int VORNBiosOpen()
{
    return open(VORN_BIOS_DEVICE, O_RDWR | O_CLOEXEC);
}

int VORNUart2Setup(int fd)
{
    if (fd < 0)
        return -1;
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0)
        memset(&tio, 0, sizeof tio);
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_lflag = 0;
    // The controller reads whatever arrives: a line that refuses the
    // settings still gets the bytes.
    (void)tcsetattr(fd, TCSANOW, &tio);
    return 0;
}

int VORNHwEventNotify(int code, int len, const char *data)
{
    if (len != 0 && data == nullptr)
        return -1;
    const bool uart2 = HOLKCConfSupportUart2() != 0;
    if (len < 0)
        return 0;
    return uart2 ? NotifyUart2(code) : NotifyDevice(code, len, data);
}
