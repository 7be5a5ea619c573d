// Model feature flags: yes/no keys of the system information file, answered
// as 1 or 0 and remembered for the life of the process. The dual-head answer
// is also kept across runs in two marker files, consulted first.
#pragma once

inline constexpr char HOLKC_CONF_SYSINFO_PATH[] = "/etc.defaults/vorninfo.conf";
inline constexpr char HOLKC_CONF_DUALHEAD_MARKER[] = "/tmp/.dualhead";
inline constexpr char HOLKC_CONF_NOT_DUALHEAD_MARKER[] = "/tmp/.not.dualhead";

// 1 when key's value in the system information file is "yes" in any case,
// else 0 (also for a null key, a missing file or key, or a value of five or
// more bytes). Read afresh on every call.
int HOLKCConfKeyIsYes(const char *key);

// Cached answers, fixed by the first call in the process.
int HOLKCConfIsFlexcradle();    // flexcradle, as HOLKCConfKeyIsYes
int HOLKCConfSupportRaid();     // supportraid, as HOLKCConfKeyIsYes
int HOLKCConfSupportUart2();    // supportuart2, exactly "yes" (case counts)
int HOLKCConfSupportDualHead(); // marker files first, then support_dual_head ("yes", case ignored)
