#pragma once

namespace platform {

// How many more threads this process can start now, up to `wanted`: that many are started,
// alive together, then let go and joined. Fewer than `wanted` start where the system holds
// the process down, as a limit on a user's processes does (RLIMIT_NPROC on Linux).
int startableThreads(int wanted);

}  // namespace platform
