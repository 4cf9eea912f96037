/*
 * The POSIX side of the socket service, built on BSD sockets, poll() and getaddrinfo(). One
 * instance lives in GStack: IncUsage and DecUsage create and delete it under GStackLock, and
 * Instance reads the atomic pointer without the lock. Address texts become socket addresses
 * through MakeAddress and come back as text through AddressToText. Every wait goes through
 * PollFor, which keeps its time limit across signals. Failures are mapped from errno by
 * SocketErrorFromErrno and thrown by RaiseSocketError.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "Core/IdStack.h"
#include "Platform/IdClock.h"
#include "Platform/IdGlobal.h"
#include "Platform/IdSocketError.h"

const int Id_SOL_SOCKET = SOL_SOCKET;
const int Id_SO_REUSEADDR = SO_REUSEADDR;
const int Id_SOL_TCP = IPPROTO_TCP;
const int Id_TCP_NODELAY = TCP_NODELAY;
const int Id_SOCK_STREAM = SOCK_STREAM;

namespace {

std::mutex GStackLock;
int GStackUsers = 0;
std::atomic<TIdStack*> GStack{nullptr};

bool ParseDottedIP(const std::string& AText, uint8_t (&VParts)[4]) {
    std::size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        std::size_t dot = AText.find('.', start);
        if ((i < 3) != (dot != std::string::npos)) return false;
        std::string part =
            Id::Trim(std::string_view(AText).substr(start, i < 3 ? dot - start : std::string::npos));
        if (part.empty() || part.size() > 3) return false;
        int v = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        if (v > 255) return false;
        VParts[i] = uint8_t(v);
        start = dot + 1;
    }
    return true;
}

int FamilyOf(TIdIPVersion AIPVersion) {
    switch (AIPVersion) {
        case Id_IPv4:
            return AF_INET;
        case Id_IPv6:
            return AF_INET6;
    }
    // Reached only for a value outside both enumerators.
    throw EIdIPVersionUnsupported();
}

// Builds a socket address from an address text (never a name).
socklen_t MakeAddress(const std::string& AIP, int APort, TIdIPVersion AIPVersion, sockaddr_storage& VAddr) {
    // Zeroing leaves every field not set below at 0, such as the IPv6 flow and scope fields.
    memset(&VAddr, 0, sizeof VAddr);
    if (AIPVersion == Id_IPv4) {
        auto& a = reinterpret_cast<sockaddr_in&>(VAddr);
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(APort));
        if (AIP.empty()) {
            a.sin_addr.s_addr = htonl(INADDR_ANY);
        } else {
            uint8_t parts[4];
            // A text that is not a dotted quad raises socket error 10049. It is never looked up as
            // a name.
            if (!ParseDottedIP(AIP, parts)) TIdStack::RaiseSocketError(10049);
            memcpy(&a.sin_addr, parts, 4);
        }
        return sizeof(sockaddr_in);
    }
    // Called only for its throw on an unknown version; the result is not used.
    FamilyOf(AIPVersion);
    auto& a = reinterpret_cast<sockaddr_in6&>(VAddr);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(uint16_t(APort));
    if (AIP.empty()) {
        a.sin6_addr = in6addr_any;
        return sizeof(sockaddr_in6);
    }
    // getaddrinfo also takes a zone suffix ("fe80::1%eth0"); numeric only.
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* res = nullptr;
    if (getaddrinfo(AIP.c_str(), nullptr, &hints, &res) != 0 || !res) TIdStack::RaiseSocketError(10049);
    // Copies the whole parsed address, including any scope id from a zone suffix.
    memcpy(&a, res->ai_addr, sizeof a);
    freeaddrinfo(res);
    // The port is set again because the copy above brought the port of a lookup made without a
    // service.
    a.sin6_port = htons(uint16_t(APort));
    return sizeof(sockaddr_in6);
}

// IPv6 text comes from IPv6ToText, so it has no zero compression and no zone. A family other than
// the two gives an empty text and port 0.
void AddressToText(const sockaddr_storage& AAddr, std::string& VIP, int& VPort) {
    if (AAddr.ss_family == AF_INET) {
        auto& a = reinterpret_cast<const sockaddr_in&>(AAddr);
        char buf[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
        VIP = buf;
        VPort = ntohs(a.sin_port);
    } else if (AAddr.ss_family == AF_INET6) {
        auto& a = reinterpret_cast<const sockaddr_in6&>(AAddr);
        uint8_t bytes[16];
        memcpy(bytes, &a.sin6_addr, 16);
        VIP = Id::IPv6ToText(bytes);
        VPort = ntohs(a.sin6_port);
    } else {
        VIP.clear();
        VPort = 0;
    }
}

// Read-modify-write of the file status flags, so only O_NONBLOCK changes.
void SetBlocking(int ASocket, bool ABlocking) {
    int flags = fcntl(ASocket, F_GETFL, 0);
    if (flags < 0) TIdStack::RaiseLastSocketError();
    flags = ABlocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (fcntl(ASocket, F_SETFL, flags) < 0) TIdStack::RaiseLastSocketError();
}

// poll() with a time limit that survives signals; -1 waits without limit.
int PollFor(pollfd* AFds, nfds_t ACount, int AMSec) {
    // After each EINTR, the wait left is worked out again from the start tick. For example, with
    // AMSec 500 and a signal after 320 ms, the next poll waits 180. Once 500 or more has passed,
    // it polls once with 0. An AMSec of 0 polls once, and a negative one waits without limit.
    // Returns poll's count, 0 on time-out.
    uint32_t start = Id::Ticks();
    for (;;) {
        int wait = AMSec;
        if (AMSec > 0) {
            uint32_t spent = Id::GetTickDiff(start, Id::Ticks());
            wait = spent >= uint32_t(AMSec) ? 0 : AMSec - int(spent);
        }
        int r = poll(AFds, ACount, AMSec < 0 ? -1 : wait);
        if (r >= 0) return r;
        if (errno != EINTR) TIdStack::RaiseLastSocketError();
    }
}

}  // namespace

namespace Id {

bool IsDottedIP(const std::string& AText) {
    uint8_t parts[4];
    return ParseDottedIP(AText, parts);
}

bool IsIPv6Address(const std::string& AText) {
    // Texts without a colon, such as dotted quads and most names, are rejected before any
    // getaddrinfo call. AI_NUMERICHOST keeps the check from doing a lookup.
    if (AText.find(':') == std::string::npos) return false;
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* res = nullptr;
    if (getaddrinfo(AText.c_str(), nullptr, &hints, &res) != 0) return false;
    freeaddrinfo(res);
    return true;
}

std::string IPv6ToText(const uint8_t (&AAddr)[16]) {
    static const char KHex[] = "0123456789ABCDEF";
    std::string r;
    for (int i = 0; i < 8; ++i) {
        // Builds each 16-bit group from its big-endian byte pair.
        unsigned v = unsigned(AAddr[2 * i]) << 8 | AAddr[2 * i + 1];
        if (i) r += ':';
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            unsigned d = (v >> shift) & 0xF;
            // Leading zero nibbles are skipped, but the last nibble is always written. So bytes
            // 0x00 0x0A give "A", 0x00 0x00 give "0", and 0x20 0x01 give "2001".
            if (d || started || shift == 0) {
                r += KHex[d];
                started = true;
            }
        }
    }
    return r;
}

}  // namespace Id

TIdStack::TIdStack() {
    char name[256] = {};
    // With the buffer zeroed and one byte held back, the name stays terminated even when it is cut
    // short.
    if (gethostname(name, sizeof name - 1) != 0) throw EIdStackInitializationFailed(strerror(errno));
    FHostName = name;
}

void TIdStack::IncUsage() {
    std::lock_guard<std::mutex> lock(GStackLock);
    // If the constructor throws, the count is not raised and GStack stays null, so the next
    // IncUsage tries again.
    if (GStackUsers == 0) GStack.store(new TIdStack());
    ++GStackUsers;
}

void TIdStack::DecUsage() {
    std::lock_guard<std::mutex> lock(GStackLock);
    // The pointer is cleared before the delete, so Instance throws from then on.
    if (--GStackUsers == 0) delete GStack.exchange(nullptr);
}

TIdStack& TIdStack::Instance() {
    // Lock-free read. It does not keep the service alive, so callers need their own use count.
    TIdStack* s = GStack.load();
    if (!s) throw EIdStackInitializationFailed("The socket service is not in use.");
    return *s;
}

void TIdStack::RaiseSocketError(int ANumber) {
    // The message is "Socket Error # N", a CR LF, then the text for N.
    std::string msg = "Socket Error # " + std::to_string(ANumber) + "\r\n" + Id::SocketErrorText(ANumber);
    if (ANumber == Id::Id_WSAENOTSOCK) throw EIdNotASocket(ANumber, std::move(msg));
    throw EIdSocketError(ANumber, std::move(msg));
}

void TIdStack::RaiseLastSocketError() {
    RaiseSocketError(Id::SocketErrorFromErrno(errno));
}

TIdStackSocketHandle TIdStack::NewSocketHandle(TIdIPVersion AIPVersion, int AType, int AProtocol) {
    int family = FamilyOf(AIPVersion);
    // SOCK_CLOEXEC keeps the socket from passing to programs started through exec.
    int s = socket(family, AType | SOCK_CLOEXEC, AProtocol);
    if (s < 0) RaiseLastSocketError();
    if (family == AF_INET6) {
        int one = 1;
        if (setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
            // errno is saved before close, which may change it. The socket is closed so a failed
            // call leaves no open number behind.
            int e = errno;
            close(s);
            RaiseSocketError(Id::SocketErrorFromErrno(e));
        }
    }
    return s;
}

void TIdStack::Bind(TIdStackSocketHandle ASocket, const std::string& AIP, int APort,
                    TIdIPVersion AIPVersion) {
    sockaddr_storage addr;
    socklen_t len = MakeAddress(AIP, APort, AIPVersion, addr);
    if (bind(ASocket, reinterpret_cast<sockaddr*>(&addr), len) != 0) RaiseLastSocketError();
}

void TIdStack::Listen(TIdStackSocketHandle ASocket, int ABacklog) {
    if (listen(ASocket, ABacklog) != 0) RaiseLastSocketError();
}

TIdStackSocketHandle TIdStack::Accept(TIdStackSocketHandle ASocket) {
    for (;;) {
        // accept4 sets close-on-exec on the new socket in the same call.
        int s = accept4(ASocket, nullptr, nullptr, SOCK_CLOEXEC);
        if (s >= 0) return s;
        switch (errno) {
            case EINTR:
                continue;
            case EINVAL:  // the listening socket was shut down
            case EBADF:
            case ECONNABORTED:
            // EAGAIN comes from a non-blocking listener with nothing pending. It is reported the
            // same way as a shut-down listener.
            case EAGAIN:
                return Id_INVALID_SOCKET;
            default:
                RaiseLastSocketError();
        }
    }
}

void TIdStack::Connect(TIdStackSocketHandle ASocket, const std::string& AIP, int APort,
                       TIdIPVersion AIPVersion) {
    sockaddr_storage addr;
    socklen_t len = MakeAddress(AIP, APort, AIPVersion, addr);
    if (connect(ASocket, reinterpret_cast<sockaddr*>(&addr), len) == 0) return;
    // After EINTR the connect goes on in the kernel. Calling connect again is not done; the result
    // is read from SO_ERROR once the socket turns writable.
    if (errno != EINTR) RaiseLastSocketError();
    // Interrupted: the connect goes on in the background; wait for its end.
    pollfd p{ASocket, POLLOUT, 0};
    PollFor(&p, 1, -1);
    int err = 0;
    socklen_t elen = sizeof err;
    if (getsockopt(ASocket, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) RaiseLastSocketError();
    if (err) RaiseSocketError(Id::SocketErrorFromErrno(err));
}

bool TIdStack::StartConnect(TIdStackSocketHandle ASocket, const std::string& AIP, int APort,
                            TIdIPVersion AIPVersion) {
    sockaddr_storage addr;
    socklen_t len = MakeAddress(AIP, APort, AIPVersion, addr);
    // The socket stays non-blocking whenever this returns false, until WaitConnected completes the
    // connect.
    SetBlocking(ASocket, false);
    if (connect(ASocket, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
        SetBlocking(ASocket, true);
        return true;
    }
    int e = errno;
    // EINTR is treated like EINPROGRESS, because the connect goes on in the background either way.
    if (e == EINPROGRESS || e == EINTR) return false;
    // Blocking is restored before the throw, so a failed start leaves the socket as it was.
    SetBlocking(ASocket, true);
    RaiseSocketError(Id::SocketErrorFromErrno(e));
}

bool TIdStack::WaitConnected(TIdStackSocketHandle ASocket, int AMSec) {
    pollfd p{ASocket, POLLOUT, 0};
    // On time-out the socket is left non-blocking, and the connect still pending.
    if (PollFor(&p, 1, AMSec) == 0) return false;
    int err = 0;
    socklen_t elen = sizeof err;
    // Reading SO_ERROR also clears it. It holds the outcome of the connect.
    if (getsockopt(ASocket, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) RaiseLastSocketError();
    // Blocking is restored before any throw.
    SetBlocking(ASocket, true);
    if (err) RaiseSocketError(Id::SocketErrorFromErrno(err));
    // Woken without an error but not connected: the socket was shut down under us.
    sockaddr_storage peer;
    socklen_t plen = sizeof peer;
    // getpeername fails when the socket is not connected, turning that wake-up into a socket
    // error.
    if (getpeername(ASocket, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) RaiseLastSocketError();
    return true;
}

int64_t TIdStack::Send(TIdStackSocketHandle ASocket, const void* ABuffer, std::size_t ACount,
                       bool ADontWait) {
    for (;;) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising
        // SIGPIPE. The count may be less than ACount.
        ssize_t n = send(ASocket, ABuffer, ACount, MSG_NOSIGNAL | (ADontWait ? MSG_DONTWAIT : 0));
        if (n >= 0) return n;
        // Without ADontWait, only EINTR leads to a retry; every other error throws.
        if (ADontWait && (errno == EAGAIN || errno == EWOULDBLOCK)) return -1;
        if (errno != EINTR) RaiseLastSocketError();
    }
}

int64_t TIdStack::Receive(TIdStackSocketHandle ASocket, void* ABuffer, std::size_t ACount, bool ADontWait) {
    for (;;) {
        // A count of 0 from recv means the peer closed, and it is passed on as is.
        ssize_t n = recv(ASocket, ABuffer, ACount, ADontWait ? MSG_DONTWAIT : 0);
        if (n >= 0) return n;
        if (ADontWait && (errno == EAGAIN || errno == EWOULDBLOCK)) return -1;
        if (errno != EINTR) RaiseLastSocketError();
    }
}

int64_t TIdStack::ReceiveWithin(TIdStackSocketHandle ASocket, void* ABuffer, std::size_t ACount, int AMSec,
                                int& AMSecSet) {
    const uint32_t start = Id::Ticks();
    for (;;) {
        int left = -1;
        if (AMSec >= 0) {
            const uint32_t spent = Id::GetTickDiff(start, Id::Ticks());
            // Checked before each receive, so a receive that keeps ending early still stops once
            // the limit has passed.
            if (spent >= uint32_t(AMSec)) return -1;
            left = AMSec - int(spent);
        }
        // Each early end costs a wake-up and another receive; a late one
        // would stretch the limit.
        const bool late = left >= 0 && (AMSecSet == 0 || AMSecSet > left);
        // With no limit, a time-out under 60 s counts as early and is cleared. For example,
        // AMSecSet 5000 with AMSec -1 sets 0. With a limit of 10000, a time-out of 3000 is below
        // half of it and is raised to 10000.
        const bool early = AMSecSet != 0 && (left < 0 ? AMSecSet < 60000 : AMSecSet < left / 2);
        if (late || early) {
            // When there is no limit, 0 removes the socket's receive time-out altogether.
            const int want = left < 0 ? 0 : left;
            timeval tv{want / 1000, (want % 1000) * 1000};
            if (setsockopt(ASocket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) RaiseLastSocketError();
            // AMSecSet is updated only after setsockopt succeeds, so it always matches the socket.
            AMSecSet = want;
        }
        const ssize_t n = recv(ASocket, ABuffer, ACount, 0);
        if (n >= 0) return n;
        // EAGAIN means the socket's time-out ended the receive. The loop then checks the limit
        // again.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) RaiseLastSocketError();
    }
}

void TIdStack::Shutdown(TIdStackSocketHandle ASocket) {
    // The result is not checked, so a socket that is not connected or not valid goes unnoticed.
    shutdown(ASocket, SHUT_RDWR);
}

void TIdStack::Close(TIdStackSocketHandle ASocket) {
    close(ASocket);
}

bool TIdStack::Readable(TIdStackSocketHandle ASocket, int AMSec) {
    pollfd p{ASocket, POLLIN, 0};
    if (PollFor(&p, 1, AMSec) == 0) return false;
    // POLLNVAL means the number is not open, and it is raised as the not-a-socket error. Hang-up
    // and error events count as readable.
    if (p.revents & POLLNVAL) RaiseSocketError(Id::Id_WSAENOTSOCK);
    return true;
}

bool TIdStack::Writable(TIdStackSocketHandle ASocket, int AMSec) {
    pollfd p{ASocket, POLLOUT, 0};
    if (PollFor(&p, 1, AMSec) == 0) return false;
    if (p.revents & POLLNVAL) RaiseSocketError(Id::Id_WSAENOTSOCK);
    return true;
}

std::vector<TIdStackSocketHandle> TIdStack::SelectReadable(const std::vector<TIdStackSocketHandle>& ASockets,
                                                           int AMSec) {
    // The size check comes before any poll, so an over-full set throws without waiting.
    if (ASockets.size() > Id_SOCKET_SET_SIZE) throw EIdStackSetSizeExceeded();
    std::vector<pollfd> fds;
    for (auto s : ASockets) fds.push_back(pollfd{s, POLLIN, 0});
    std::vector<TIdStackSocketHandle> ready;
    if (PollFor(fds.data(), fds.size(), AMSec) == 0) return ready;
    for (auto& p : fds)
        if (p.revents) ready.push_back(p.fd);
    return ready;
}

void TIdStack::SetSocketOption(TIdStackSocketHandle ASocket, int ALevel, int AName, int AValue) {
    // Only int-valued options fit this call.
    if (setsockopt(ASocket, ALevel, AName, &AValue, sizeof AValue) != 0) RaiseLastSocketError();
}

void TIdStack::GetSocketName(TIdStackSocketHandle ASocket, std::string& VIP, int& VPort) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getsockname(ASocket, reinterpret_cast<sockaddr*>(&addr), &len) != 0) RaiseLastSocketError();
    AddressToText(addr, VIP, VPort);
}

void TIdStack::GetPeerName(TIdStackSocketHandle ASocket, std::string& VIP, int& VPort) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getpeername(ASocket, reinterpret_cast<sockaddr*>(&addr), &len) != 0) RaiseLastSocketError();
    AddressToText(addr, VIP, VPort);
}

std::string TIdStack::ResolveHost(const std::string& AHost, TIdIPVersion AIPVersion) {
    int family = FamilyOf(AIPVersion);
    if (AIPVersion == Id_IPv4) {
        // The LOCALHOST shortcut exists only for IPv4. For IPv6 the name goes to the platform
        // lookup.
        if (Id::TextIsSame(AHost, "LOCALHOST")) return "127.0.0.1";
        if (Id::IsDottedIP(AHost)) return AHost;
    } else {
        // The availability check opens and closes a test socket on every IPv6 call.
        if (!SupportsIPv6()) throw EIdIPv6Unavailable();
        if (Id::IsIPv6Address(AHost)) return AHost;
    }
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(AHost.c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res)
        RaiseSocketError(rc != 0 ? Id::SocketErrorFromResolver(rc) : Id::Id_WSAHOST_NOT_FOUND);
    sockaddr_storage addr{};
    memcpy(&addr, res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    std::string ip;
    int port;
    // A looked-up IPv6 address comes back in IPv6ToText form, while a literal given by the caller
    // comes back exactly as given.
    AddressToText(addr, ip, port);
    return ip;
}

bool TIdStack::SupportsIPv6() {
    int s = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    close(s);
    return true;
}

uint16_t TIdStack::HostToNetwork(uint16_t AValue) {
    return htons(AValue);
}
uint32_t TIdStack::HostToNetwork(uint32_t AValue) {
    return htonl(AValue);
}
uint64_t TIdStack::HostToNetwork(uint64_t AValue) {
    // On a big-endian host, htonl(1) is 1 and the value is already in network order. Otherwise the
    // two halves trade places, each byte-swapped, so 0x0102030405060708 becomes
    // 0x0807060504030201.
    if (htonl(1) == 1) return AValue;
    return (uint64_t(htonl(uint32_t(AValue))) << 32) | htonl(uint32_t(AValue >> 32));
}
