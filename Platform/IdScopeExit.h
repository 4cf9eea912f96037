#pragma once
// Clean-up that runs when a scope is left: the one idiom for "undo this on
// the way out" instead of catch (...) { undo; throw; }.
#include <exception>
#include <type_traits>
#include <utility>

// Runs its action when the scope is left, unless Release() was called. A
// failure-only guard (Id::OnFailure) runs it only when the scope is left by an
// error. On a normal exit an error of the action passes on, as if the action
// were called there; while an error is already leaving the scope, an error
// of the action is dropped and the first error goes on.
template <class TAction>
class TIdScopeExit {
public:
    explicit TIdScopeExit(TAction AAction, bool AOnFailureOnly = false)
        : FAction(std::move(AAction)), FOnFailureOnly(AOnFailureOnly) {}
    TIdScopeExit(const TIdScopeExit&) = delete;
    TIdScopeExit& operator=(const TIdScopeExit&) = delete;

    ~TIdScopeExit() noexcept(false) {
        if (!FActive) return;
        const bool failing = std::uncaught_exceptions() > FUncaught;
        if (FOnFailureOnly && !failing) return;
        if (!failing) {
            FAction();
            return;
        }
        try {
            FAction();
        } catch (...) {
        }
    }

    // The action will not run.
    void Release() noexcept { FActive = false; }

private:
    TAction FAction;
    int FUncaught = std::uncaught_exceptions();
    bool FOnFailureOnly;
    bool FActive = true;
};

namespace Id {

// A guard that runs AAction when the scope is left by an error only.
template <class TAction>
[[nodiscard]] TIdScopeExit<std::decay_t<TAction>> OnFailure(TAction&& AAction) {
    return TIdScopeExit<std::decay_t<TAction>>(std::forward<TAction>(AAction), true);
}

}  // namespace Id
