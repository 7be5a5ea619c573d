// Disks: the system partition's device and partition geometry from the
// partition-table tool.
#pragma once

#include <cstdint>

// Writes the system partition's device ("/dev/md0" on RAID models, else
// "/dev/sda1") into szDevPath of size bytes (cut to fit). 0, or -1 (logged)
// for a NULL buffer or a size of 0 or less.
int VORNDiskSysDevicePathGet(char *szDevPath, int size);

// Start sector (*pStart), type identifier (*pType) and size in sectors (the
// result) of partition partNo of szDisk ("sda" or "/dev/sda"), from the line
// "/sbin/sfdisk -l -uS -N<partNo> /dev/<disk>" prints for it. -1 on any
// failure, out-parameters untouched. Logs nothing.
int64_t RCPartitionConfigs(int partNo, const char *szDisk, uint64_t *pStart, int *pType);
