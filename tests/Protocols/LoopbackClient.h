#pragma once
// A plain blocking loopback client for server tests: sends raw bytes and
// reads CR LF lines with a bounded wait, so a server that does not answer
// fails the test instead of hanging it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

class TLoopbackClient {
public:
    explicit TLoopbackClient(int APort, int ATimeoutMs = 5000) : FTimeoutMs(ATimeoutMs) {
        FSocket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(APort));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (FSocket < 0 || ::connect(FSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("connect failed");
    }
    ~TLoopbackClient() { Close(); }
    TLoopbackClient(const TLoopbackClient&) = delete;
    TLoopbackClient& operator=(const TLoopbackClient&) = delete;

    void Close() {
        if (FSocket >= 0) ::close(FSocket);
        FSocket = -1;
    }

    void Send(const std::string& ABytes) {
        std::size_t done = 0;
        while (done < ABytes.size()) {
            ssize_t n = ::send(FSocket, ABytes.data() + done, ABytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            done += static_cast<std::size_t>(n);
        }
    }
    void SendLine(const std::string& ALine) { Send(ALine + "\r\n"); }

    // One line without its CR LF. "<timeout>" when nothing complete arrives
    // in time, "<closed>" when the server closed the connection first.
    std::string ReadLine() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(FTimeoutMs);
        for (;;) {
            auto p = FBuffer.find("\r\n");
            if (p != std::string::npos) {
                std::string line = FBuffer.substr(0, p);
                FBuffer.erase(0, p + 2);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "<timeout>";
            pollfd pfd{FSocket, POLLIN, 0};
            if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            ssize_t n = ::recv(FSocket, buf, sizeof buf, 0);
            if (n <= 0) return "<closed>";
            FBuffer.append(buf, static_cast<std::size_t>(n));
        }
    }

    // A whole reply: its lines joined by "\n" (a line whose fourth character
    // is not "-" ends it).
    std::string ReadReply() {
        std::string reply;
        for (;;) {
            std::string line = ReadLine();
            reply += reply.empty() ? line : "\n" + line;
            if (line.size() < 4 || line[3] != '-') return reply;
        }
    }

    // True when the server closes the connection (within the wait) with
    // nothing more to read.
    bool ReadsClosed() { return FBuffer.empty() && ReadLine() == "<closed>"; }

private:
    int FSocket = -1;
    int FTimeoutMs;
    std::string FBuffer;
};
