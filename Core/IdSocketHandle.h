#pragma once
// One socket with its local and peer addresses (TIdSocketHandle), and the
// owned collection of them a server listens on (TIdSocketHandles).
//
// A handle is used by one thread, except CloseSocket, which another thread may
// call to end a blocked wait, receive, accept or connect: the socket is shut
// down at once, and its number is released only when no call on it is running
// any more, so a woken thread never touches a reused descriptor.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Core/IdStack.h"

class TIdSocketHandles;

class TIdSocketHandle {
public:
    // An item of ACollection takes the collection's default port.
    explicit TIdSocketHandle(TIdSocketHandles* ACollection = nullptr);
    // Closes the socket.
    ~TIdSocketHandle();
    TIdSocketHandle(const TIdSocketHandle&) = delete;
    TIdSocketHandle& operator=(const TIdSocketHandle&) = delete;

    // Copies IP, Port, peer address, peer port and IPVersion (not the socket).
    void Assign(const TIdSocketHandle& ASource);

    // Closes any socket held, then opens a new one of IPVersion. Throws EIdSocketError.
    void AllocateSocket(int AType = Id_SOCK_STREAM, int AProtocol = 0);
    // Shuts the socket down and closes it; nothing when closed. Any thread.
    void CloseSocket();
    // Shuts the socket down without closing it: blocked calls on it return,
    // later ones fail; nothing when closed. Any thread.
    void Shutdown();
    // Binds with the port-range rule. Throws EIdInvalidPortRange,
    // EIdCanNotBindPortInRange, EIdCouldNotBindSocket (its text names the
    // cause: BindFailureText).
    void Bind();
    void Listen(int ABacklog = 15);
    // Accepts one pending connection of AListener into this handle and reads
    // back both addresses; false when none came back (listener closed).
    bool Accept(TIdSocketHandle& AListener);
    // The text of EIdCouldNotBindSocket for socket error ALastError on APort:
    // "Could not bind socket. Address and port are already in use." for a
    // port in use; for a port the process may not bind (a port below 1024
    // without root), what it needs and the README's setcap command; otherwise
    // the socket error's text after "Could not bind socket. ".
    static std::string BindFailureText(int ALastError, int APort);
    void SetPeer(const std::string& AIP, int APort, TIdIPVersion AIPVersion);
    // Connects to the peer (blocking), then reads back both addresses.
    void Connect();
    // Connects with a time limit in milliseconds (-1: none), waiting in steps of
    // at most 125 ms. False when the limit passed first (the connect is left
    // pending; close the socket). Throws the connect's socket error.
    bool ConnectWithin(int AMSec);
    // Bytes taken from ABuffer. Throws EIdSocketError (EIdNotASocket when closed).
    int64_t Send(const void* ABuffer, std::size_t ACount);
    int64_t Send(const std::string& ABytes, std::size_t AOffset, std::size_t ACount);
    // Without waiting: the bytes the socket takes at once, -1 when it has no
    // room. Throws EIdSocketError (EIdNotASocket when closed).
    int64_t SendNoWait(const void* ABuffer, std::size_t ACount);
    // Bytes received, 0 when the peer has closed. Throws EIdSocketError.
    int64_t Receive(void* ABuffer, std::size_t ACount);
    // Without waiting: -1 when nothing has arrived. Throws EIdSocketError,
    // EIdConnClosedGracefully on a closed handle (as Readable does).
    int64_t ReceiveNoWait(void* ABuffer, std::size_t ACount);
    // Bytes received within AMSec (-1: no limit), 0 when the peer has
    // closed, -1 when the limit passed first: one call where Readable and
    // Receive take two. For the one thread that reads the socket. Throws
    // EIdSocketError, EIdConnClosedGracefully on a closed handle.
    int64_t ReceiveWithin(void* ABuffer, std::size_t ACount, int AMSec);
    // Whether bytes (or the close) can be received within AMSec (-1: no limit).
    // Throws EIdConnClosedGracefully on a closed handle.
    bool Readable(int AMSec = -1);
    // Whether a send can take bytes (or fail at once) within AMSec (-1: no
    // limit). Throws EIdNotASocket on a closed handle.
    bool Writable(int AMSec = -1);
    void SetSockOpt(int ALevel, int AName, int AValue);
    // Forgets addresses: peer always, local ones when AResetLocal.
    void Reset(bool AResetLocal = true);

    bool HandleAllocated() const;
    // The socket number, or Id_INVALID_SOCKET. Only for logging and identity.
    TIdStackSocketHandle Handle() const;

    int ClientPortMin() const { return FClientPortMin; }
    void SetClientPortMin(int AValue) { FClientPortMin = AValue; }
    int ClientPortMax() const { return FClientPortMax; }
    void SetClientPortMax(int AValue) { FClientPortMax = AValue; }
    const std::string& IP() const { return FIP; }
    void SetIP(const std::string& AValue) { FIP = AValue; }
    int Port() const { return FPort; }
    void SetPort(int AValue) { FPort = AValue; }
    const std::string& PeerIP() const { return FPeerIP; }
    int PeerPort() const { return FPeerPort; }
    TIdIPVersion IPVersion() const { return FIPVersion; }
    // Throws EIdCannotSetIPVersionWhenConnected while a socket is open.
    void SetIPVersion(TIdIPVersion AValue);

private:
    struct TSocket;
    std::shared_ptr<TSocket> Use() const;
    std::shared_ptr<TSocket> UseOrRaise() const;
    // 0 when bound, else the socket error number.
    int TryBind(std::shared_ptr<TSocket>& ASocket);

    TIdStackUse FStackUse;
    int FClientPortMin = 0;
    int FClientPortMax = 0;
    mutable std::mutex FLock;
    std::shared_ptr<TSocket> FSocket;
    std::string FIP;
    std::string FPeerIP;
    int FPort = 0;
    int FPeerPort = 0;
    TIdIPVersion FIPVersion = Id_IPv4;
    bool FReuseSet = false;
};

class TIdSocketHandles {
public:
    explicit TIdSocketHandles(int ADefaultPort = 0) : FDefaultPort(ADefaultPort) {}

    // Adds a handle with the default port; the collection owns it.
    TIdSocketHandle& Add();
    int Count() const { return int(FItems.size()); }
    TIdSocketHandle& Items(int AIndex) { return *FItems.at(std::size_t(AIndex)); }
    TIdSocketHandle& operator[](int AIndex) { return Items(AIndex); }
    void Delete(int AIndex);
    void Clear() { FItems.clear(); }
    // Replaces the items by copies (Assign) of ASource's items.
    void Assign(const TIdSocketHandles& ASource);
    // Port given to items added from now on; existing items keep theirs.
    int DefaultPort() const { return FDefaultPort; }
    void SetDefaultPort(int AValue) { FDefaultPort = AValue; }

    auto begin() { return FItems.begin(); }
    auto end() { return FItems.end(); }

private:
    int FDefaultPort;
    std::vector<std::unique_ptr<TIdSocketHandle>> FItems;
};
