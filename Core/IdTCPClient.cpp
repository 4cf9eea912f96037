/*
 * The outgoing TCP client. Connect checks the abort flag and the required settings, makes a
 * managed stack handler when none is attached, pushes the client's settings into it and opens it.
 * A failure guard closes the handler and drops a managed one. Each setter stores its value and
 * also passes it on to any attached handler or socket. The abort flag and the handler pointer
 * share FAbortLock, so an Abort that comes before a handler exists is applied as soon as one is
 * attached.
 */
#include "Core/IdTCPClient.h"

#include "Core/IdExceptionCore.h"
#include "Platform/IdScopeExit.h"

TIdTCPClientCustom::TIdTCPClientCustom() = default;

void TIdTCPClientCustom::Connect(const std::string& AHost, int APort) {
    SetHost(AHost);
    SetPort(APort);
    Connect();
}

void TIdTCPClientCustom::Connect() {
    // Checked first, so an abort made before Connect wins over every other precondition.
    if (Aborted()) throw EIdConnectionAborted();
    if (IsConnected()) throw EIdAlreadyConnected();
    if (FHost.empty()) throw EIdHostRequired();
    if (FPort == 0) throw EIdPortRequired();
    if (!IOHandler()) {
        auto h = std::make_unique<TIdIOHandlerStack>();
        // The handler's status events reach the client's OnStatus with the handler as sender.
        h->OnStatus = [this](TIdComponent& ASender, TIdStatus AStatus, const std::string& AText) {
            if (OnStatus) OnStatus(ASender, AStatus, AText);
        };
        SetIOHandler(std::move(h));
    }
    auto undo = Id::OnFailure([this] {
        if (IOHandler()) {
            try {
                IOHandler()->Close();
            } catch (...) {  // the connect's own error is the one to report
            }
            // Only a managed handler is detached. A handler set by the caller stays attached,
            // closed.
            if (ManagedIOHandler()) SetIOHandler(nullptr);
        }
    });
    // The settings are copied again, so the handler carries the client's current values even if
    // some were changed on the handler directly after it was attached.
    CopySettings();
    IOHandler()->Open();
    if (auto* i = IOHandler()->Intercept()) i->ConnectHook(*this);
    DoStatus(hsConnected);
    DoOnConnected();
}

void TIdTCPClientCustom::DoOnConnected() {
    if (OnConnected) OnConnected(*this);
}

void TIdTCPClientCustom::SetIOHandler(TIdIOHandler* AValue) {
    {
        std::lock_guard<std::mutex> lock(FAbortLock);
        TIdTCPConnection::SetIOHandler(AValue);
        // Under the same lock as Abort, so an abort either reaches the old handler or is applied
        // to the new one, never lost in between.
        if (AValue && FAborted) AValue->Abort();
    }
    // Done outside the lock, which guards only the pointer and the flag.
    if (AValue) CopySettings();
}

void TIdTCPClientCustom::Abort() {
    std::lock_guard<std::mutex> lock(FAbortLock);
    FAborted = true;
    if (IOHandler()) IOHandler()->Abort();
}

void TIdTCPClientCustom::ResetAbort() {
    std::lock_guard<std::mutex> lock(FAbortLock);
    FAborted = false;
    if (IOHandler()) IOHandler()->ResetAbort();
}

bool TIdTCPClientCustom::Aborted() const {
    std::lock_guard<std::mutex> lock(FAbortLock);
    return FAborted;
}

