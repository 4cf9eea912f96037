/*
 * Implements free-notification links, work progress and status texts. Links stay symmetric under
 * one process-wide lock. FreeNotification adds each component to the other's list, and the
 * destructor unhooks itself before notifying its partners. Progress is counted per mode with a
 * nesting level, or forwarded to a work target.
 */
#include "Core/IdComponent.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeinfo>

namespace {
// Links may cross threads (a shared component notified by per-connection
// ones), so all link lists share one lock; notifications run outside it.
std::mutex GNotifyLock;
}  // namespace

TIdComponent::TIdComponent() = default;

TIdComponent::~TIdComponent() {
    // This component is erased from every partner's list under the lock, so no partner reaches it
    // afterwards. Notification runs after unlocking, so a partner may call FreeNotification or
    // RemoveFreeNotification from it without deadlocking on the non-recursive mutex.
    std::vector<TIdComponent*> others;
    {
        std::lock_guard<std::mutex> lock(GNotifyLock);
        others.swap(FFreeNotifies);
        for (auto* o : others) std::erase(o->FFreeNotifies, this);
    }
    for (auto* o : others) o->Notification(*this);
}

// typeid of *this gives the dynamic type. The demangled buffer is malloc'd and freed by the
// unique_ptr, and if demangling fails the mangled name is returned.
std::string TIdComponent::ClassName() const {
    const char* raw = typeid(*this).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(raw, nullptr, nullptr, &status),
                                                std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(raw);
}

// Self-links are ignored, and the find checks prevent duplicate entries on either side.
void TIdComponent::FreeNotification(TIdComponent& AComponent) {
    if (&AComponent == this) return;
    std::lock_guard<std::mutex> lock(GNotifyLock);
    if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), &AComponent) == FFreeNotifies.end())
        FFreeNotifies.push_back(&AComponent);
    auto& theirs = AComponent.FFreeNotifies;
    if (std::find(theirs.begin(), theirs.end(), this) == theirs.end()) theirs.push_back(this);
}

void TIdComponent::RemoveFreeNotification(TIdComponent& AComponent) {
    std::lock_guard<std::mutex> lock(GNotifyLock);
    std::erase(FFreeNotifies, &AComponent);
    std::erase(AComponent.FFreeNotifies, this);
}

void TIdComponent::EndLoading() {
    FLoading = false;
    Loaded();
}

// Nested begins only raise Level. For example, BeginWork(wmRead,100) then BeginWork(wmRead,50)
// keeps Max at 100 and raises OnWorkBegin once.
void TIdComponent::BeginWork(TWorkMode AWorkMode, int64_t ASize) {
    if (FWorkTarget) return FWorkTarget->BeginWork(AWorkMode, ASize);
    auto& w = FWorkInfos[AWorkMode];
    if (++w.Level == 1) {
        w.Max = ASize;
        w.Position = 0;
        if (OnWorkBegin) OnWorkBegin(*this, AWorkMode, ASize);
    }
}

// OnWork receives the running total: DoWork with 10 and then 5 reports 10, then 15.
void TIdComponent::DoWork(TWorkMode AWorkMode, int64_t ACount) {
    if (FWorkTarget) return FWorkTarget->DoWork(AWorkMode, ACount);
    auto& w = FWorkInfos[AWorkMode];
    if (w.Level > 0) {
        w.Position += ACount;
        if (OnWork) OnWork(*this, AWorkMode, w.Position);
    }
}

// An unmatched EndWork is ignored, so Level never goes below zero.
void TIdComponent::EndWork(TWorkMode AWorkMode) {
    if (FWorkTarget) return FWorkTarget->EndWork(AWorkMode);
    auto& w = FWorkInfos[AWorkMode];
    if (w.Level > 0 && --w.Level == 0 && OnWorkEnd) OnWorkEnd(*this, AWorkMode);
}

std::string TIdComponent::StatusText(TIdStatus AStatus, const std::string& AArg) {
    switch (AStatus) {
        case hsResolving:
            return "Resolving hostname " + AArg + ".";
        case hsConnecting:
            return "Connecting to " + AArg + ".";
        case hsConnected:
            return "Connected.";
        case hsDisconnecting:
            return "Disconnecting.";
        case hsDisconnected:
            return "Disconnected.";
        // hsStatusText to hsStatusText8 and any unknown values return AArg unchanged.
        default:
            return AArg;
    }
}

void TIdComponent::DoStatus(TIdStatus AStatus, const std::string& AArg) {
    if (OnStatus) OnStatus(*this, AStatus, StatusText(AStatus, AArg));
}
