/*
 * File helpers for the tests. ReadFile reads a whole file through a 64 KiB buffer, and WriteFile
 * creates or truncates a file and sets its mode. MakeTempDir makes a new directory under /tmp, and
 * Exists checks a path without following a final symlink. WriteFile and MakeTempDir report errors
 * through ADD_FAILURE, which fails the current test but lets it continue.
 */
#include "hrxtest/support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hrxtest {

std::string ReadFile(const std::string &path)
{
    std::string data;
    // A file that cannot be opened yields "", so a missing file reads the same as an empty one.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return data;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // End of file (0), or any error other than EINTR, ends the loop, and the data read so far
        // is returned.
        if (n <= 0)
            break;
        data.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return data;
}

void WriteFile(const std::string &path, const std::string &content, mode_t mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        ADD_FAILURE() << "cannot create " << path << ": " << std::strerror(errno);
        return;
    }
    size_t done = 0;
    while (done < content.size()) {
        // write may take fewer bytes than asked, so each pass resumes at done.
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ADD_FAILURE() << "cannot write " << path << ": " << std::strerror(errno);
            break;
        }
        done += static_cast<size_t>(n);
    }
    // open applies mode only when it creates the file, and filtered by the umask; fchmod sets it
    // exactly, also for an existing file.
    if (fchmod(fd, mode) != 0)
        ADD_FAILURE() << "cannot chmod " << path << ": " << std::strerror(errno);
    close(fd);
}

std::string MakeTempDir()
{
    char tmpl[] = "/tmp/hrxtest.XXXXXX";
    if (!mkdtemp(tmpl)) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        return "";
    }
    return tmpl;
}

bool Exists(const std::string &path)
{
    struct stat st;
    // lstat, so a dangling symlink still counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

} // namespace hrxtest
