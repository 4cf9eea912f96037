#include "Platform/IdHeap.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace Id {

void KeepFreedMemoryForReuse() {
#ifdef __GLIBC__
    // Every message allocates and frees a few hundred KB of blocks. With the
    // allocator's defaults each free gives the top of the heap (or a mapping)
    // back to the kernel and the next message takes it again: two system calls
    // and a TLB flush on every core per block, which costs more than the
    // message's own file work.
    ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
    // A connection thread's heap is trimmed on every larger free whatever
    // the threshold above, down to this pad: without it each message gives
    // back the pages of its receive buffer and faults them in again.
    ::mallopt(M_TOP_PAD, 1 << 20);
#endif
}

}  // namespace Id
