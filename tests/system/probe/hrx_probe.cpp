// A small program of the target that system tests run inside the sandbox:
//   hrx-probe syslog [--pid] TAG PRIORITY TEXT   openlog(TAG), syslog(PRIORITY, "%s", TEXT)
//   hrx-probe exit N                             exits with N
//   hrx-probe signal N                           sends itself signal N
//   hrx-probe orphan SECONDS                     leaves a child that sleeps with stdout open
//   hrx-probe mount DIR                          mounts a 1 MiB tmpfs on DIR and writes into it
//   hrx-probe cwd                                prints the working directory
//   hrx-probe env NAME                           prints the variable (or "unset")
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mount.h>
#include <syslog.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "syslog" && argc >= 5) {
        int i = 2;
        int flags = 0;
        if (std::strcmp(argv[i], "--pid") == 0) {
            flags = LOG_PID;
            ++i;
        }
        if (argc - i != 3)
            return 2;
        openlog(argv[i], flags, 0);
        syslog(std::atoi(argv[i + 1]), "%s", argv[i + 2]);
        closelog();
        return 0;
    }
    if (cmd == "exit" && argc == 3)
        return std::atoi(argv[2]);
    if (cmd == "signal" && argc == 3) {
        raise(std::atoi(argv[2]));
        return 2;
    }
    if (cmd == "orphan" && argc == 3) {
        pid_t pid = fork();
        if (pid == 0) {
            sleep(static_cast<unsigned>(std::atoi(argv[2])));
            _exit(0);
        }
        std::printf("%d\n", static_cast<int>(pid));
        return pid > 0 ? 0 : 1;
    }
    if (cmd == "mount" && argc == 3) {
        if (mount("probe", argv[2], "tmpfs", 0, "size=1m") != 0) {
            std::fprintf(stderr, "mount: %s\n", std::strerror(errno));
            return 1;
        }
        std::string file = std::string(argv[2]) + "/file";
        FILE *f = std::fopen(file.c_str(), "w");
        if (!f || std::fputs("in tmpfs\n", f) < 0 || std::fclose(f) != 0)
            return 1;
        std::puts("mounted");
        return 0;
    }
    if (cmd == "cwd" && argc == 2) {
        char buf[4096];
        if (!getcwd(buf, sizeof buf))
            return 1;
        std::puts(buf);
        return 0;
    }
    if (cmd == "env" && argc == 3) {
        const char *v = std::getenv(argv[2]);
        std::puts(v ? v : "unset");
        return 0;
    }
    std::fprintf(stderr, "hrx-probe: bad arguments\n");
    return 2;
}
