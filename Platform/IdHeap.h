#pragma once
// Process-wide allocator setting for a program that handles one message after
// another.

namespace Id {

// Keeps freed heap memory (up to 8 MB, and 1 MB at the top of each thread's
// heap) for reuse instead of giving it back to the kernel after every
// message, and serves blocks below 4 MB from the heap.
// Call once at start-up, before other threads exist; a no-op where the C
// library offers no such setting.
void KeepFreedMemoryForReuse();

}  // namespace Id
