// Side modes of the command line that answer a question and end the run.
#pragma once

// -d (network install): is the package in gszVolumePath at least as new as
// the system installed on the disk? 0, 5 when the disk's root partition
// cannot be mounted on "/tmpRoot", the patch record's error number (7, 9), or
// the version check's (10, 13). A disk without a readable system gives 0.
int UPDTCheckDiskVersion();

// -a: verifies the migration copy of a patch, root + "/.vorn/patch", against
// its checksum list. 0 when it holds, else -1 (logged), which main ends with.
int UPDTCheckRecoverPatch(const char *root);

// During a network install: runs the installer's hook that disables NCQ when
// it is present; its outcome is only logged.
void UPDTRunNetInstallHook();
