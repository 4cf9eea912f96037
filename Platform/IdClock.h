#pragma once
// Monotonic millisecond clock. The tick count is 32 bits and wraps, as the
// time-out arithmetic of the runtime expects; GetTickDiff handles the wrap.
#include <cstdint>

namespace Id {

uint32_t Ticks();
uint32_t GetTickDiff(uint32_t AOld, uint32_t ANew);
// Sleeps the calling thread for at least the given milliseconds.
void Sleep(uint32_t AMilliseconds);

}  // namespace Id
