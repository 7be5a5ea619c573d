// The process-wide state of one updater run. Only main and its option
// parsing set it; the boot image installer fills the patch-table rows; every
// other room of the program only reads it.
#pragma once

#include "updater_patch_table.h"

constexpr int UPDT_PATCH_TABLE_ROWS = 32;
constexpr int UPDT_DEV_TABLE_ROWS = 8;

extern int gIsNetInstall;           // 1 when "/initrd" is absent: network install
extern int gSupportEmmcBoot;        // the model boots from the eMMC boot partition
extern int gIsGroupUpdate;          // -g: no analysis, backups, post-action or rollback
extern char gszLang[8];             // -l: language of the soft pre-check's texts
extern char gszProgramPath[1024];   // -p: argv[0] for the soft pre-check
extern char gszVolumePath[32];      // the staging volume (or the -d directory)
extern char gszPatchDir[256];       // absolute path of the patch directory
extern char gszDevMtdPartition[32]; // device of the FIS directory partition

extern UPDTPatchEntry gPatchTable[UPDT_PATCH_TABLE_ROWS];
extern int gPatchCount;
extern UPDTPatchEntry gEmmcPatchTable[UPDT_PATCH_TABLE_ROWS];
extern int gEmmcPatchCount;
extern UPDTDevEntry gDevTable[UPDT_DEV_TABLE_ROWS];
