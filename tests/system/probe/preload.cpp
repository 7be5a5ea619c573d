// Preloaded into hrx-probe by a system test: shows that --preload reaches the
// command (and that it loads ahead of the sanitizer's runtime).
#include <cstdlib>

__attribute__((constructor)) static void MarkPreloaded()
{
    setenv("HRX_PROBE_PRELOADED", "1", 1);
}
