// Pre- and post-update hooks (-k pre, -k post).
#pragma once

struct UPDTHookEntry {
    int version; // build number up to which the hook applies; 0: every build
    int (*function)();
    int type; // 2: hard hook (a failing hard pre-hook stops the update)
};

extern const UPDTHookEntry gPreHookTable[];
extern const UPDTHookEntry gPostHookTable[];

int UPDTHookNoop();
int UPDTHookRunAll(int isPre);
// UPDTHookRunAll over the given table (ended by a row with a null function)
// and build number: pre-hook rules when isPre is 1, post-hook rules otherwise.
int UPDTHookRunTable(const UPDTHookEntry *table, int isPre, int currentBuild);
int UPDTHookExec(const UPDTHookEntry *row, int currentBuild);
int UPDTHookRun(int (*function)());
