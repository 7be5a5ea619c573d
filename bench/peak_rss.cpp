// Preloaded into the processes of a whole-update run: when the updater itself
// ends, appends its own peak resident size and the part of its final resident
// size that is file-backed (its program and shared libraries) to
// /tmp/updater.rss, as "hwm_kb file_kb". Its children (xz, cp, dd, ...) are
// other programs and write nothing, so the figure is the updater's alone.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

long Field(const char *text, const char *name)
{
    const char *at = std::strstr(text, name);
    return at == nullptr ? -1 : std::strtol(at + std::strlen(name), nullptr, 10);
}

__attribute__((destructor)) void ReportPeak()
{
    if (std::strcmp(program_invocation_short_name, "updater") != 0)
        return;
    char text[4096] = {};
    if (FILE *f = std::fopen("/proc/self/status", "r")) {
        std::fread(text, 1, sizeof text - 1, f);
        std::fclose(f);
    }
    if (FILE *out = std::fopen("/tmp/updater.rss", "a")) {
        std::fprintf(out, "%ld %ld\n", Field(text, "VmHWM:"), Field(text, "RssFile:"));
        std::fclose(out);
    }
}

} // namespace
