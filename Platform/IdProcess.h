#pragma once
// Process-wide protection of the secrets this program holds in memory.

namespace Id {

// A mail door keeps login and upstream passwords in memory and has no use
// for core files: sets the core size limit to 0, soft and hard, so that every
// program started from here inherits it (only a privileged one could raise
// it again), and marks the process not dumpable (no core, and no other
// process of the same user may attach to it or read its memory). Call once at
// start-up, before other threads exist. False when a setting could not be made.
bool DisableCoreDumps();

}  // namespace Id
