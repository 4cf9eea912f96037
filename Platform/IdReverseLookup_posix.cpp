/*
 * Turns a numeric IPv4 or IPv6 text into a socket address and asks the system resolver, through
 * getnameinfo, for the host name registered for it.
 */
#include "Platform/IdReverseLookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

namespace Id {

bool HostByAddress(const std::string& AIP, std::string& AHostName) {
    sockaddr_storage addr{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    // IPv4 is tried first. The family and length set in each branch tell getnameinfo which address
    // layout to read, and the port stays zero from the value-initialisation.
    if (inet_pton(AF_INET, AIP.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        len = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, AIP.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        len = sizeof(sockaddr_in6);
    } else {
        return false;
    }
    char host[NI_MAXHOST];
    // NI_NAMEREQD: a numeric answer is no name.
    if (getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
        return false;
    AHostName = host;
    return true;
}

}  // namespace Id
