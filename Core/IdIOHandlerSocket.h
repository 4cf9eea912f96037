#pragma once
// An I/O handler over a socket handle it owns: the binding settings for the
// local end of outgoing connections and the socket side of Open and Close.
#include <memory>
#include <mutex>

#include "Core/IdIOHandler.h"
#include "Core/IdReuseSocket.h"
#include "Core/IdSocketHandle.h"

class TIdIOHandlerSocket : public TIdIOHandler {
public:
    TIdIOHandlerSocket();
    ~TIdIOHandlerSocket() override;

    // The socket handle, made by the first Open; null before. Owned.
    TIdSocketHandle* Binding() const { return FBinding.get(); }

    const std::string& BoundIP() const { return FBoundIP; }
    void SetBoundIP(const std::string& AValue) { FBoundIP = AValue; }
    int BoundPort() const { return FBoundPort; }
    void SetBoundPort(int AValue) { FBoundPort = AValue; }
    int BoundPortMin() const { return FBoundPortMin; }
    void SetBoundPortMin(int AValue) { FBoundPortMin = AValue; }
    int BoundPortMax() const { return FBoundPortMax; }
    void SetBoundPortMax(int AValue) { FBoundPortMax = AValue; }
    int DefaultPort() const { return FDefaultPort; }
    void SetDefaultPort(int AValue) { FDefaultPort = AValue; }
    TIdIPVersion IPVersion() const { return FIPVersion; }
    void SetIPVersion(TIdIPVersion AValue) { FIPVersion = AValue; }
    TIdReuseSocket ReuseSocket() const { return FReuseSocket; }
    void SetReuseSocket(TIdReuseSocket AValue) { FReuseSocket = AValue; }
    // Nagle's algorithm on (the no-delay option is set to the opposite).
    bool UseNagle() const { return FUseNagle; }
    void SetUseNagle(bool AValue) { FUseNagle = AValue; }

    // Raised on the connecting thread around binding the local socket.
    TNotifyEvent OnBeforeBind;
    TNotifyEvent OnAfterBind;
    TNotifyEvent OnSocketAllocated;

    // Base Open, then a fresh (unconnected) socket handle with the bound port
    // range; connects when Host is set and Port > 0.
    void Open() override;
    // Closes the socket handle first (any thread), then the base Close.
    void Close() override;
    // Any thread: shuts the socket down (a blocked receive, send or connect
    // returns at once); the descriptor stays open until the owning thread
    // closes the handler, so no other thread ever polls a reused number.
    void Abort() override;
    bool IsConnected() override;
    int64_t WriteFileContents(const std::string& AFileName) override;

    // Opens and binds the local socket: before-bind, socket, socket-allocated,
    // local address and port (or range), reuse, bind, no-delay, after-bind.
    // TIdIOHandlerStack adds resolving the peer and connecting.
    virtual void ConnectToPeer();

protected:
    int DestinationDefaultPort() const override { return FDefaultPort; }

    std::unique_ptr<TIdSocketHandle> FBinding;
    // Guards the making of FBinding and the socket it holds against Abort.
    std::mutex FAbortLock;

private:
    std::string FBoundIP;
    int FBoundPort = 0;
    int FBoundPortMin = 0;
    int FBoundPortMax = 0;
    int FDefaultPort = 0;
    TIdIPVersion FIPVersion = Id_IPv4;
    TIdReuseSocket FReuseSocket = rsOSDependent;
    bool FUseNagle = true;
};
