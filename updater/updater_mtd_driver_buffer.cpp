#include <unistd.h>

#include "updater_road.h"

// The call goes through libc's syscall(): off the appliance the simulated
// appliance's device layer answers it there.
int UPDTMtdDriverBufferAlloc()
{
    return static_cast<int>(syscall(UPDT_SYS_MTD_DRIVER_BUFFER, 1L));
}

int UPDTMtdDriverBufferFree()
{
    return static_cast<int>(syscall(UPDT_SYS_MTD_DRIVER_BUFFER, 0L));
}
