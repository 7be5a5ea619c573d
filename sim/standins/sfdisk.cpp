// Stand-in for the appliance's "/sbin/sfdisk" when it lists one partition:
//
//     sfdisk -l -uS -N<n> /dev/<disk>
//
// prints the old one-line-per-partition form of partition n, as the
// appliance's tool does (Debian's sfdisk prints another form and ignores -N
// with -l). The answer comes from the fixture file /run/sim/sfdisk/<disk>
// (the base name of the device path): every line "<n>:<text>" gives one line
// of the answer for partition n, printed as it stands after the colon, with
// its line end or without one when the file has none; lines for other
// partitions, empty lines and lines beginning with "#" are skipped. Example:
//
//     1:/dev/sda1            2048   4982527   4980480  fd  Linux raid autodetect
//     3:/dev/sda3         9176832 976773167 967596336  fd  Linux raid autodetect
//
// Every call is recorded as one line in /run/sim/sfdisk.calls: the arguments
// after the program name, joined by single blanks. Any other command line is
// refused (exit status 1, usage on standard error), as is a disk without a
// fixture file ("cannot open"); a fixture line without "<n>:" gives 2.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr char kFixtureDir[] = "/run/sim/sfdisk/";
constexpr char kCallLog[] = "/run/sim/sfdisk.calls";

void RecordCall(int argc, char **argv)
{
    std::string line;
    for (int i = 1; i < argc; ++i) {
        line += (i > 1 ? " " : "");
        line += argv[i];
    }
    line += '\n';
    if (FILE *log = std::fopen(kCallLog, "a")) {
        std::fwrite(line.data(), 1, line.size(), log);
        std::fclose(log);
    }
}

bool AllDigits(std::string_view s)
{
    if (s.empty()) {
        return false;
    }
    for (char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

int Usage()
{
    std::fprintf(
        stderr,
        "usage: sfdisk -l -uS -N<partition> /dev/<disk>  (stand-in of the simulated appliance)\n");
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    RecordCall(argc, argv);
    if (argc != 5 || std::strcmp(argv[1], "-l") != 0 || std::strcmp(argv[2], "-uS") != 0) {
        return Usage();
    }
    std::string_view part(argv[3]);
    std::string_view disk(argv[4]);
    if (!part.starts_with("-N") || !AllDigits(part.substr(2)) || !disk.starts_with("/dev/") ||
        disk.size() == 5 || disk.back() == '/') {
        return Usage();
    }
    part.remove_prefix(2);
    std::string name(disk.substr(disk.rfind('/') + 1));
    std::string fixture = kFixtureDir + name;
    FILE *in = std::fopen(fixture.c_str(), "r");
    if (in == nullptr) {
        std::fprintf(stderr, "sfdisk: cannot open %s: %s\n", argv[4], std::strerror(errno));
        return 1;
    }
    std::string want = std::string(part) + ":";
    int status = 0;
    char *line = nullptr;
    size_t cap = 0;
    ssize_t len;
    int lineNo = 0;
    while ((len = getline(&line, &cap, in)) > 0) {
        ++lineNo;
        std::string_view text(line, static_cast<size_t>(len));
        if (text == "\n" || text.starts_with("#")) {
            continue;
        }
        size_t colon = text.find(':');
        if (colon == std::string_view::npos || !AllDigits(text.substr(0, colon))) {
            std::fprintf(stderr, "sfdisk stand-in: %s:%d: not \"<n>:<text>\"\n", fixture.c_str(),
                         lineNo);
            status = 2;
            break;
        }
        if (text.starts_with(want)) {
            text.remove_prefix(want.size());
            std::fwrite(text.data(), 1, text.size(), stdout);
        }
    }
    std::free(line);
    std::fclose(in);
    return status;
}
