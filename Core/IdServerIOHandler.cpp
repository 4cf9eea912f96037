/*
 * The base server handler accepts nothing. The socket handler polls the listening socket in 250 ms
 * steps and rechecks the listener thread's stop flag between polls. The stack handler supplies
 * TIdIOHandlerStack handlers.
 */
#include "Core/IdServerIOHandler.h"

#include "Core/IdIOHandlerStack.h"
#include "Core/IdSocketHandle.h"
#include "Core/IdThread.h"

std::unique_ptr<TIdIOHandler> TIdServerIOHandler::AcceptClient(TIdSocketHandle&, TIdThread&, TIdYarn*) {
    return nullptr;
}

std::unique_ptr<TIdIOHandler> TIdServerIOHandlerSocket::AcceptClient(TIdSocketHandle& ABinding,
                                                                     TIdThread& AListenerThread, TIdYarn*) {
    std::unique_ptr<TIdIOHandler> handler = MakeClientHandler();
    auto* socketHandler = dynamic_cast<TIdIOHandlerSocket*>(handler.get());
    // A handler that is not socket-based cannot accept here, so the caller gets the same null as
    // for a stop.
    if (!socketHandler) return nullptr;
    socketHandler->Open();
    while (true) {
        if (AListenerThread.Stopped()) return nullptr;
        try {
            // A false Accept (listener closed) loops back to the stop check.
            if (ABinding.Readable(250) && socketHandler->Binding()->Accept(ABinding)) return handler;
        } catch (const std::exception&) {
            // The switch-off closes the listening socket under a waiting
            // listener; that is a stop, not an accept error.
            if (AListenerThread.Stopped()) return nullptr;
            throw;
        }
    }
}

std::unique_ptr<TIdIOHandler> TIdServerIOHandlerStack::MakeClientHandler() {
    return std::make_unique<TIdIOHandlerStack>();
}
