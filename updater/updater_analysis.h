// The analysis of a package against the machine, and the version gate.
#pragma once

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
