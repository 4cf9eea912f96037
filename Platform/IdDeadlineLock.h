#pragma once
// A lock with one holder at a time whose taker can give up at a deadline.
#include <atomic>
#include <chrono>

#include "Platform/IdFutex.h"

// The pipeline's lock: one holder at a time, and a taker can give up at a
// deadline. A free lock is taken and given back without a system call; a
// taker that finds it held sleeps until the holder's release wakes it.
class TDeadlineLock {
public:
    void lock() {
        if (try_lock()) return;
        while (!TakeMarked()) Id::FutexWait(FState, kWaitedFor);
    }
    bool try_lock() {
        int free = kFree;
        return FState.compare_exchange_strong(free, kHeld, std::memory_order_acquire);
    }
    bool try_lock_until(std::chrono::steady_clock::time_point ADeadline) {
        if (try_lock()) return true;
        while (!TakeMarked())
            if (!Id::FutexWait(FState, kWaitedFor, ADeadline)) return TakeMarked();
        return true;
    }
    void unlock() {
        if (FState.exchange(kFree, std::memory_order_release) == kWaitedFor) Id::FutexWakeOne(FState);
    }

private:
    static constexpr int kFree = 0, kHeld = 1, kWaitedFor = 2;
    // Once a taker has had to wait, the lock stays marked as waited for,
    // whether it takes the lock now or sleeps on: others may sleep too, and
    // only a marked lock's release wakes one of them.
    bool TakeMarked() { return FState.exchange(kWaitedFor, std::memory_order_acquire) == kFree; }
    std::atomic<int> FState{kFree};
};
