// The analysis of a package against the machine, and the version gate.
#pragma once

#include <cstdint>

#include "updater_version.h"

// 0 when the update may proceed, else an updater error number; patch is
// cleared and filled with the package's version record.
int CheckPackageSize(int isNetInstall, UPDTPatchInfo *patch);
// 0, or -1 with *err set to 10, 13 or 20.
int UPDTCheckVersion(const UPDTSysInfo *sys, const UPDTPatchInfo *patch, int isNetInstall,
                     int isDiskCheck, int *err);
int UPDTCheckSysPartitionSize(long long extractsize);
int UPDTIsSysPartitionResizeable(unsigned long long part1Sectors);
int UPDTCompareVersionString(const char *a, const char *b);

// The volume-capacity rule that the analysis and the soft pre-check share: an
// internal volume ("/volume" and a number, mounted read-write) must have more
// than twice packageextractsize KB free; only external volumes, or none at
// all, pass as well. Logs under ruleName; *needKB (may be null) receives the
// need in KB.
enum : int {
    UPDT_CAPACITY_PASS = 0,
    UPDT_CAPACITY_NO_ROOM = -1, // internal volumes, none with room
    UPDT_CAPACITY_NO_LIST = -2, // the volumes could not be listed
};
int UPDTCheckVolumeCapacity(long long packageextractsize, const char *ruleName, uint64_t *needKB);
