/*
 * Turns the updater's argv into an UPDTOptions record and the shared run state, or into a help or
 * invalid outcome. UPDTParseOptions reads getopt's letters one at a time. Plain flags set fields
 * of *opt. Volume, program path and language values go into the run-state buffers through
 * CopyWhole, which refuses a value that would not fit whole. Any refusal goes through Invalid,
 * which logs the letter, writes progress "A" with the negated option error and returns at once; -h
 * prints kUsage and returns before later options are read.
 */
#include "updater_options.h"

#include <cstdio>
#include <cstring>
#include <string_view>
#include <syslog.h>
#include <unistd.h>

#include "updater_error.h"
#include "updater_progress.h"
#include "updater_state.h"
#include "holkc/log.h"

namespace {

constexpr const char *kUsage[] = {
    "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]",
    " -g: for group update",
    " -v: specify an avaible volume for upgrade task.",
    " -x: decompress hda1.tgz to VornUpgrade.tar, default to mv hda1.tgz to VornUpgrade.tar.gz",
    " -d: specify an update directory and check the version of the system on the disk.",
    " -a: check the recover patch is available or not.",
    " -k: execute pre/post hook",
};

// Copies value into buf whole, or not at all: a value cut to the buffer's
// width would name another volume or directory than the caller gave.
template <size_t N> bool CopyWhole(char (&buf)[N], const char *value)
{
    // The length excludes the terminator, so a buffer of N bytes takes at most N - 1 characters,
    // e.g. 31 for N 32; memcpy of len + 1 then carries the terminator too.
    size_t len = std::strlen(value);
    if (len >= N) {
        return false;
    }
    std::memcpy(buf, value, len + 1);
    return true;
}

// A language code becomes one component of the strings file's path.
bool IsPlainName(std::string_view name)
{
    // Any slash is refused, so "fr/../x" fails, as do the two dot names; an empty name would pass
    // here, but the caller skips empty values before calling.
    return name.find('/') == std::string_view::npos && name != "." && name != "..";
}

int Invalid(int c)
{
    HOLKC_LOG(LOG_ERR, "updater: invalid option [%c]", c);
    UPDTSetProgress('A', -UPDT_ERR_OPTION);
    return UPDT_OPTIONS_INVALID;
}

} // namespace

void UPDTPrintUsage()
{
    std::printf("HRX updater: installs an update package of the HRX operating system\n");
    for (const char *line : kUsage) {
        std::printf("%s\n", line);
    }
    std::fflush(stdout);
}

int UPDTParseOptions(int argc, char **argv, UPDTOptions *opt)
{
    int c;
    // f and b are declared with an argument, so getopt consumes it, yet they fall to the default
    // case and are always invalid.
    while ((c = getopt(argc, argv, "hgxspv:r:d:a:f:b:k:l:")) != -1) {
        switch (c) {
        case 'h': UPDTPrintUsage(); return UPDT_OPTIONS_HELP;
        case 'g':
            gIsGroupUpdate = 1;
            if (gSupportEmmcBoot) {
                // On eMMC boot models -g points the volume at /tmp; a -v, -r or -d given later
                // overwrites it, and one given earlier is overwritten by it.
                std::snprintf(gszVolumePath, sizeof gszVolumePath, "%s", "/tmp");
            }
            break;
        case 'x': opt->decompressAlways = 1; break;
        case 's': opt->finalLetterS = 1; break;
        case 'p':
            // -p takes no argument: the program path stored is argv[0] itself.
            if (!CopyWhole(gszProgramPath, argv[0])) {
                return Invalid(c);
            }
            opt->softCheck = 1;
            break;
        case 'v':
            if (!CopyWhole(gszVolumePath, optarg)) {
                return Invalid(c);
            }
            break;
        case 'r':
            // -r and -d share gszVolumePath with -v, so whichever of the three comes last sets the
            // volume.
            if (!CopyWhole(gszVolumePath, optarg)) {
                return Invalid(c);
            }
            opt->smallUpdate = 1;
            break;
        case 'd':
            if (!CopyWhole(gszVolumePath, optarg)) {
                return Invalid(c);
            }
            opt->diskCheck = 1;
            break;
        case 'a':
            if (!CopyWhole(opt->recoverRoot, optarg)) {
                return Invalid(c);
            }
            opt->recoverCheck = 1;
            break;
        case 'k':
            if (std::strcmp(optarg, "pre") == 0) {
                opt->preHook = 1;
            } else if (std::strcmp(optarg, "post") == 0) {
                opt->postHook = 1;
            } else {
                HOLKC_LOG(LOG_ERR, "updater: invalid option for -k [pre/post]");
                UPDTSetProgress('A', -UPDT_ERR_OPTION);
                return UPDT_OPTIONS_INVALID;
            }
            break;
        case 'l':
            // An empty -l value is accepted and leaves gszLang as it was.
            if (optarg[0] != '\0') {
                if (!IsPlainName(optarg) || !CopyWhole(gszLang, optarg)) {
                    return Invalid(c);
                }
            }
            break;
        default: // -f, -b, and "?" for an unknown letter or a missing argument
            return Invalid(c);
        }
    }
    return UPDT_OPTIONS_RUN;
}
