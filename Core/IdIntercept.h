#pragma once
// Connection intercepts: objects the I/O handler calls for every chunk it
// receives or sends and when the connection opens and closes. A chain of them
// forms a filter pipeline; the chained intercept (Intercept) is nearer to the
// wire. A server intercept makes one connection intercept per connection.
#include <functional>
#include <memory>
#include <string>

#include "Core/IdComponent.h"

class TIdConnectionIntercept;

using TIdInterceptNotifyEvent = std::function<void(TIdConnectionIntercept& ASender)>;
// The handler may replace the bytes; what it leaves goes to the next stage.
using TIdInterceptStreamEvent = std::function<void(TIdConnectionIntercept& ASender, std::string& ABuffer)>;

class TIdConnectionIntercept : public TIdComponent {
public:
    explicit TIdConnectionIntercept(bool AIsClient = false) : FIsClient(AIsClient) {}

    // Remembers AConnection (borrowed), raises OnConnect, then the chained
    // intercept's ConnectHook. Connection's thread.
    virtual void ConnectHook(TIdComponent& AConnection);
    // The chained intercept's DisconnectHook first, then OnDisconnect, then
    // forgets the connection.
    virtual void DisconnectHook();
    // The chained intercept first (nearer to the wire), then OnReceive.
    virtual void ReceiveHook(std::string& ABuffer);
    // OnSend first, then the chained intercept.
    virtual void SendHook(std::string& ABuffer);

    // The next intercept of the chain (borrowed; forgotten when it is destroyed).
    TIdConnectionIntercept* Intercept() const { return FIntercept; }
    // Throws EIdInterceptCircularLink ("<class name>: Circular links are not
    // allowed") when the chain from AValue leads back to this intercept.
    void SetIntercept(TIdConnectionIntercept* AValue);

    // The connection served, set by ConnectHook and cleared by DisconnectHook.
    TIdComponent* Connection() const { return FConnection; }
    bool IsClient() const { return FIsClient; }
    // Free for the user of the intercept; not owned.
    void* Data = nullptr;

    TIdInterceptNotifyEvent OnConnect;
    TIdInterceptNotifyEvent OnDisconnect;
    TIdInterceptStreamEvent OnReceive;
    TIdInterceptStreamEvent OnSend;

protected:
    void Notification(TIdComponent& AComponent) override;

private:
    TIdComponent* FConnection = nullptr;
    TIdConnectionIntercept* FIntercept = nullptr;
    bool FIsClient;
};

// Factory of connection intercepts, shared by all connections of a server:
// whatever it shares between the intercepts it makes it must lock itself.
class TIdServerIntercept : public TIdComponent {
public:
    virtual void InitIntercept() = 0;
    // A new connection intercept for AConnection; the caller owns it.
    virtual std::unique_ptr<TIdConnectionIntercept> AcceptConnection(TIdComponent& AConnection) = 0;
};
