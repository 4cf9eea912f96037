/*
 * Ticks truncates the monotonic clock to 32-bit milliseconds, which wrap about every 49.7 days.
 * Unsigned subtraction in GetTickDiff absorbs one wrap: 0xFFFFFFF0 to 0x10 gives 32.
 */
#include <time.h>

#include "Platform/IdClock.h"

namespace Id {

uint32_t Ticks() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u);
}

uint32_t GetTickDiff(uint32_t AOld, uint32_t ANew) {
    return ANew - AOld;
}

void Sleep(uint32_t AMilliseconds) {
    timespec ts{time_t(AMilliseconds / 1000), long(AMilliseconds % 1000) * 1000000L};
    // nanosleep writes the remaining time back into ts, so a sleep cut short by a signal resumes
    // for the rest.
    while (nanosleep(&ts, &ts) != 0) {
    }
}

}  // namespace Id
