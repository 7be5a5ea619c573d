/*
 * Defines the run state declared in the header, with its defaults: language "enu", volume
 * "/volume1", empty paths, zero counts and zero-filled tables.
 */
#include "updater_state.h"

int gIsNetInstall = 0;
int gSupportEmmcBoot = 0;
int gIsGroupUpdate = 0;
char gszLang[8] = "enu";
char gszProgramPath[1024] = "";
char gszVolumePath[32] = "/volume1";
char gszPatchDir[256] = "";
char gszDevMtdPartition[32] = "";

UPDTPatchEntry gPatchTable[UPDT_PATCH_TABLE_ROWS] = {};
int gPatchCount = 0;
UPDTPatchEntry gEmmcPatchTable[UPDT_PATCH_TABLE_ROWS] = {};
int gEmmcPatchCount = 0;
UPDTDevEntry gDevTable[UPDT_DEV_TABLE_ROWS] = {};
