// Arbitrary client bytes sent into a real SMTP server connection on loopback;
// the client then closes its sending side and the server must end the
// session within the limit (a hang is reported as a broken invariant).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "Protocols/IdSMTPServer.h"
#include "fuzz/FuzzSupport.h"

namespace {

constexpr int kLimitMs = 10000;

struct Server {
    Server() {
        smtp.OnUserLogin = [](TIdSMTPServerContext&, const std::string&, const std::string&,
                              bool& VAuthenticated) { VAuthenticated = true; };
        smtp.OnMailFrom = [](TIdSMTPServerContext&, const std::string&, TIdMailFromReply& VAction) {
            VAction = mfAccept;
        };
        smtp.OnRcptTo = [](TIdSMTPServerContext&, const std::string&, TIdRCPToReply& VAction, std::string&) {
            VAction = rtAccept;
        };
        smtp.OnMsgReceive = [](TIdSMTPServerContext&, TStream& AMsg, TIdDataReply& VAction) {
            (void)AMsg.ReadRest();
            VAction = drAccepted;
        };
        smtp.OnDisconnect = [this](TIdContext&) {
            std::lock_guard<std::mutex> lock(mutex);
            ++disconnects;
            changed.notify_all();
        };
        auto& binding = smtp.Bindings().Add();
        binding.SetIP("127.0.0.1");
        binding.SetPort(0);
        smtp.SetActive(true);
        port = binding.Port();
    }
    TIdSMTPServer smtp;
    int port = 0;
    std::mutex mutex;
    std::condition_variable changed;
    long disconnects = 0;
};

Server& TheServer() {
    static Server* server = new Server;  // runs until the process ends
    return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
    Server& server = TheServer();
    long before;
    {
        std::lock_guard<std::mutex> lock(server.mutex);
        before = server.disconnects;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fuzz::Fail("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // libFuzzer's timer signal interrupts blocking calls: EINTR is retried throughout.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINTR) fuzz::Fail("connect", std::strerror(errno));
        pollfd w{fd, POLLOUT, 0};
        while (::poll(&w, 1, kLimitMs) < 0 && errno == EINTR) {
        }
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) fuzz::Fail("connect", std::strerror(err));
    }

    // Send and drain replies together, so that neither side blocks on a full buffer.
    std::size_t sent = 0;
    bool shut = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
    char buf[4096];
    for (;;) {
        if (sent == ASize && !shut) {
            ::shutdown(fd, SHUT_WR);
            shut = true;
        }
        pollfd p{fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) fuzz::Fail("server did not end the session after the client closed");
        if (::poll(&p, 1, static_cast<int>(left.count())) < 0) {
            if (errno == EINTR) continue;
            fuzz::Fail("poll", std::strerror(errno));
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // the server closed: the session is over
        }
        if (!shut && (p.revents & POLLOUT)) {
            ssize_t n = ::send(fd, AData + sent, ASize - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;  // the server closed while we were sending (QUIT)
            sent += static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
    std::unique_lock<std::mutex> lock(server.mutex);
    if (!server.changed.wait_for(lock, std::chrono::milliseconds(kLimitMs),
                                 [&] { return server.disconnects > before; }))
        fuzz::Fail("no disconnect event after the session");
    return 0;
}
