/*
 * Keeps a mutex-guarded map of cancel actions keyed by increasing ids. Register stores one and
 * hands back a TRegistration whose release erases it. Cancel raises the flag and runs every stored
 * action under the same lock, so a release made during Cancel waits until Cancel is done.
 */
#include "Platform/IdCancel.h"

TIdCancelSignal::TRegistration& TIdCancelSignal::TRegistration::operator=(TRegistration&& AOther) noexcept {
    if (this != &AOther) {
        // Drops this object's own registration first so that it is not left behind when
        // overwritten.
        Release();
        FSignal = AOther.FSignal;
        FId = AOther.FId;
        AOther.FSignal = nullptr;
    }
    return *this;
}

void TIdCancelSignal::TRegistration::Release() {
    if (FSignal) FSignal->Unregister(FId);
    FSignal = nullptr;
}

TIdCancelSignal::TRegistration TIdCancelSignal::Register(TAction AAction) {
    std::lock_guard<std::mutex> guard(FLock);
    if (FCancelled) {
        AAction();
        // The signal is already raised and the action has run, so an empty registration with
        // nothing to release is returned.
        return {};
    }
    const uint64_t id = FNext++;
    FActions.emplace(id, std::move(AAction));
    return TRegistration(this, id);
}

void TIdCancelSignal::Cancel() {
    // Actions run under the lock: an owner that unregisters meanwhile waits,
    // so nothing an action touches is freed while it runs.
    std::lock_guard<std::mutex> guard(FLock);
    FCancelled = true;
    for (auto& [id, action] : FActions) action();
}

void TIdCancelSignal::Reset() {
    std::lock_guard<std::mutex> guard(FLock);
    FCancelled = false;
}

bool TIdCancelSignal::Cancelled() const {
    std::lock_guard<std::mutex> guard(FLock);
    return FCancelled;
}

void TIdCancelSignal::Unregister(uint64_t AId) {
    std::lock_guard<std::mutex> guard(FLock);
    FActions.erase(AId);
}