void TIdTCPClientCustom::CopySettings() {
    TIdIOHandler* h = IOHandler();
    if (!h) return;
    // Destination goes first, so the Port and Host set after it win.
    if (!FDestination.empty()) h->SetDestination(FDestination);
    h->SetPort(FPort);
    h->SetHost(FHost);
    h->SetConnectTimeout(FConnectTimeout);
    h->SetReadTimeout(FReadTimeout);
    h->SetSendTimeout(FSendTimeout);
    h->SetDeadline(FDeadline);
    if (auto* s = Socket()) {
        s->SetBoundIP(FBoundIP);
        s->SetBoundPort(FBoundPort);
        s->SetBoundPortMin(FBoundPortMin);
        s->SetBoundPortMax(FBoundPortMax);
        s->SetIPVersion(FIPVersion);
        s->SetReuseSocket(FReuseSocket);
        // Each handler is bound to a member pointer, so the client event is read when the socket
        // fires it. Later assignments to the client's events take effect without copying again.
        auto forward = [this](TNotifyEvent TIdTCPClientCustom::*AEvent) {
            return [this, AEvent](TIdComponent&) {
                if (this->*AEvent) (this->*AEvent)(*this);
            };
        };
        s->OnBeforeBind = forward(&TIdTCPClientCustom::OnBeforeBind);
        s->OnAfterBind = forward(&TIdTCPClientCustom::OnAfterBind);
        s->OnSocketAllocated = forward(&TIdTCPClientCustom::OnSocketAllocated);
    }
}

void TIdTCPClientCustom::SetHost(const std::string& AValue) {
    FHost = AValue;
    if (IOHandler()) IOHandler()->SetHost(AValue);
}

void TIdTCPClientCustom::SetPort(int AValue) {
    FPort = AValue;
    if (IOHandler()) IOHandler()->SetPort(AValue);
}

void TIdTCPClientCustom::SetDestination(const std::string& AValue) {
    FDestination = AValue;
    if (IOHandler()) {
        IOHandler()->SetDestination(AValue);
        // The handler splits the destination, and Host and Port are read back from it. Without a
        // handler, FHost and FPort keep their values until CopySettings copies the destination
        // over them in the handler.
        FHost = IOHandler()->Host();
        FPort = IOHandler()->Port();
    }
}

void TIdTCPClientCustom::SetIPVersion(TIdIPVersion AValue) {
    FIPVersion = AValue;
    if (Socket()) Socket()->SetIPVersion(AValue);
}

void TIdTCPClientCustom::SetConnectTimeout(int AValue) {
    FConnectTimeout = AValue;
    if (IOHandler()) IOHandler()->SetConnectTimeout(AValue);
}

int TIdTCPClientCustom::ReadTimeout() const {
    // The handler's value wins, so a time-out changed on the handler directly is the one reported.
    return IOHandler() ? IOHandler()->ReadTimeout() : FReadTimeout;
}

void TIdTCPClientCustom::SetReadTimeout(int AValue) {
    FReadTimeout = AValue;
    if (IOHandler()) IOHandler()->SetReadTimeout(AValue);
}

void TIdTCPClientCustom::SetSendTimeout(int AValue) {
    FSendTimeout = AValue;
    if (IOHandler()) IOHandler()->SetSendTimeout(AValue);
}

void TIdTCPClientCustom::SetDeadline(TIdDeadline AValue) {
    FDeadline = AValue;
    if (IOHandler()) IOHandler()->SetDeadline(AValue);
}

void TIdTCPClientCustom::SetBoundIP(const std::string& AValue) {
    FBoundIP = AValue;
    if (Socket()) Socket()->SetBoundIP(AValue);
}

void TIdTCPClientCustom::SetBoundPort(int AValue) {
    FBoundPort = AValue;
    if (Socket()) Socket()->SetBoundPort(AValue);
}

void TIdTCPClientCustom::SetBoundPortMin(int AValue) {
    FBoundPortMin = AValue;
    if (Socket()) Socket()->SetBoundPortMin(AValue);
}

void TIdTCPClientCustom::SetBoundPortMax(int AValue) {
    FBoundPortMax = AValue;
    if (Socket()) Socket()->SetBoundPortMax(AValue);
}

TIdReuseSocket TIdTCPClientCustom::ReuseSocket() const {
    return Socket() ? Socket()->ReuseSocket() : FReuseSocket;
}

void TIdTCPClientCustom::SetReuseSocket(TIdReuseSocket AValue) {
    FReuseSocket = AValue;
    if (Socket()) Socket()->SetReuseSocket(AValue);
}
