#pragma once
// The process-wide socket service: every socket call, name resolution and the
// translation of platform errors into EIdSocketError. Made when the first
// runtime component is made and freed when the last one goes (a use count under
// a global lock). All members are safe to call from any thread.
#include <cstdint>
#include <string>
#include <vector>

#include "Core/IdExceptionCore.h"

enum TIdIPVersion { Id_IPv4, Id_IPv6 };

// Platform socket number; Id_INVALID_SOCKET when there is none.
using TIdStackSocketHandle = int;
constexpr TIdStackSocketHandle Id_INVALID_SOCKET = -1;

// Option levels and names for SetSocketOption.
extern const int Id_SOL_SOCKET;
extern const int Id_SO_REUSEADDR;
extern const int Id_SOL_TCP;
extern const int Id_TCP_NODELAY;
extern const int Id_SOCK_STREAM;

// The socket error number of an operation that ran out of time ("Connection timed out.").
constexpr int Id_WSAETIMEDOUT = 10060;

// Most sockets one SelectReadable call accepts.
constexpr std::size_t Id_SOCKET_SET_SIZE = 64;

class TIdStack {
public:
    // Use count of the process-wide service. IncUsage makes it on the first use
    // (throws EIdStackInitializationFailed when the platform refuses); DecUsage
    // frees it with the last. Components call these from their constructor and
    // destructor; any thread.
    static void IncUsage();
    static void DecUsage();
    // The service; only valid while the use count is above 0.
    static TIdStack& Instance();

    // Local host name as read when the service was made.
    const std::string& HostName() const { return FHostName; }

    // A new socket of the family (stream sockets, default protocol). IPv6 sockets
    // are IPv6-only so an IPv6 wildcard binding can share its port with the IPv4
    // one. Throws EIdSocketError, EIdIPVersionUnsupported.
    TIdStackSocketHandle NewSocketHandle(TIdIPVersion AIPVersion, int AType, int AProtocol = 0);
    // Binds to AIP (empty: any address of the family) and APort (0: any free port).
    void Bind(TIdStackSocketHandle ASocket, const std::string& AIP, int APort, TIdIPVersion AIPVersion);
    void Listen(TIdStackSocketHandle ASocket, int ABacklog);
    // Accepts one pending connection; returns Id_INVALID_SOCKET when the accept
    // failed because the listening socket was closed or shut down, else throws.
    TIdStackSocketHandle Accept(TIdStackSocketHandle ASocket);
    // Blocking connect to AIP (an address text, not a name).
    void Connect(TIdStackSocketHandle ASocket, const std::string& AIP, int APort, TIdIPVersion AIPVersion);
    // Starts a connect without blocking. Returns true when already connected,
    // false while it is in progress (finish it with WaitConnected).
    bool StartConnect(TIdStackSocketHandle ASocket, const std::string& AIP, int APort,
                      TIdIPVersion AIPVersion);
    // Waits up to AMSec for a started connect: true when it completed (then the
    // socket is blocking again), false when still pending. Throws the connect's error.
    bool WaitConnected(TIdStackSocketHandle ASocket, int AMSec);
    // Bytes taken; never raises SIGPIPE. With ADontWait the call does not
    // block and returns -1 when the socket has no room. Throws EIdSocketError.
    int64_t Send(TIdStackSocketHandle ASocket, const void* ABuffer, std::size_t ACount,
                 bool ADontWait = false);
    // Bytes received, 0 when the peer has closed. Throws EIdSocketError.
    // With ADontWait: -1 when nothing can be received at once.
    int64_t Receive(TIdStackSocketHandle ASocket, void* ABuffer, std::size_t ACount, bool ADontWait = false);
    // Bytes received within AMSec (-1: no limit), 0 when the peer has closed,
    // -1 when the limit passed first. The receive itself waits, ended by the
    // socket's receive time-out; AMSecSet is the time-out the socket has (0:
    // none), changed only when it would end this wait late or far too early.
    // Blocking sockets only. Throws EIdSocketError.
    int64_t ReceiveWithin(TIdStackSocketHandle ASocket, void* ABuffer, std::size_t ACount, int AMSec,
                          int& AMSecSet);
    // Shuts down both directions, which wakes a thread blocked in a wait, a
    // receive, an accept or a connect on the socket. Errors are ignored.
    void Shutdown(TIdStackSocketHandle ASocket);
    // Releases the socket number. Errors are ignored.
    void Close(TIdStackSocketHandle ASocket);
    // Whether the socket is readable (or closed) within AMSec; -1 waits without limit.
    bool Readable(TIdStackSocketHandle ASocket, int AMSec);
    // Whether a send can take bytes (or fail at once) within AMSec; -1 waits without limit.
    bool Writable(TIdStackSocketHandle ASocket, int AMSec);
    // Waits for any of at most Id_SOCKET_SET_SIZE sockets to be readable and
    // returns those that are (empty on time-out). Throws EIdStackSetSizeExceeded.
    std::vector<TIdStackSocketHandle> SelectReadable(const std::vector<TIdStackSocketHandle>& ASockets,
                                                     int AMSec);
    void SetSocketOption(TIdStackSocketHandle ASocket, int ALevel, int AName, int AValue);
    void GetSocketName(TIdStackSocketHandle ASocket, std::string& VIP, int& VPort);
    void GetPeerName(TIdStackSocketHandle ASocket, std::string& VIP, int& VPort);

    // Address text for a host: "LOCALHOST" (any case) and dotted quads without a
    // lookup for IPv4, IPv6 literals as given; otherwise the first address the
    // platform's lookup gives. Throws EIdSocketError (11001 "Host not found."),
    // EIdIPv6Unavailable, EIdIPVersionUnsupported.
    std::string ResolveHost(const std::string& AHost, TIdIPVersion AIPVersion);
    // Whether IPv6 sockets can be made here.
    bool SupportsIPv6();

    // Raises the socket error for a socket error number (EIdNotASocket for 10038).
    [[noreturn]] static void RaiseSocketError(int ANumber);
    // Raises the socket error for the calling thread's current errno.
    [[noreturn]] static void RaiseLastSocketError();

    static uint16_t HostToNetwork(uint16_t AValue);
    static uint32_t HostToNetwork(uint32_t AValue);
    static uint64_t HostToNetwork(uint64_t AValue);
    static uint16_t NetworkToHost(uint16_t AValue) { return HostToNetwork(AValue); }
    static uint32_t NetworkToHost(uint32_t AValue) { return HostToNetwork(AValue); }
    static uint64_t NetworkToHost(uint64_t AValue) { return HostToNetwork(AValue); }

    TIdStack(const TIdStack&) = delete;
    TIdStack& operator=(const TIdStack&) = delete;

private:
    TIdStack();
    std::string FHostName;
};

// Keeps the socket service alive for as long as the holder lives.
class TIdStackUse {
public:
    TIdStackUse() { TIdStack::IncUsage(); }
    ~TIdStackUse() { TIdStack::DecUsage(); }
    TIdStackUse(const TIdStackUse&) : TIdStackUse() {}
    TIdStackUse& operator=(const TIdStackUse&) { return *this; }
};

namespace Id {
// Four dot-separated decimal numbers 0..255, blanks around each allowed and
// nothing after the fourth.
bool IsDottedIP(const std::string& AText);
// A valid IPv6 address text (a literal, not a name).
bool IsIPv6Address(const std::string& AText);
// An IPv6 address in the runtime's text form: eight groups in upper-case
// hexadecimal without leading zeros, joined by ":" (zero runs not shortened).
std::string IPv6ToText(const uint8_t (&AAddr)[16]);
}  // namespace Id
