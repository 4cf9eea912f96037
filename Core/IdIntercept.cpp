/*
 * Passes connection events along a chain of intercepts. Receive runs from the wire end inward and
 * send outward. Connect runs outward after this stage's event, and disconnect inward before it.
 * SetIntercept refuses cycles, and free notifications let Notification forget a chained intercept
 * or connection that is destroyed.
 */
#include "Core/IdIntercept.h"

void TIdConnectionIntercept::ConnectHook(TIdComponent& AConnection) {
    FConnection = &AConnection;
    if (OnConnect) OnConnect(*this);
    if (FIntercept) FIntercept->ConnectHook(AConnection);
}

void TIdConnectionIntercept::DisconnectHook() {
    if (FIntercept) FIntercept->DisconnectHook();
    if (OnDisconnect) OnDisconnect(*this);
    FConnection = nullptr;
}

void TIdConnectionIntercept::ReceiveHook(std::string& ABuffer) {
    if (FIntercept) FIntercept->ReceiveHook(ABuffer);
    if (OnReceive) OnReceive(*this, ABuffer);
}

void TIdConnectionIntercept::SendHook(std::string& ABuffer) {
    if (OnSend) OnSend(*this, ABuffer);
    if (FIntercept) FIntercept->SendHook(ABuffer);
}

void TIdConnectionIntercept::SetIntercept(TIdConnectionIntercept* AValue) {
    if (AValue == FIntercept) return;
    // Walks the new chain to its end; linking A to B when B already leads to A would make the
    // hooks recurse forever.
    for (auto* i = AValue; i; i = i->FIntercept)
        if (i == this) throw EIdInterceptCircularLink(ClassName() + ": Circular links are not allowed");
    if (FIntercept) RemoveFreeNotification(*FIntercept);
    FIntercept = AValue;
    if (FIntercept) FreeNotification(*FIntercept);
}

void TIdConnectionIntercept::Notification(TIdComponent& AComponent) {
    if (&AComponent == FIntercept) FIntercept = nullptr;
    if (&AComponent == FConnection) FConnection = nullptr;
}
