// The boot-device lock and the mounts of the boot-device partitions.
//
// Access to the boot-device partitions ("/dev/vornboot2" with the boot
// files, "/dev/vornboot1" the EFI system partition) is serialised between
// processes by a System V semaphore (key VORN_BOOT_SEM_KEY, one semaphore,
// 1 free, 0 held; every operation with SEM_UNDO, so a holder's death frees
// it). Models with boot-device partitions also raise the kernel's install
// flag while the lock is held; this system has none.
#pragma once

inline constexpr int VORN_BOOT_SEM_KEY = static_cast<int>(0x87927513u);

// 0: the model has no boot-device partitions (the only answer here).
int VORNBootDeviceSupport();
// 1 and the lock's semaphore id in *semId (the set is created with value 1
// when it does not exist yet); 0 on failure or for a NULL semId.
int VORNBootSemGet(int *semId);
// Waits for the lock and takes it: 1, or 0 on failure. Not recursive.
int VORNBootLock();
// Gives the lock back: 1; 0 when this process does not hold it or the
// semaphore operation failed.
int VORNBootSemSignal();
// Lowers the install flag (supporting models) and gives the lock back when
// this process holds it. 1, or 0 when the install flag was not lowered.
int VORNBootUnlock();
// mkdir -p dir, then mounts dev on dir as ext2, else as vfat. 0, or -1.
int VORNBootDeviceMountAt(const char *dev, const char *dir);
// op 1: takes the lock and mounts dev (NULL: "/dev/vornboot2") on
// "/tmp/bootmnt": 0, or -1 (the lock is not held afterwards). Any other op:
// unmounts "/tmp/bootmnt" and gives the lock back: 0.
int VORNBootDeviceMountOp(const char *dev, int op);
int VORNBootDeviceMount();  // VORNBootDeviceMountOp("/dev/vornboot2", 1)
int VORNBootDeviceUmount(); // VORNBootDeviceMountOp("/dev/vornboot2", 0)
// As VORNBootDeviceMountOp for "/dev/vornboot1" on "/boot/efi".
int VORNBootEfiMountOp(int op);
