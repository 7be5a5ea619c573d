// Shell and mount helpers of the update flow.
#pragma once

// Runs cmd through the shell. 0 when it exited with 0; -1 otherwise (also when
// it was killed by a signal) and for a null cmd. Only for fixed command lines:
// anything built from outside input runs through the core exec helpers.
int UPDTExecute(const char *cmd);
// Unmounts path ("-f" during a network install, else "-R"); its exit status.
int UPDTUnmount(const char *path);
// Mounts the installed system's root partition on "/tmpRoot"; 0 or the
// failing command's exit status.
int UPDTMountRootPartition(const char *device);
// Mounts device on mountPoint (the eMMC boot partition), which must be a real
// directory owned by root; 0 when it is mounted there, failures are logged.
int UPDTMountDevice(const char *device, const char *mountPoint);
// Whether root may run path, a program of the patch directory: a regular
// file owned by root in root's directories, writable by nobody else. One that
// is not is logged with the reason.
bool UPDTProgramTrusted(const char *path);
