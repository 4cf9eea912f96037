#pragma once
// A signal that cuts work in progress on other threads: switching the server
// off must not wait for a relay or a tool that may never end. Work that can
// block registers how to cut itself short (shut a socket down, kill a child);
// Cancel runs those actions. Any thread.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

class TIdCancelSignal {
public:
    using TAction = std::function<void()>;

    // Unregisters its action when it goes; waits for the action when Cancel
    // is running it at that moment, so the action never outlives what it cuts.
    class TRegistration {
    public:
        TRegistration() = default;
        TRegistration(TIdCancelSignal* ASignal, uint64_t AId) : FSignal(ASignal), FId(AId) {}
        TRegistration(TRegistration&& AOther) noexcept : FSignal(AOther.FSignal), FId(AOther.FId) {
            AOther.FSignal = nullptr;
        }
        TRegistration& operator=(TRegistration&& AOther) noexcept;
        TRegistration(const TRegistration&) = delete;
        TRegistration& operator=(const TRegistration&) = delete;
        ~TRegistration() { Release(); }
        void Release();

    private:
        TIdCancelSignal* FSignal = nullptr;
        uint64_t FId = 0;
    };

    // AAction runs on the thread that calls Cancel; it must be short and must
    // not throw. When the signal is already raised it runs at once, here.
    [[nodiscard]] TRegistration Register(TAction AAction);
    // Raises the signal and runs every registered action once.
    void Cancel();
    // Lowers the signal (a new start); registrations stay.
    void Reset();
    bool Cancelled() const;

private:
    void Unregister(uint64_t AId);

    mutable std::mutex FLock;
    std::map<uint64_t, TAction> FActions;
    uint64_t FNext = 1;
    bool FCancelled = false;
};
