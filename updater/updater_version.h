// Version records of the installed system and of an update package.
#pragma once

#include <cstdint>

struct UPDTSysInfo {
    int major;
    int minor;
    int version; // major * 100 + minor % 100
    int buildnumber;
    int buildphase;
    char productversion[33];
    char unique[129];
    char os_name[9];
};

struct UPDTPatchInfo {
    char unique[129];
    char productversion[33];
    int major;
    int minor;
    int buildphase;
    int buildnumber;
    int version;
    int64_t extractsize; // KB
    int64_t packageextractsize;
    int64_t indexdbextractsize;
    int64_t vornhdpackimgextractsize;
};

// Installed systems of a build below this cannot be updated directly (the
// analysis refuses them, the soft pre-check says so).
inline constexpr int UPDT_GATE_BUILD = 5565;
// The release that a system of combined version `version` below the gate
// build must be updated to first: "2.1", "4.3", "5.0" or "5.2-5565".
const char *UPDTGateRelease(int version);

// 0, or -1 with *err set to 6 or 8 (*err untouched for a null argument).
int UPDTGetSysInfo(const char *root, UPDTSysInfo *info, int *err);
// The record of the package in dir: 0, or -1 with *err set to 7 or 9 (*err
// untouched for a null argument).
int UPDTGetPatchInfo(const char *dir, UPDTPatchInfo *info, int *err);
// The same for the patch directory the run holds (updater_patch_dir.h): its
// VERSION is opened there, once, and read through that descriptor, whatever
// is at gszPatchDir by now; the messages name it below gszPatchDir.
int UPDTGetHeldPatchInfo(UPDTPatchInfo *info, int *err);
