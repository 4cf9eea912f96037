/*
 * Queries the operating system for host name, name resolution and interface addresses, and
 * converts numeric addresses between text and bytes. Interface lists come from one getifaddrs
 * snapshot, which is walked once and freed before returning. An IPv4 address always sits in the
 * first four of TIPAddress's sixteen bytes with IPv6 false, so parsing, printing and interface
 * networks share one layout.
 */
#include "Platform/IdHostAddress.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace Id {

bool LocalHostName(std::string& AName, std::string& AError, std::size_t ABufferSize) {
    // The buffer is zero-filled and its last byte forced to NUL below, so a name cut short at
    // ABufferSize still ends in a terminator.
    std::unique_ptr<char[]> buf(new char[ABufferSize]());
    if (::gethostname(buf.get(), ABufferSize) != 0) {
        AError = std::strerror(errno);
        return false;
    }
    buf[ABufferSize - 1] = '\0';
    AName = buf.get();
    return true;
}

bool ResolveIPv4(const std::string& AName, TIPv4Bytes& AAddress, std::string& AError) {
    addrinfo hints{};
    // Asking only for AF_INET makes every result's ai_addr a sockaddr_in. SOCK_STREAM keeps one
    // entry per address instead of one per socket type.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(AName.c_str(), nullptr, &hints, &res);
    if (rc != 0 || res == nullptr) {
        AError = "Host name " + AName + " could not be resolved: " + ::gai_strerror(rc);
        return false;
    }
    const auto* sin = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
    std::memcpy(AAddress.data(), &sin->sin_addr, 4);
    ::freeaddrinfo(res);
    return true;
}

std::vector<TIPv4Bytes> NonLoopbackIPv4Addresses() {
    std::vector<TIPv4Bytes> r;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return r;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // ifa_addr may be null for interfaces without an address; those and every non-IPv4 entry
        // are skipped.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        TIPv4Bytes a;
        std::memcpy(a.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
        // A 127.x address is dropped even when its interface is not flagged as loopback.
        if (a[0] == 127) continue;
        r.push_back(a);
    }
    ::freeifaddrs(list);
    return r;
}

bool ParseIPAddress(const std::string& AText, TIPAddress& AAddress) {
    // A fresh value, so an IPv4 result leaves bytes 4..15 zero and a failed parse leaves AAddress
    // unchanged.
    TIPAddress a;
    if (::inet_pton(AF_INET, AText.c_str(), a.Bytes.data()) == 1) {
        AAddress = a;
        return true;
    }
    if (::inet_pton(AF_INET6, AText.c_str(), a.Bytes.data()) == 1) {
        a.IPv6 = true;
        AAddress = a;
        return true;
    }
    return false;
}

std::string IPAddressText(const TIPAddress& AAddress) {
    // INET6_ADDRSTRLEN fits either family. The zero fill makes the result empty if inet_ntop
    // fails.
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AAddress.IPv6 ? AF_INET6 : AF_INET, AAddress.Bytes.data(), text, sizeof text);
    return text;
}

namespace {

int PrefixOfMask(const uint8_t* AMask, std::size_t ASize) {
    int bits = 0;
    for (std::size_t i = 0; i < ASize; ++i) bits += __builtin_popcount(AMask[i]);
    return bits;
}

}  // namespace

std::vector<TIPNetwork> InterfaceNetworks() {
    std::vector<TIPNetwork> r;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return r;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || !i->ifa_netmask) continue;
        TIPNetwork n;
        if (i->ifa_addr->sa_family == AF_INET) {
            std::memcpy(n.Base.Bytes.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
            const auto* mask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask);
            n.PrefixLength = PrefixOfMask(reinterpret_cast<const uint8_t*>(&mask->sin_addr), 4);
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            n.Base.IPv6 = true;
            std::memcpy(n.Base.Bytes.data(), &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr,
                        16);
            const auto* mask = reinterpret_cast<const sockaddr_in6*>(i->ifa_netmask);
            n.PrefixLength = PrefixOfMask(reinterpret_cast<const uint8_t*>(&mask->sin6_addr), 16);
        } else {
            continue;
        }
        r.push_back(n);
    }
    ::freeifaddrs(list);
    return r;
}

}  // namespace Id
