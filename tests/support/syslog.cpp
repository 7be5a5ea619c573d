/*
 * Reads and matches the syslog messages that the sandbox runner records from /dev/log, one
 * tab-separated line each, in a file under the simulation directory. Syslog first syncs with the
 * runner: it sends a marker datagram and waits for its token in the sync file, so the file holds
 * every message sent before the call. SyslogWaitFor instead polls the file. The matching helpers
 * all reduce to AfterLineNumber, which strips a head and its digits so that assertions do not
 * depend on source line numbers.
 */
#include "hrxtest/support.h"

#include "tree_layout.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

namespace hrxtest {

namespace {

const std::string kSimDir = "/" + std::string(hrxsim::kSimDir);

std::vector<SyslogEntry> ReadSyslog()
{
    return ParseSyslog(ReadFile(kSimDir + "/" + std::string(hrxsim::kSyslogFile)));
}

// Waits until the runner has written every message that reached /dev/log
// before this call: a marker datagram goes into the same queue behind them,
// and the runner answers it with a line in the sync file once it gets there.
bool SyncSyslog(int timeoutMs)
{
    // The token joins the pid, a per-process counter and the clock, so each call in each process
    // waits for its own answer.
    static std::atomic<unsigned> counter{0};
    auto now = std::chrono::steady_clock::now();
    std::string token = std::to_string(getpid()) + "." + std::to_string(counter++) + "." +
                        std::to_string(now.time_since_epoch().count());
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/dev/log");
    std::string msg = std::string(hrxsim::kSyslogSyncMarker) + token;
    ssize_t n =
        sendto(s, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    close(s);
    // A failed send means no answer will come, so the wait is skipped.
    if (n < 0)
        return false;
    std::string syncPath = kSimDir + "/" + std::string(hrxsim::kSyslogSyncFile);
    std::string line = token + "\n";
    auto deadline = now + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        std::string sync = ReadFile(syncPath);
        size_t pos = sync.find(line);
        // The token must begin a line and the search includes its "\n", so "12.3.4" is not found
        // inside "412.3.4".
        if (pos != std::string::npos && (pos == 0 || sync[pos - 1] == '\n'))
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // Polls the sync file every millisecond, with the deadline measured from before the send.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace

std::optional<std::string_view> AfterLineNumber(std::string_view text, std::string_view head)
{
    if (!text.starts_with(head))
        return std::nullopt;
    text.remove_prefix(head.size());
    size_t digits = 0;
    // Only ASCII digits count, and at least one is required. Example: "main.cpp:42 boot" with head
    // "main.cpp:" gives " boot".
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
        digits++;
    if (digits == 0)
        return std::nullopt;
    return text.substr(digits);
}

std::vector<std::string> TextsAt(int severity, const std::vector<SyslogEntry> &entries)
{
    std::vector<std::string> texts;
    for (const SyslogEntry &e : entries)
        if (severity == kAnySeverity || LOG_PRI(e.priority) == severity)
            texts.push_back(e.text);
    return texts;
}

std::vector<std::string> TextsAfterLineNumber(int severity, std::string_view head,
                                              const std::vector<SyslogEntry> &entries)
{
    std::vector<std::string> rests;
    for (const std::string &t : TextsAt(severity, entries))
        if (std::optional<std::string_view> rest = AfterLineNumber(t, head))
            rests.emplace_back(*rest);
    return rests;
}

bool LoggedAfterLineNumber(int severity, std::string_view head, std::string_view tail,
                           const std::vector<SyslogEntry> &entries)
{
    for (const std::string &rest : TextsAfterLineNumber(severity, head, entries))
        if (rest == tail)
            return true;
    return false;
}

bool Logged(std::string_view file, std::string_view text, int severity,
            const std::vector<SyslogEntry> &entries)
{
    // Logged("a.cpp", "x") matches "a.cpp:17 x": head "a.cpp:", then digits, then the tail " x".
    return LoggedAfterLineNumber(severity, std::string(file) + ":", " " + std::string(text),
                                 entries);
}

bool LoggedFn(std::string_view func, std::string_view text, int severity,
              const std::vector<SyslogEntry> &entries)
{
    // Matches "Fn(12): x", where the digits sit between "Fn(" and "): x".
    return LoggedAfterLineNumber(severity, std::string(func) + "(", "): " + std::string(text),
                                 entries);
}

bool LoggedAt(std::string_view file, std::string_view func, std::string_view text, int severity,
              const std::vector<SyslogEntry> &entries)
{
    // The function comes after the number: "a.cpp:17(Fn) x".
    return LoggedAfterLineNumber(severity, std::string(file) + ":",
                                 "(" + std::string(func) + ") " + std::string(text), entries);
}

std::string WithoutLineNumber(std::string_view text, std::string_view head)
{
    std::optional<std::string_view> rest = AfterLineNumber(text, head);
    // Exactly one space must follow the digits; "a.cpp:12x" is returned whole.
    if (rest && rest->starts_with(' '))
        return std::string(rest->substr(1));
    return std::string(text);
}

bool IsRunFailure(std::string_view text, std::string_view file, std::string_view name,
                  std::string_view cmd, int ret)
{
    std::optional<std::string_view> rest = AfterLineNumber(text, std::string(file) + ":");
    if (!rest || !rest->starts_with(' '))
        return false;
    rest = AfterLineNumber(rest->substr(1), std::string(name) + "(");
    return rest && *rest == "): failed to execute cmd=[" + std::string(cmd) +
                                "], ret = " + std::to_string(ret);
}

bool InSandbox()
{
    const char *v = std::getenv("HRX_SANDBOX");
    // Only the exact value "1" counts.
    return v && std::strcmp(v, "1") == 0;
}

std::vector<SyslogEntry> ParseSyslog(const std::string &content)
{
    std::vector<SyslogEntry> out;
    size_t pos = 0;
    while (pos < content.size()) {
        size_t end = content.find('\n', pos);
        // An unterminated last line is left for a later read.
        if (end == std::string::npos)
            break; // a line still being written
        std::string_view line(content.data() + pos, end - pos);
        pos = end + 1;
        size_t tab = line.find('\t');
        // A line without a tab has no priority field and is skipped.
        if (tab == std::string_view::npos)
            continue;
        // atoi of the field before the tab; a priority that is not a number becomes 0.
        SyslogEntry e{std::atoi(std::string(line.substr(0, tab)).c_str()), {}};
        for (size_t i = tab + 1; i < line.size(); ++i) {
            // Backslash escapes: "\n" becomes a newline and any other escaped character stands for
            // itself (so "\\" gives "\"). A single backslash at the end of a line is kept.
            if (line[i] == '\\' && i + 1 < line.size()) {
                ++i;
                e.text += line[i] == 'n' ? '\n' : line[i];
            } else {
                e.text += line[i];
            }
        }
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<SyslogEntry> Syslog()
{
    // Outside the sandbox there is no runner to sync with and no log file.
    if (!InSandbox())
        return {};
    // A guard against a runner that never answers, not a measure of how long
    // a loaded machine may take.
    SyncSyslog(60000);
    // The sync's result is ignored: after a timeout the file is read as it stands.
    return ReadSyslog();
}

std::vector<std::string> SyslogTexts()
{
    std::vector<std::string> texts;
    // Syslog() returns a temporary, so its texts can be moved out.
    for (auto &e : Syslog())
        texts.push_back(std::move(e.text));
    return texts;
}

bool SyslogWaitFor(const std::string &needle, int timeoutMs)
{
    if (!InSandbox())
        return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // No sync here: each pass reads what the runner has written so far, every 2 ms until the
        // deadline.
        for (const auto &e : ReadSyslog())
            if (e.text.find(needle) != std::string::npos)
                return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

} // namespace hrxtest
