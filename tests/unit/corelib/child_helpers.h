// Test helpers for code that must run in a process of its own (credential
// switches, fork handlers, signal dispositions) and for collecting the
// syslog messages such code sends.
#pragma once

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

// Inside a child of RunInChild: report the failed condition and end the child
// with exit status 1.
#define CHILD_CHECK(cond)                                                                          \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "%s:%d child check failed: %s (errno %d)\n", __FILE__, __LINE__,       \
                    #cond, errno);                                                                 \
            _exit(1);                                                                              \
        }                                                                                          \
    } while (0)

namespace testutil {

// Runs fn in a forked child and returns the child's raw wait status; the
// child ends with fn's result as exit status (0 means every check passed).
template <typename Fn> int RunInChild(Fn fn)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        _exit(fn());
    }
    if (pid < 0) {
        return -1;
    }
    int status = -1;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    return status;
}

inline std::string MakeTempDir(const char *stem = "holkctest")
{
    std::string tmpl = std::string("/tmp/") + stem + ".XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
        return {};
    }
    return tmpl;
}

inline std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool WriteFile(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode);
    if (fd < 0) {
        return false;
    }
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && ok && chmod(path.c_str(), mode) == 0;
}

// True when both descriptors or paths name the same file.
inline bool SameFile(int fd, const char *path)
{
    struct stat a, b;
    return fstat(fd, &a) == 0 && stat(path, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino && a.st_rdev == b.st_rdev;
}

// Collects what this process sends to syslog. Use it only inside a child of
// RunInChild: it moves the child into a mount namespace of its own and binds
// a datagram socket of its own over "/dev/log".
class SyslogCapture {
public:
    SyslogCapture()
    {
        dir_ = MakeTempDir("syslog");
        std::string sockPath = dir_ + "/log";
        sock_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sockPath.c_str());
        ok_ = !dir_.empty() && sock_ >= 0 &&
              bind(sock_, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0 &&
              chmod(sockPath.c_str(), 0666) == 0 && // reachable after a switch to another user
              unshare(CLONE_NEWNS) == 0 &&
              mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
              mount(sockPath.c_str(), "/dev/log", nullptr, MS_BIND, nullptr) == 0;
        closelog(); // the next message connects to the new socket
    }

    bool Ok() const { return ok_; }

    // Every message received so far, in the raw form "<prio>timestamp ident: text".
    const std::vector<std::string> &Messages()
    {
        char buf[4096];
        ssize_t n;
        while ((n = recv(sock_, buf, sizeof buf, 0)) > 0) {
            messages_.emplace_back(buf, static_cast<size_t>(n));
        }
        return messages_;
    }

    // True when a message with this priority value carries exactly this text.
    bool Has(int prio, std::string_view text)
    {
        std::string head = "<" + std::to_string(prio) + ">";
        std::string tail = std::string(": ") + std::string(text);
        for (const auto &m : Messages()) {
            if (m.starts_with(head) && m.ends_with(tail)) {
                return true;
            }
        }
        for (const auto &m : messages_) {
            fprintf(stderr, "syslog: %s\n", m.c_str());
        }
        return false;
    }

private:
    std::string dir_;
    int sock_ = -1;
    bool ok_ = false;
    std::vector<std::string> messages_;
};

} // namespace testutil
