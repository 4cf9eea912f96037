/*
 * Keeps the socket in a shared TSocket, and each call first copies that pointer under FLock
 * through Use, so the descriptor stays open until the call returns. Bind, Accept and Connect read
 * the local and peer addresses back from the stack. Bind takes a port from the client range when
 * Port is 0, and otherwise binds the fixed port with address reuse. TIdSocketHandles owns handles
 * made with its default port.
 */
#include "Core/IdSocketHandle.h"

#include <errno.h>

#include <algorithm>
#include <string>

#include "Platform/IdClock.h"
#include "Platform/IdSocketError.h"

// The socket number lives as long as any call still uses it; the last user
// releases it. CloseSocket only drops the handle's own reference.
struct TIdSocketHandle::TSocket {
    explicit TSocket(TIdStackSocketHandle AHandle) : Handle(AHandle) {}
    // This runs when the last shared copy goes, so the stack's Close can happen on another thread
    // after CloseSocket has returned.
    ~TSocket() { TIdStack::Instance().Close(Handle); }
    TIdStackUse StackUse;
    TIdStackSocketHandle Handle;
    int ReceiveTimeout = 0;  // the socket's SO_RCVTIMEO in ms, 0 for none; its reader's alone
};

TIdSocketHandle::TIdSocketHandle(TIdSocketHandles* ACollection) {
    if (ACollection) FPort = ACollection->DefaultPort();
}

TIdSocketHandle::~TIdSocketHandle() {
    CloseSocket();
}

void TIdSocketHandle::Assign(const TIdSocketHandle& ASource) {
    if (&ASource == this) return;
    FIP = ASource.FIP;
    FPort = ASource.FPort;
    FPeerIP = ASource.FPeerIP;
    FPeerPort = ASource.FPeerPort;
    FIPVersion = ASource.FIPVersion;
}

std::shared_ptr<TIdSocketHandle::TSocket> TIdSocketHandle::Use() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FSocket;
}

std::shared_ptr<TIdSocketHandle::TSocket> TIdSocketHandle::UseOrRaise() const {
    auto s = Use();
    // A closed handle raises the stack's not-a-socket error here, while the receive and readable
    // calls throw EIdConnClosedGracefully instead.
    if (!s) TIdStack::RaiseSocketError(Id::Id_WSAENOTSOCK);
    return s;
}

bool TIdSocketHandle::HandleAllocated() const {
    return Use() != nullptr;
}

TIdStackSocketHandle TIdSocketHandle::Handle() const {
    auto s = Use();
    return s ? s->Handle : Id_INVALID_SOCKET;
}

void TIdSocketHandle::AllocateSocket(int AType, int AProtocol) {
    if (HandleAllocated()) {
        CloseSocket();
        // Reopening clears both the local and the peer addresses, so the new socket starts without
        // the old port.
        Reset();
    }
    // The socket is made before FLock is taken; if NewSocketHandle throws, FSocket keeps its
    // earlier value.
    auto s = std::make_shared<TSocket>(TIdStack::Instance().NewSocketHandle(FIPVersion, AType, AProtocol));
    std::lock_guard<std::mutex> lock(FLock);
    FSocket = std::move(s);
    // A fresh socket has no SO_REUSEADDR yet, so Bind will set it again.
    FReuseSet = false;
}

void TIdSocketHandle::CloseSocket() {
    std::shared_ptr<TSocket> s;
    {
        std::lock_guard<std::mutex> lock(FLock);
        // Moving the pointer out makes new calls see the handle closed at once; the local copy is
        // released after the lock.
        s = std::move(FSocket);
        // Shut down under the lock so a racing Connect read-back sees it closed;
        // this also wakes any thread blocked on the socket.
        if (s) TIdStack::Instance().Shutdown(s->Handle);
    }
}

void TIdSocketHandle::Shutdown() {
    std::lock_guard<std::mutex> lock(FLock);
    if (FSocket) TIdStack::Instance().Shutdown(FSocket->Handle);
}

int TIdSocketHandle::TryBind(std::shared_ptr<TSocket>& ASocket) {
    try {
        TIdStack::Instance().Bind(ASocket->Handle, FIP, FPort, FIPVersion);
        return 0;
    } catch (const EIdSocketError& e) {
        return e.LastError() != 0 ? e.LastError() : -1;
    }
}

