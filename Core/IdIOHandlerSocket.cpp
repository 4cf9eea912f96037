/*
 * Gives the socket-owning I/O handler its socket lifecycle. Open makes or resets the handle and
 * connects when a host and port are set. ConnectToPeer allocates and binds the local end. Close
 * and Abort act on the handle around the base handler's own steps. Wherever the handle is created
 * FAbortLock is held, so Abort on another thread sees either no handle or a finished one.
 */
#include "Core/IdIOHandlerSocket.h"

TIdIOHandlerSocket::TIdIOHandlerSocket() = default;

// The socket goes before the base parts it may still be reported to.
TIdIOHandlerSocket::~TIdIOHandlerSocket() {
    FBinding.reset();
}

void TIdIOHandlerSocket::Open() {
    TIdIOHandler::Open();
    // A later Open keeps the same handle object, closed and reset, so a pointer taken from
    // Binding() stays valid.
    if (!FBinding) {
        std::lock_guard<std::mutex> lock(FAbortLock);
        FBinding = std::make_unique<TIdSocketHandle>();
    } else {
        FBinding->CloseSocket();
        FBinding->Reset();
    }
    FBinding->SetClientPortMin(FBoundPortMin);
    FBinding->SetClientPortMax(FBoundPortMax);
    // Without a host or a positive port no connection is attempted here.
    if (!Host().empty() && Port() > 0) ConnectToPeer();
}

void TIdIOHandlerSocket::Close() {
    if (FBinding) FBinding->CloseSocket();
    TIdIOHandler::Close();
}

bool TIdIOHandlerSocket::IsConnected() {
    // Unread buffered input keeps this reporting connected even after the socket handle is gone.
    return (FBinding && FBinding->HandleAllocated() && TIdIOHandler::IsConnected()) || !InputBufferIsEmpty();
}

int64_t TIdIOHandlerSocket::WriteFileContents(const std::string& AFileName) {
    return TIdIOHandler::WriteFileContents(AFileName);
}

void TIdIOHandlerSocket::Abort() {
    // Holding the lock keeps Abort out while ConnectToPeer checks FAborted right after allocating
    // the socket.
    std::lock_guard<std::mutex> lock(FAbortLock);
    TIdIOHandler::Abort();
    if (FBinding) FBinding->Shutdown();
}

void TIdIOHandlerSocket::ConnectToPeer() {
    if (FAborted) throw EIdConnectionAborted();
    if (!FBinding) {
        std::lock_guard<std::mutex> lock(FAbortLock);
        FBinding = std::make_unique<TIdSocketHandle>();
    }
    if (OnBeforeBind) OnBeforeBind(*this);
    FBinding->CloseSocket();
    FBinding->SetIPVersion(FIPVersion);
    FBinding->AllocateSocket(Id_SOCK_STREAM);
    {
        // An abort that came while there was no socket cuts the new one.
        std::lock_guard<std::mutex> lock(FAbortLock);
        if (FAborted) FBinding->Shutdown();
    }
    if (OnSocketAllocated) OnSocketAllocated(*this);
    if (!FBoundIP.empty()) FBinding->SetIP(FBoundIP);
    FBinding->SetPort(FBoundPort);
    FBinding->SetClientPortMin(FBoundPortMin);
    FBinding->SetClientPortMax(FBoundPortMax);
    if (FReuseSocket == rsTrue) FBinding->SetSockOpt(Id_SOL_SOCKET, Id_SO_REUSEADDR, 1);
    FBinding->Bind();
    FBinding->SetSockOpt(Id_SOL_TCP, Id_TCP_NODELAY, FUseNagle ? 0 : 1);
    if (OnAfterBind) OnAfterBind(*this);
}
