// The SMTP client sending a 100 MB message over loopback to a sink server
// that answers every command and discards the DATA text: once as stored
// message text (SendMailText from a file) and once as a message with a
// 100 MB attachment file (SendMail, base64). Throughput is counted in message
// bytes; "rss_growth_MB" is how far the resident peak rose above the resident
// size before the transaction (the peak is reset first) and must stay far
// below the message size (within 32 MB): the text is streamed, not held.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "Platform/IdStream.h"
#include "Protocols/IdAttachmentFile.h"
#include "Protocols/IdMessage.h"
#include "Protocols/IdSMTP.h"
#include "bench/BenchSupport.h"
#include "tests/LoopbackListener.h"

namespace {

constexpr std::size_t kSize = 100u << 20;

// A stored message: a header block and 100 MB of 76-character lines.
const std::string& MessageFile() {
    static const struct TFile {
        TFile() {
            const char* tmp = getenv("TMPDIR");
            Path = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarvix-bench-smtp-" + std::to_string(getpid());
            std::ofstream out(Path, std::ios::binary);
            out << "From: scanner@office.example\r\nTo: boss@dest.example\r\nSubject: big\r\n\r\n";
            std::string block;
            while (block.size() < (1u << 20)) block += std::string(76, 'Q') + "\r\n";
            for (std::size_t done = 0; done < kSize; done += block.size())
                out.write(block.data(), std::streamsize(block.size()));
        }
        ~TFile() { std::remove(Path.c_str()); }
        std::string Path;
    } file;
    return file.Path;
}

// Answers 220, 250 to every command, 354 to DATA and 250 to the end of the
// text; one connection at a time, until stopped.
class TSinkServer {
public:
    TSinkServer() {
        FListener = ListenOnLoopback(Port);
        FThread = std::thread([this] { Run(); });
    }
    ~TSinkServer() {
        FStop = true;
        FThread.join();
        ::close(FListener);
    }
    int Port = 0;

private:
    static void Send(int AFd, const char* AText) { ::send(AFd, AText, std::strlen(AText), MSG_NOSIGNAL); }
    void Run() {
        while (!FStop) {
            pollfd pfd{FListener, POLLIN, 0};
            if (::poll(&pfd, 1, 50) <= 0) continue;
            const int fd = ::accept(FListener, nullptr, nullptr);
            if (fd < 0) continue;
            Serve(fd);
            ::close(fd);
        }
    }
    void Serve(int AFd) {
        Send(AFd, "220 sink\r\n");
        std::string line, tail;
        bool inData = false;
        std::vector<char> buf(1 << 16);
        while (!FStop) {
            pollfd pfd{AFd, POLLIN, 0};
            if (::poll(&pfd, 1, 50) <= 0) continue;
            const ssize_t n = ::recv(AFd, buf.data(), buf.size(), 0);
            if (n <= 0) return;
            for (ssize_t i = 0; i < n; ++i) {
                const char c = buf[std::size_t(i)];
                if (inData) {
                    tail += c;
                    if (tail.size() > 5) tail.erase(0, 1);
                    if (tail == "\r\n.\r\n") {
                        inData = false;
                        Send(AFd, "250 queued\r\n");
                    }
                    continue;
                }
                line += c;
                if (c != '\n') continue;
                if (line.rfind("DATA", 0) == 0) {
                    inData = true;
                    tail = "\r\n";
                    Send(AFd, "354 go\r\n");
                } else if (line.rfind("QUIT", 0) == 0) {
                    Send(AFd, "221 bye\r\n");
                    return;
                } else {
                    Send(AFd, "250 ok\r\n");
                }
                line.clear();
            }
        }
    }
    int FListener = -1;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

template <typename F>
void RunTransactions(benchmark::State& AState, F ASend) {
    TSinkServer sink;
    TIdSMTP client;
    client.SetReadTimeout(60000);
    client.Connect("127.0.0.1", sink.Port);
    double growthMB = 0;
    for (auto _ : AState) {
        const long before = bench::StatusKB("VmRSS:");
        bench::ResetPeak();
        ASend(client);
        const long peak = bench::StatusKB("VmHWM:");
        growthMB = std::max(growthMB, double(peak - before) / 1024.0);
        if (!client.MessageAccepted()) AState.SkipWithError("message not accepted");
    }
    client.Disconnect();
    AState.SetBytesProcessed(int64_t(AState.iterations()) * int64_t(kSize));
    AState.counters["rss_growth_MB"] = growthMB;
}

void BM_SendMailText(benchmark::State& AState) {
    const std::string& path = MessageFile();
    RunTransactions(AState, [&](TIdSMTP& AClient) {
        TFileStream text(path, fmOpenRead | fmShareDenyWrite);
        AClient.SendMailText(text, "scanner@office.example", {"boss@dest.example"});
    });
}

void BM_SendMailAttachment(benchmark::State& AState) {
    const std::string& path = MessageFile();
    RunTransactions(AState, [&](TIdSMTP& AClient) {
        TIdMessage msg;
        msg.From().SetAddress("scanner@office.example");
        msg.Recipients.Add().SetAddress("boss@dest.example");
        msg.Subject = "Scan";
        msg.Body.Add("One file.");
        msg.Parts().Add<TIdAttachmentFile>(path);
        AClient.SendMail(msg);
    });
}

BENCHMARK(BM_SendMailText)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_SendMailAttachment)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
