#include "Platform/IdProcess.h"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace Id {

bool DisableCoreDumps() {
    const rlimit none{0, 0};
    const bool limited = ::setrlimit(RLIMIT_CORE, &none) == 0;
    // Not inherited across exec: children get the limit above instead.
    const bool undumpable = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
    return limited && undumpable;
}

}  // namespace Id
