#pragma once
// A listening TCP socket on 127.0.0.1 with a port chosen by the system, for
// test peers and sinks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

// Returns the listening descriptor (the caller closes it) and its port in
// APort. Throws std::runtime_error when the socket cannot listen.
inline int ListenOnLoopback(int& APort, int ABacklog = 4) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, ABacklog) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    APort = ntohs(addr.sin_port);
    return fd;
}

// A loopback port free right now (listened on, then closed), for a server
// the test starts or for an upstream nobody listens on.
inline int FreeLoopbackPort() {
    int port = 0;
    ::close(ListenOnLoopback(port));
    return port;
}
