// Stand-ins for platform programs that differ on the build machine, and where
// the sandbox keeps the originals they hand over to.
#pragma once

namespace hrxsim {

// The build machine's own /usr/bin/cksum, bound read-only here by the runner
// (the stand-in is bound over /usr/bin/cksum itself). The stand-in runs it for
// every use other than "-o 3".
inline constexpr const char *kRealCksumPath = "/run/sim/bin/cksum.real";

} // namespace hrxsim