std::string TIdSocketHandle::BindFailureText(int ALastError, int APort) {
    // This default text is used for a port in use, and when the stack gives no text for the error.
    const std::string text = EIdCouldNotBindSocket().what();
    if (ALastError == Id::SocketErrorFromErrno(EACCES))
        // Linux keeps the ports below 1024 for root; a free port 25 then
        // fails here, and "already in use" would send the user hunting for a
        // listener that does not exist.
        return "Could not bind socket. Port " + std::to_string(APort) +
               " needs root or the CAP_NET_BIND_SERVICE capability (README: sudo setcap "
               "cap_net_bind_service=+ep <program file>).";
    if (ALastError == Id::SocketErrorFromErrno(EADDRINUSE)) return text;
    const std::string reason = Id::SocketErrorText(ALastError);
    return reason.empty() ? text : "Could not bind socket. " + reason;
}

void TIdSocketHandle::Bind() {
    auto s = UseOrRaise();
    auto& stack = TIdStack::Instance();
    auto range = [this] {
        return " (" + std::to_string(FClientPortMin) + " - " + std::to_string(FClientPortMax) + ")";
    };
    // Range binding is used only without a fixed port. For example, min 5000 and max 5002 try
    // 5002, 5001, then 5000, keeping the first that binds; a max below min is rejected before any
    // attempt.
    if (FPort == 0 && FClientPortMin != 0 && FClientPortMax != 0) {
        if (FClientPortMax < FClientPortMin) throw EIdInvalidPortRange("Invalid Port Range" + range());
        bool bound = false;
        for (int port = FClientPortMax; port >= FClientPortMin && !bound; --port) {
            FPort = port;
            bound = TryBind(s) == 0;
        }
        if (!bound) throw EIdCanNotBindPortInRange("Can not bind in port range" + range());
    } else {
        // Linux refuses a fixed port while old connections of it linger in
        // TIME_WAIT; address reuse gives the rebinding other platforms allow by
        // default, and still never lets two listeners share a port.
        if (FPort != 0 && !FReuseSet) {
            // This is skipped when SetSockOpt already set SO_REUSEADDR. A failure to set it is
            // ignored, and the bind below reports any real error.
            try {
                stack.SetSocketOption(s->Handle, Id_SOL_SOCKET, Id_SO_REUSEADDR, 1);
            } catch (const EIdSocketError&) {
            }
        }
        if (const int err = TryBind(s)) throw EIdCouldNotBindSocket(BindFailureText(err, FPort));
    }
    // Reading back the bound address tells a port-0 bind which port the system chose.
    stack.GetSocketName(s->Handle, FIP, FPort);
}

void TIdSocketHandle::Listen(int ABacklog) {
    TIdStack::Instance().Listen(UseOrRaise()->Handle, ABacklog);
}

bool TIdSocketHandle::Accept(TIdSocketHandle& AListener) {
    // Old addresses are cleared first, so an accept that returns false leaves none behind.
    Reset();
    auto listener = AListener.UseOrRaise();
    auto& stack = TIdStack::Instance();
    TIdStackSocketHandle h = stack.Accept(listener->Handle);
    if (h == Id_INVALID_SOCKET) return false;
    auto s = std::make_shared<TSocket>(h);
    FIPVersion = AListener.FIPVersion;
    stack.GetSocketName(h, FIP, FPort);
    stack.GetPeerName(h, FPeerIP, FPeerPort);
    // The old socket is closed only after the new one's addresses are read; then the accepted
    // socket is installed under the lock.
    CloseSocket();
    std::lock_guard<std::mutex> lock(FLock);
    FSocket = std::move(s);
    return true;
}

void TIdSocketHandle::SetPeer(const std::string& AIP, int APort, TIdIPVersion AIPVersion) {
    FPeerIP = AIP;
    FPeerPort = APort;
    FIPVersion = AIPVersion;
}

void TIdSocketHandle::Connect() {
    auto s = UseOrRaise();
    TIdStack::Instance().Connect(s->Handle, FPeerIP, FPeerPort, FIPVersion);
    // Addresses are read back only if no other thread closed the handle during the blocking
    // connect; the reads use the local copy s, which is still alive.
    std::lock_guard<std::mutex> lock(FLock);
    if (FSocket) {
        TIdStack::Instance().GetSocketName(s->Handle, FIP, FPort);
        TIdStack::Instance().GetPeerName(s->Handle, FPeerIP, FPeerPort);
    }
}

