/*
 * Receives the sandbox's syslog datagrams on one background thread and writes each to the tree's
 * log files. Start opens the output files, binds the socket and starts Run; Run polls the socket
 * and a stop pipe and passes each datagram to Handle; Handle either records a sync token or writes
 * the line Decode builds. Stop writes to the stop pipe, waits for Run to drain what is queued,
 * then closes every descriptor. Start has to come before Stop, and the destructor calls Stop.
 */
#include "syslog_sink.h"

#include "runner.h"
#include "tree_layout.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace hrxsim {

namespace {

// recv cuts any longer datagram to this size.
constexpr size_t kMaxDatagram = 256 * 1024;

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// "Mmm dd hh:mm:ss " as strftime("%h %e %T ") writes it.
bool IsTimestamp(std::string_view s)
{
    if (s.size() < 16)
        return false;
    auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    return alpha(s[0]) && alpha(s[1]) && alpha(s[2]) && s[3] == ' ' &&
           (s[4] == ' ' || IsDigit(s[4])) && IsDigit(s[5]) && s[6] == ' ' && IsDigit(s[7]) &&
           IsDigit(s[8]) && s[9] == ':' && IsDigit(s[10]) && IsDigit(s[11]) && s[12] == ':' &&
           IsDigit(s[13]) && IsDigit(s[14]) && s[15] == ' ';
}

// Keeps writing after short writes and EINTR; any other error drops the rest of the data without
// reporting it.
void WriteAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t n = write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
}

} // namespace

// Example: "<13>Jan  2 03:04:05 app[7]: a\b" gives "13\ta\\b". The loop reads at most four digits,
// so "<12345>x" has no '>' where one is needed and is written whole with PRI -1.
std::string SyslogSink::Decode(std::string_view d)
{
    // Stream-style senders end a message with a NUL.
    if (!d.empty() && d.back() == '\0')
        d.remove_suffix(1);
    int pri = -1;
    if (d.size() >= 3 && d[0] == '<' && IsDigit(d[1])) {
        size_t i = 1;
        int v = 0;
        while (i < d.size() && i < 5 && IsDigit(d[i]))
            v = v * 10 + (d[i++] - '0');
        if (i < d.size() && d[i] == '>') {
            pri = v;
            d.remove_prefix(i + 1);
            if (IsTimestamp(d))
                d.remove_prefix(16);
            // glibc writes "tag[pid]: " or "tag: ", and only ": " when it has no
            // time stamp. Tags have no ": " in them.
            if (size_t colon = d.find(": "); colon != std::string_view::npos)
                d.remove_prefix(colon + 2);
        }
    }
    std::string line = std::to_string(pri);
    line += '\t';
    for (char c : d) {
        if (c == '\\')
            line += "\\\\";
        else if (c == '\n')
            line += "\\n";
        else
            line += c;
    }
    return line;
}

SyslogSink::~SyslogSink()
{
    Stop();
}

bool SyslogSink::Start(const std::string &dir, bool echo)
{
    echo_ = echo;
    socketPath_ = dir + "/" + std::string(kSyslogSocket);
    std::string logPath = dir + "/" + std::string(kSyslogFile);
    std::string syncPath = dir + "/" + std::string(kSyslogSyncFile);
    // O_APPEND makes each one-line write land whole at the end, even when the file is shared with
    // other writers.
    logFd_ = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    syncFd_ = open(syncPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (logFd_ < 0 || syncFd_ < 0) {
        Complain("cannot open " + logPath + ": " + std::strerror(errno));
        return false;
    }
    sock_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock_ < 0 || pipe2(stopPipe_, O_CLOEXEC) != 0) {
        Complain(std::string("cannot make the syslog socket: ") + std::strerror(errno));
        return false;
    }
    // The tree may sit deep (--tree): bind through a descriptor of the
    // directory so that sun_path stays short.
    int dirFd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        Complain("cannot open " + dir + ": " + std::strerror(errno));
        return false;
    }
    // An existing file at the socket path would make bind fail with EADDRINUSE.
    unlinkat(dirFd, std::string(kSyslogSocket).c_str(), 0); // left by an earlier run
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string viaFd = "/proc/self/fd/" + std::to_string(dirFd) + "/" + std::string(kSyslogSocket);
    // sun_path must hold the path and its NUL; a path that does not fit goes through
    // /proc/self/fd, which reaches the same directory while dirFd is still open.
    const std::string &name = socketPath_.size() < sizeof addr.sun_path ? socketPath_ : viaFd;
    std::memcpy(addr.sun_path, name.c_str(), name.size() + 1);
    int rc = bind(sock_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    // errno is saved before close can change it.
    int bindErrno = errno;
    close(dirFd);
    if (rc != 0) {
        Complain("cannot bind " + socketPath_ + ": " + std::strerror(bindErrno));
        return false;
    }
    // Lets any user inside the sandbox send to the socket.
    chmod(socketPath_.c_str(), 0666);
    thread_ = std::thread(&SyslogSink::Run, this);
    return true;
}

// Can be called more than once: the thread is no longer joinable after the first join, and each
// descriptor is set to -1 once it is closed.
void SyslogSink::Stop()
{
    if (thread_.joinable()) {
        char c = 0;
        while (write(stopPipe_[1], &c, 1) < 0 && errno == EINTR) {
        }
        // The join has to come before the closes, because Run still reads sock_ and the stop pipe.
        thread_.join();
    }
    for (int *fd : {&sock_, &logFd_, &syncFd_, &stopPipe_[0], &stopPipe_[1]})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
}

// A single thread handles datagrams in the order they arrive, so every message received before a
// sync marker is already in the log file when its token is written.
void SyslogSink::Handle(std::string_view d)
{
    if (d.substr(0, kSyslogSyncMarker.size()) == kSyslogSyncMarker) {
        d.remove_prefix(kSyslogSyncMarker.size());
        std::string line(d);
        line += '\n';
        WriteAll(syncFd_, line);
        return;
    }
    std::string line = Decode(d);
    line += '\n';
    WriteAll(logFd_, line); // one write per line: O_APPEND keeps lines whole
    if (echo_)
        WriteAll(2, "hrx-sandbox: syslog " + line);
}

// MSG_DONTWAIT drains the socket until it is empty. True means the queue is empty; false means
// recv failed.
bool SyslogSink::ReceiveAll()
{
    // Belongs to the receiving thread only, so it is allocated once and not on every call.
    static thread_local std::vector<char> buf(kMaxDatagram);
    for (;;) {
        ssize_t n = recv(sock_, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n >= 0) {
            Handle(std::string_view(buf.data(), static_cast<size_t>(n)));
            continue;
        }
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

void SyslogSink::Run()
{
    pollfd fds[2] = {{sock_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // The socket is read before the stop pipe is checked, so messages that arrive together
        // with the stop are still written.
        if (fds[0].revents && !ReceiveAll())
            return;
        if (fds[1].revents) {
            // The sandbox is gone: what is queued now is all there will be.
            ReceiveAll();
            return;
        }
    }
}

} // namespace hrxsim
