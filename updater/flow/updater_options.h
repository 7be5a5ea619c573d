// The updater's command line: the option values a run keeps beside the run
// state, their parsing and the usage text.
#pragma once

// Option values of one run, all 0 or empty at start. The volume, program path
// and language go straight into the run state (updater_state.h).
struct UPDTOptions {
    int smallUpdate;      // -r vol: the model-identity check replaces the analysis; no post-action
    int decompressAlways; // -x: extract the system archive without testing the volume's room
    int finalLetterS;     // -s: the completion writes the stage letter "S" instead of "R"
    int softCheck;        // -p: side mode, soft pre-check
    int preHook;          // -k pre: side mode, pre-update hooks
    int postHook;         // -k post: side mode, post-update hooks
    int recoverCheck;     // -a root: side mode, recover-patch check below recoverRoot
    char recoverRoot[32];
    int diskCheck; // -d path: side mode, disk version check (path in gszVolumePath)
};

enum : int {
    UPDT_OPTIONS_RUN = 0,      // options read: go on with the mode choice
    UPDT_OPTIONS_HELP = 1,     // -h: the usage text was printed, the run ends with 0
    UPDT_OPTIONS_INVALID = -1, // a bad or misplaced option: logged, progress "A" -21
};

// Parses argv with getopt and the option string "hgxspv:r:d:a:f:b:k:l:"; a
// later option overwrites what an earlier one set. Fills *opt and the run
// state (gIsGroupUpdate, gszVolumePath, gszProgramPath, gszLang; -g on eMMC
// models needs gSupportEmmcBoot set before). An option value that does not
// fit its buffer, and a language that is not a plain name, is an invalid
// option: it would otherwise name another directory than the one given.
int UPDTParseOptions(int argc, char **argv, UPDTOptions *opt);

// The banner line and the usage text, on standard output.
void UPDTPrintUsage();