bool TIdSocketHandle::ConnectWithin(int AMSec) {
    if (AMSec < 0) {
        Connect();
        return true;
    }
    auto s = UseOrRaise();
    auto& stack = TIdStack::Instance();
    bool done = stack.StartConnect(s->Handle, FPeerIP, FPeerPort, FIPVersion);
    // Each wait is at most 125 ms and never runs past the limit: with AMSec 300 and 250 spent, it
    // waits min(125, 50) = 50.
    uint32_t start = Id::Ticks();
    while (!done) {
        uint32_t spent = Id::GetTickDiff(start, Id::Ticks());
        if (spent >= uint32_t(AMSec)) return false;
        done = stack.WaitConnected(s->Handle, std::min(125, AMSec - int(spent)));
    }
    std::lock_guard<std::mutex> lock(FLock);
    if (FSocket) {
        stack.GetSocketName(s->Handle, FIP, FPort);
        stack.GetPeerName(s->Handle, FPeerIP, FPeerPort);
    }
    return true;
}

int64_t TIdSocketHandle::Send(const void* ABuffer, std::size_t ACount) {
    auto s = UseOrRaise();
    return TIdStack::Instance().Send(s->Handle, ABuffer, ACount);
}

int64_t TIdSocketHandle::Send(const std::string& ABytes, std::size_t AOffset, std::size_t ACount) {
    // An offset past the end is clamped, so 10 bytes at offset 12 sends a zero count; ACount is
    // cut to the bytes left after the offset.
    if (AOffset > ABytes.size()) AOffset = ABytes.size();
    return Send(ABytes.data() + AOffset, std::min(ACount, ABytes.size() - AOffset));
}

int64_t TIdSocketHandle::SendNoWait(const void* ABuffer, std::size_t ACount) {
    auto s = UseOrRaise();
    return TIdStack::Instance().Send(s->Handle, ABuffer, ACount, true);
}

int64_t TIdSocketHandle::Receive(void* ABuffer, std::size_t ACount) {
    auto s = UseOrRaise();
    return TIdStack::Instance().Receive(s->Handle, ABuffer, ACount);
}

int64_t TIdSocketHandle::ReceiveNoWait(void* ABuffer, std::size_t ACount) {
    auto s = Use();
    if (!s) throw EIdConnClosedGracefully();
    return TIdStack::Instance().Receive(s->Handle, ABuffer, ACount, true);
}

int64_t TIdSocketHandle::ReceiveWithin(void* ABuffer, std::size_t ACount, int AMSec) {
    auto s = Use();
    if (!s) throw EIdConnClosedGracefully();
    return TIdStack::Instance().ReceiveWithin(s->Handle, ABuffer, ACount, AMSec, s->ReceiveTimeout);
}

bool TIdSocketHandle::Readable(int AMSec) {
    auto s = Use();
    if (!s) throw EIdConnClosedGracefully();
    return TIdStack::Instance().Readable(s->Handle, AMSec);
}

bool TIdSocketHandle::Writable(int AMSec) {
    auto s = UseOrRaise();
    return TIdStack::Instance().Writable(s->Handle, AMSec);
}

void TIdSocketHandle::SetSockOpt(int ALevel, int AName, int AValue) {
    auto s = UseOrRaise();
    TIdStack::Instance().SetSocketOption(s->Handle, ALevel, AName, AValue);
    // This records that the caller set reuse, so Bind does not set it over the caller's value.
    if (ALevel == Id_SOL_SOCKET && AName == Id_SO_REUSEADDR) FReuseSet = true;
}

void TIdSocketHandle::Reset(bool AResetLocal) {
    FPeerIP.clear();
    FPeerPort = 0;
    if (AResetLocal) {
        FIP.clear();
        FPort = 0;
    }
}

void TIdSocketHandle::SetIPVersion(TIdIPVersion AValue) {
    if (AValue == FIPVersion) return;
    // Setting the same version is allowed even while a socket is open, since it returns before
    // this check.
    if (HandleAllocated()) throw EIdCannotSetIPVersionWhenConnected();
    FIPVersion = AValue;
}

TIdSocketHandle& TIdSocketHandles::Add() {
    FItems.push_back(std::make_unique<TIdSocketHandle>(this));
    return *FItems.back();
}

void TIdSocketHandles::Delete(int AIndex) {
    FItems.erase(FItems.begin() + AIndex);
}

void TIdSocketHandles::Assign(const TIdSocketHandles& ASource) {
    if (&ASource == this) return;
    FItems.clear();
    // Each copy is first made with this collection's default port, then Assign overwrites Port
    // with the source's.
    for (auto& item : ASource.FItems) Add().Assign(*item);
}
