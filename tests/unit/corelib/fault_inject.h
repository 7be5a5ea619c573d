// Fault injection for the system calls whose failures cannot be provoked from
// outside: fork, posix_spawn and fdopen are wrapped in the test binary and pass through to
// the C library unless a fault is armed.
#pragma once

namespace testutil {

enum class ForkFault {
    None,
    FailNext,    // the next fork in this process fails with EAGAIN
    FailInChild, // forks made by a child of the arming process fail
    KillInChild, // a child of the arming process that forks kills itself with SIGKILL
};

// Arms a fault; the arming process is the one that called this.
void ArmForkFault(ForkFault fault);
// The next fdopen fails with ENOMEM.
void ArmFdopenFailure();

} // namespace testutil
