#pragma once
// Server I/O handlers accept connections on a listening socket into fresh
// connection I/O handlers.
#include <memory>

#include "Core/IdComponent.h"
#include "Core/IdIOHandler.h"

class TIdSocketHandle;
class TIdThread;
class TIdYarn;
class TIdScheduler;

class TIdServerIOHandler : public TIdComponent {
public:
    // Waits for and accepts one connection on ABinding (a listening socket)
    // into a new I/O handler, owned by the caller. Returns null when
    // AListenerThread is stopped before a connection came. Listener thread;
    // throws socket errors.
    virtual std::unique_ptr<TIdIOHandler> AcceptClient(TIdSocketHandle& ABinding, TIdThread& AListenerThread,
                                                       TIdYarn* AYarn);
    // A new, unconnected I/O handler of the class this server handler makes.
    virtual std::unique_ptr<TIdIOHandler> MakeClientHandler() { return nullptr; }
    // Called by the server at switch-on and at switch-off.
    virtual void InitHandler() {}
    virtual void ShutdownHandler() {}
    // The scheduler the server runs its connections on (borrowed, may be null).
    virtual void AttachScheduler(TIdScheduler* AScheduler) { FScheduler = AScheduler; }
    TIdScheduler* Scheduler() const { return FScheduler; }

private:
    TIdScheduler* FScheduler = nullptr;
};

// Accepts on the socket layer into the socket handle of a socket I/O handler.
class TIdServerIOHandlerSocket : public TIdServerIOHandler {
public:
    // Opens a handler from MakeClientHandler, then polls ABinding every 250 ms
    // (checking whether the listener was stopped) until a connection is accepted.
    std::unique_ptr<TIdIOHandler> AcceptClient(TIdSocketHandle& ABinding, TIdThread& AListenerThread,
                                               TIdYarn* AYarn) override;
};

// Makes TIdIOHandlerStack handlers; the server's default.
class TIdServerIOHandlerStack : public TIdServerIOHandlerSocket {
public:
    std::unique_ptr<TIdIOHandler> MakeClientHandler() override;
};
