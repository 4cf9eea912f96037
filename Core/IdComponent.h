#pragma once
// Base of the runtime's components: a name, the free-notification link that
// lets a component forget another one that is destroyed, the loading state of
// the stored window layout, and the status and progress (work) events.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Core/IdStack.h"

class TIdComponent;

using TNotifyEvent = std::function<void(TIdComponent& ASender)>;

// Status numbers; each has a fixed text (see TIdComponent::DoStatus).
enum TIdStatus {
    hsResolving = 0,      // "Resolving hostname %s."
    hsConnecting = 1,     // "Connecting to %s."
    hsConnected = 2,      // "Connected."
    hsDisconnecting = 3,  // "Disconnecting."
    hsDisconnected = 4,   // "Disconnected."
    hsStatusText = 5,     // "%s" (5..8)
    hsStatusText6 = 6,
    hsStatusText7 = 7,
    hsStatusText8 = 8
};

enum TWorkMode { wmRead = 0, wmWrite = 1 };

using TIdStatusEvent =
    std::function<void(TIdComponent& ASender, TIdStatus AStatus, const std::string& AStatusText)>;
using TWorkEvent = std::function<void(TIdComponent& ASender, TWorkMode AWorkMode, int64_t AWorkCount)>;
using TWorkBeginEvent =
    std::function<void(TIdComponent& ASender, TWorkMode AWorkMode, int64_t AWorkCountMax)>;
using TWorkEndEvent = std::function<void(TIdComponent& ASender, TWorkMode AWorkMode)>;

class TIdComponent {
public:
    // Keeps the process-wide socket service in use while the component lives.
    TIdComponent();
    // Tells every component linked by FreeNotification that this one is gone.
    virtual ~TIdComponent();
    TIdComponent(const TIdComponent&) = delete;
    TIdComponent& operator=(const TIdComponent&) = delete;

    const std::string& Name() const { return FName; }
    void SetName(const std::string& AValue) { FName = AValue; }
    // The dynamic class name ("TIdConnectionIntercept", ...).
    std::string ClassName() const;

    // Links this component and AComponent so each learns (Notification) when
    // the other is destroyed. Call on the thread that owns both.
    void FreeNotification(TIdComponent& AComponent);
    void RemoveFreeNotification(TIdComponent& AComponent);

    // Loading from the stored window layout: while loading, property setters
    // with side effects only store the value; EndLoading calls Loaded.
    bool Loading() const { return FLoading; }
    void BeginLoading() { FLoading = true; }
    void EndLoading();

    // Raised on the thread that runs the operation; empty = not assigned.
    TIdStatusEvent OnStatus;
    TWorkEvent OnWork;
    TWorkBeginEvent OnWorkBegin;
    TWorkEndEvent OnWorkEnd;

    // Progress: BeginWork raises OnWorkBegin only for the outermost begin of a
    // mode and zeroes its position; DoWork adds to the position and raises
    // OnWork while a begin is open; EndWork raises OnWorkEnd for the outermost
    // end. With a work target all three are forwarded to it instead.
    void BeginWork(TWorkMode AWorkMode, int64_t ASize = 0);
    void DoWork(TWorkMode AWorkMode, int64_t ACount);
    void EndWork(TWorkMode AWorkMode);
    // The component that receives this one's progress; none by default. Borrowed.
    TIdComponent* WorkTarget() const { return FWorkTarget; }
    void SetWorkTarget(TIdComponent* AValue) { FWorkTarget = AValue; }

    // Raises OnStatus with the status's text, filled with AArg where it has a place.
    void DoStatus(TIdStatus AStatus, const std::string& AArg = {});
    static std::string StatusText(TIdStatus AStatus, const std::string& AArg = {});

protected:
    // AComponent, linked by FreeNotification, is being destroyed: forget it.
    virtual void Notification(TIdComponent& AComponent) {}
    // Loading from the stored layout has finished.
    virtual void Loaded() {}

private:
    struct TWorkInfo {
        int64_t Position = 0;
        int64_t Max = 0;
        int Level = 0;
    };

    TIdStackUse FStackUse;
    std::string FName;
    bool FLoading = false;
    TIdComponent* FWorkTarget = nullptr;
    TWorkInfo FWorkInfos[2];
    std::vector<TIdComponent*> FFreeNotifies;
};
