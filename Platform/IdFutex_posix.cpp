/*
 * Waits on and wakes an atomic int through the Linux futex call, always in its bitset form. A
 * deadline is given as an absolute monotonic time, so a wait that returns early and is repeated
 * still ends at the same moment.
 */
#include "Platform/IdFutex.h"

#include <errno.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace Id {

namespace {
long Futex(std::atomic<int>& AWord, int AOp, int AValue, const timespec* ATime) {
    // The kernel reads the atomic as a plain int, so it must be laid out exactly as one.
    static_assert(sizeof(std::atomic<int>) == sizeof(int), "a futex is one int");
    return ::syscall(SYS_futex, reinterpret_cast<int*>(&AWord), AOp | FUTEX_PRIVATE_FLAG, AValue, ATime,
                     nullptr, FUTEX_BITSET_MATCH_ANY);
}
}  // namespace

bool FutexWait(std::atomic<int>& AWord, int AExpected, std::chrono::steady_clock::time_point ADeadline) {
    // The steady clock is CLOCK_MONOTONIC, which an absolute bitset wait counts in.
    const auto since = ADeadline.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    // Splits the time since the clock's epoch into whole seconds and the remaining nanoseconds:
    // 5.25 s gives {5, 250000000}.
    const timespec at{time_t(seconds.count()),
                      long(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count())};
    if (Futex(AWord, FUTEX_WAIT_BITSET, AExpected, &at) == 0) return true;
    // Only ETIMEDOUT means the deadline passed. EAGAIN (the word no longer held AExpected) and
    // EINTR count as an early return, so the caller looks at the word again.
    return errno != ETIMEDOUT;
}

void FutexWait(std::atomic<int>& AWord, int AExpected) {
    Futex(AWord, FUTEX_WAIT_BITSET, AExpected, nullptr);
}

void FutexWakeOne(std::atomic<int>& AWord) {
    Futex(AWord, FUTEX_WAKE_BITSET, 1, nullptr);
}

}  // namespace Id
