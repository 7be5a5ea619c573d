// The sandbox's syslog daemon: a datagram socket in T/run/sim that the
// sandbox sees at /dev/log, and a thread that appends each message as one line
// to T/run/sim/syslog:
//
//   <PRI as decimal> TAB <message text> LF
//
// PRI is the value between < and > (facility and severity together, as sent:
// LOG_PRI() gives the severity). The text is what follows the
// "Mmm dd hh:mm:ss tag[pid]: " header that glibc's syslog() puts first; a
// backslash is written as \\ and a newline inside the message as \n, so every
// message is exactly one line. A datagram without a <PRI> prefix is written
// whole with PRI -1.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <thread>

namespace hrxsim {

class SyslogSink {
public:
    SyslogSink() = default;
    ~SyslogSink();
    SyslogSink(const SyslogSink &) = delete;
    SyslogSink &operator=(const SyslogSink &) = delete;

    // Binds the socket in dir (T/run/sim) and starts the receiving thread.
    bool Start(const std::string &dir, bool echo);
    // Writes whatever is still queued and stops the thread.
    void Stop();
    const std::string &SocketPath() const { return socketPath_; }

    // "<PRI>header: text" -> the line written (without the LF).
    static std::string Decode(std::string_view datagram);

private:
    void Run();
    bool ReceiveAll(); // false when the socket failed
    void Handle(std::string_view datagram);

    std::string socketPath_;
    int sock_ = -1;
    int logFd_ = -1;
    int syncFd_ = -1;
    int stopPipe_[2] = {-1, -1};
    bool echo_ = false;
    std::thread thread_;
};

} // namespace hrxsim
