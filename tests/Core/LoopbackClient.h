#pragma once
// A plain-socket loopback client and an event waiter for server tests: the
// client side stays independent of the runtime under test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>

namespace testing_loopback {

class Client {
public:
    explicit Client(int APort, bool AIPv6 = false) {
        FFd = ::socket(AIPv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        int rc;
        if (AIPv6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            a.sin6_port = htons(static_cast<uint16_t>(APort));
            rc = ::connect(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(APort));
            rc = ::connect(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        if (rc != 0) {
            ::close(FFd);
            throw std::runtime_error("connect failed");
        }
    }
    ~Client() { Close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void Close() {
        if (FFd >= 0) ::close(FFd);
        FFd = -1;
    }
    void Send(const std::string& AData) {
        if (::send(FFd, AData.data(), AData.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(AData.size()))
            throw std::runtime_error("send failed");
    }
    // One line without its CR LF; throws on time-out or when the server closed first.
    std::string ReadLine(int AMSec = 10000) {
        while (true) {
            auto p = FBuffer.find("\r\n");
            if (p != std::string::npos) {
                std::string line = FBuffer.substr(0, p);
                FBuffer.erase(0, p + 2);
                return line;
            }
            if (!Fill(AMSec)) throw std::runtime_error("closed before a line; got: " + FBuffer);
        }
    }
    // Everything until the server closes; throws on time-out.
    std::string ReadToEnd(int AMSec = 10000) {
        while (Fill(AMSec)) {
        }
        std::string r;
        r.swap(FBuffer);
        return r;
    }

private:
    // False when the server closed.
    bool Fill(int AMSec) {
        pollfd p{FFd, POLLIN, 0};
        if (::poll(&p, 1, AMSec) <= 0) throw std::runtime_error("time-out waiting for the server");
        char buf[4096];
        ssize_t n = ::recv(FFd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        FBuffer.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    int FFd = -1;
    std::string FBuffer;
};

// Counts events raised on other threads and waits (bounded) for a count.
class EventCounter {
public:
    // Notifies under the lock: the waiter may destroy the counter as soon as it
    // sees the count.
    void Hit() {
        std::lock_guard g(FLock);
        ++FCount;
        FChanged.notify_all();
    }
    int Count() {
        std::lock_guard g(FLock);
        return FCount;
    }
    bool WaitFor(int ACount, std::chrono::milliseconds ALimit = std::chrono::seconds(10)) {
        std::unique_lock l(FLock);
        return FChanged.wait_for(l, ALimit, [&] { return FCount >= ACount; });
    }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    int FCount = 0;
};

}  // namespace testing_loopback
