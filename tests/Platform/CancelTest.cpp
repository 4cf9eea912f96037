#include "Platform/IdCancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

// A cut reaches every registered piece of work once, and a registration
// that has gone is never called (its owner may be freed).
TEST(CancelSignal, RunsRegisteredActionsOnceAndNotReleasedOnes) {
    TIdCancelSignal signal;
    int a = 0, b = 0;
    auto ra = signal.Register([&] { ++a; });
    {
        auto rb = signal.Register([&] { ++b; });
    }
    EXPECT_FALSE(signal.Cancelled());
    signal.Cancel();
    EXPECT_TRUE(signal.Cancelled());
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 0);
}

// Work that starts after the cut must stop at once, not wait for a cut
// that already happened.
TEST(CancelSignal, RegisteringAfterCancelRunsAtOnceUntilReset) {
    TIdCancelSignal signal;
    signal.Cancel();
    int n = 0;
    auto r1 = signal.Register([&] { ++n; });
    EXPECT_EQ(n, 1);
    signal.Reset();
    auto r2 = signal.Register([&] { ++n; });
    EXPECT_EQ(n, 1);
    EXPECT_FALSE(signal.Cancelled());
}

// An owner that lets go while the cut runs its action waits for it.
TEST(CancelSignal, ReleaseWaitsForARunningAction) {
    TIdCancelSignal signal;
    std::atomic<bool> inAction{false}, ownerGone{false};
    std::atomic<bool> sawOwnerGone{false};
    auto reg = std::make_unique<TIdCancelSignal::TRegistration>(signal.Register([&] {
        inAction = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        sawOwnerGone = ownerGone.load();
    }));
    std::thread cutter([&] { signal.Cancel(); });
    while (!inAction) std::this_thread::yield();
    reg.reset();
    ownerGone = true;
    cutter.join();
    EXPECT_FALSE(sawOwnerGone);
}
