// The connection I/O against peers that flood, drip, stop reading, smuggle a
// second message into the data or never end a reply.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "Core/IdBuffer.h"
#include "Core/IdIOHandlerStack.h"
#include "Core/IdTCPConnection.h"
#include "Loopback.h"
#include "Platform/IdClock.h"
#include "ScriptedIOHandler.h"

using namespace LoopbackTest;

namespace {

// ---- The byte queue ------------------------------------------------------

// Appends of every size mixed with removals keep the bytes in order, and the
// storage stays in proportion to what is held (appends grow it by doubling
// and move data only when consumed bytes outweigh it).
TEST(BufferQueue, MixedAppendsAndRemovalsAgreeWithAPlainString) {
    std::mt19937 random(14);
    TIdBuffer b;
    std::string model;
    std::size_t biggest = 0;
    for (int step = 0; step < 20000; ++step) {
        if (random() % 3 != 0) {
            std::string bytes(random() % 5000 + 1, char('a' + step % 26));
            b.Write(bytes);
            model += bytes;
        } else if (!model.empty()) {
            int n = int(random() % (model.size() + 1));
            ASSERT_EQ(b.Extract(n), model.substr(0, std::size_t(n)));
            model.erase(0, std::size_t(n));
        }
        ASSERT_EQ(b.Size(), int(model.size()));
        biggest = std::max(biggest, model.size());
        ASSERT_LE(b.Capacity(), 4 * biggest + 4 * TIdBuffer::GrowthFactor);
    }
    EXPECT_EQ(b.Peek(), model);
}

// ---- Capturing message data ---------------------------------------------

TEST(CaptureData, OnlyDotBetweenLineEndsOfOneKindEndsIt) {
    struct Row {
        const char* Name;
        std::string Input;
        std::string Captured;
        std::string After;  // the next line read after the capture
    };
    const Row rows[] = {
        {"CR LF dot CR LF", "a\r\n.\r\nnext\r\n", "a\r\n", "next"},
        {"empty data", ".\r\nnext\r\n", "", "next"},
        {"LF dot LF after CR LF is content", "a\r\n\n.\nMAIL FROM:<x@y>\r\n.\r\nnext\r\n",
         "a\r\n\r\n.\r\nMAIL FROM:<x@y>\r\n", "next"},
        {"CR LF dot LF is content", "a\r\n.\nb\r\n.\r\nnext\r\n", "a\r\n.\r\nb\r\n", "next"},
        {"LF dot CR LF is content", "a\n.\r\nb\r\n.\r\nnext\r\n", "a\r\n.\r\nb\r\n", "next"},
        {"CR dot CR LF is content", "a\r.\r\n.\r\nnext\r\n", "a\r\n.\r\n", "next"},
        // A lone CR ends a line as a lone LF does, and is stored as CR LF.
        {"lone CR inside a line", "a\rb\r\n.\r\nnext\r\n", "a\r\nb\r\n", "next"},
        {"CR dot CR after CR LF is content", "a\r\n\r.\rb\r\n.\r\nnext\r\n", "a\r\n\r\n.\r\nb\r\n", "next"},
        {"CR LF dot CR is content", "a\r\n.\rb\r\n.\r\nnext\r\n", "a\r\n.\r\nb\r\n", "next"},
        {"CR CR LF is two line ends", "a\r\r\n.\r\nnext\r\n", "a\r\n\r\n", "next"},
        {"LF CR is two line ends", "a\n\rb\r\n.\r\nnext\r\n", "a\r\n\r\nb\r\n", "next"},
        {"bare CR only data ends at CR dot CR", "a\rb\r.\rnext\r\n", "a\r\nb\r\n", "next"},
        {"bare CR and LF mixed end at a dot between them", "a\rb\n.\rnext\r\n", "a\r\nb\r\n", "next"},
        {"lone CR before the end line", "a\r\nb\r\r\n.\r\nnext\r\n", "a\r\nb\r\n\r\n", "next"},
        {"bare LF only data ends at LF dot LF", "a\nb\n.\nnext\n", "a\r\nb\r\n", "next"},
        {"bare LF only from the start", ".\nnext\n", "", "next"},
        {"a dot line after a bare LF needs CR LF on both sides", "a\r\nb\n.\r\n.\r\nnext\r\n",
         "a\r\nb\r\n.\r\n", "next"},
        {"unstuffing", "..x\r\n...\r\n.\r\nnext\r\n", ".x\r\n..\r\n", "next"},
    };
    for (const Row& row : rows) {
        // Every chunk size: each CR LF is also split between two receives once.
        for (std::size_t chunk = 1; chunk <= row.Input.size(); ++chunk) {
            SCOPED_TRACE(std::string(row.Name) + ", chunk " + std::to_string(chunk));
            TScriptedIOHandler h;
            h.Feed(row.Input, chunk);
            TMemoryStream m;
            h.CaptureLines(m);
            EXPECT_EQ(m.DataString(), row.Captured);
            EXPECT_EQ(h.ReadLine(), row.After);
        }
    }
}

// Records the most bytes the input buffer held after any receive.
class TWatchedIOHandler : public TScriptedIOHandler {
public:
    int FillInput(bool ARaise = true, int ATimeout = IdTimeoutDefault, bool AFail = true) override {
        int n = TScriptedIOHandler::FillInput(ARaise, ATimeout, AFail);
        Most = std::max(Most, InputBuffer().Size());
        return n;
    }
    int Most = 0;
};

TEST(CaptureData, LinesOfAnyLengthPassWithBoundedBuffering) {
    const std::string longLine = ".." + std::string(100000, 'x');
    // A lone CR near a cut ends its line there.
    const std::string y(IdMaxLineLengthDefault - 1, 'y'), z(10, 'z');
    TWatchedIOHandler h;
    h.Feed("head\r\n" + longLine + "\r\n" + y + "\r" + z + "\r\n" + std::string(40000, 'w') +
               "\r\r\n.\r\nnext\r\n",
           4096);
    TMemoryStream m;
    EXPECT_EQ(h.CaptureLines(m), 6);
    EXPECT_EQ(m.DataString(), "head\r\n" + longLine.substr(1) + "\r\n" + y + "\r\n" + z + "\r\n" +
                                  std::string(40000, 'w') + "\r\n\r\n");
    EXPECT_EQ(h.ReadLine(), "next");
    EXPECT_LE(h.Most, IdMaxLineLengthDefault + 4096);
    // A CR right at a cut still pairs with the LF of the next receive.
    h.Chunks = {y + "\r", "\n" + z + "\r\n.\r\nnext\r\n"};
    TMemoryStream cut;
    EXPECT_EQ(h.CaptureLines(cut), 2);
    EXPECT_EQ(cut.DataString(), y + "\r\n" + z + "\r\n");
    EXPECT_EQ(h.ReadLine(), "next");
    // The list form still keeps the line limit: its lines are all in memory.
    h.Feed(longLine + "\r\n.\r\n");
    TStrings lines;
    EXPECT_THROW(h.CaptureLines(lines), EIdReadLnMaxLineLengthExceeded);
}

// ---- Reading a reply -----------------------------------------------------

TEST(ReplyReading, RepliesAreCappedInLinesAndBytes) {
    auto lines = [](int ACount, const std::string& AText) {
        std::string r;
        for (int i = 0; i < ACount; ++i) r += "250-" + AText + "\r\n";
        return r;
    };
    struct Row {
        const char* Name;
        std::string Input;
        const char* Error;  // empty: the reply is read
    };
    const Row rows[] = {
        {"99 lines and the last", lines(99, "x") + "250 end\r\n", ""},
        {"blank lines before it", std::string(50, '\n') + "250 ok\r\n", ""},
        {"lines without end", lines(100, "x") + "250 end\r\n", "Maximum number of line allowed exceeded"},
        {"blank lines without end", std::string(100, '\n') + "250 ok\r\n",
         "Maximum number of line allowed exceeded"},
        {"text over 64 KB", lines(8, std::string(9000, 'y')) + "250 end\r\n", "Max line length exceeded."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        TScriptedIOHandler h;
        TIdTCPConnection c;
        c.SetIOHandler(&h);
        h.Feed(row.Input, 1000);
        try {
            EXPECT_EQ(c.ReadReply(), 250);
            EXPECT_STREQ(row.Error, "");
        } catch (const EIdException& e) {
            EXPECT_STREQ(e.what(), row.Error);
        }
        c.SetIOHandler(nullptr);
    }
}

// ---- Over real sockets ---------------------------------------------------

struct SocketPair {
    SocketPair() {
        H.SetHost("127.0.0.1");
        H.SetPort(L.Port());
        H.Open();
        EXPECT_TRUE(Peer.Accept(L.Handle));
    }
    // Sends from another thread, so the peer may send more than the
    // socket buffers hold; Stop ends it early.
    void SendInBackground(std::string AData, int APauseMs = 0, std::size_t AStep = 0) {
        Sender = std::async(std::launch::async, [this, AData = std::move(AData), APauseMs, AStep] {
            std::size_t done = 0;
            try {
                while (done < AData.size() && !Stop) {
                    std::size_t n = AStep ? std::min(AStep, AData.size() - done) : AData.size() - done;
                    done += std::size_t(Peer.Send(AData, done, n));
                    if (APauseMs) std::this_thread::sleep_for(std::chrono::milliseconds(APauseMs));
                }
            } catch (const EIdException&) {  // the handler closed first
            }
            return done;
        });
    }
    ~SocketPair() {
        Stop = true;
        Peer.CloseSocket();
        if (Sender.valid()) Sender.wait();
    }
    Listener L;
    TIdIOHandlerStack H;
    TIdSocketHandle Peer;
    std::atomic<bool> Stop{false};
    std::future<std::size_t> Sender;
};

// The command loop asks IsConnected twice per line; each call used to take
// another receive, so a flood of empty lines piled up in memory.
TEST(HostileSocketPeer, FloodOfEmptyLinesStaysBoundedInTheInputBuffer) {
    SocketPair p;
    const std::size_t flood = 2 * 1024 * 1024;
    p.SendInBackground(std::string(flood, '\n'));
    int most = 0;
    for (std::size_t lines = 0; lines < flood; ++lines) {
        ASSERT_TRUE(p.H.IsConnected());
        ASSERT_EQ(p.H.ReadLine("\n", 10000), "");
        ASSERT_FALSE(p.H.ReadLnTimedOut());
        p.H.IsConnected();
        most = std::max(most, p.H.InputBuffer().Size());
    }
    EXPECT_LE(most, p.H.MaxLineLength() + p.H.RecvBufferSize());
}

TEST(HostileSocketPeer, SendToAPeerThatNeverReadsEndsWithinTheSendLimit) {
    SocketPair p;
    p.H.SetSendTimeout(300);
    auto writer = std::async(std::launch::async, [&] {
        const std::string chunk(65536, 'r');
        try {
            for (int i = 0; i < 4096; ++i) p.H.WriteText(chunk);  // 256 MB: far beyond any socket buffer
        } catch (const EIdSocketError& e) {
            return std::string(e.what());
        }
        return std::string("all sent");
    });
    if (writer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        p.H.Close();  // unblock the writer before failing
        FAIL() << "a send to a peer that never reads did not end";
    }
    EXPECT_EQ(writer.get(), "Socket Error # 10060\r\nConnection timed out.");
    EXPECT_FALSE(p.H.Opened());  // part of a chunk may have gone: the connection is over
}

TEST(HostileSocketPeer, LineLimitCutsAPeerDrippingBytes) {
    SocketPair p;
    p.H.SetLineTimeout(300);
    p.H.SetReadTimeout(2000);          // a wait without the line limit still ends
    const std::string drip(100, 'n');  // 5 s at one byte per 50 ms, never a line end
    p.SendInBackground(drip, 50, 1);
    EXPECT_EQ(p.H.ReadLine(), "");
    EXPECT_TRUE(p.H.ReadLnTimedOut());
    TMemoryStream m;
    EXPECT_THROW(p.H.CaptureLines(m), EIdReadTimeout);
    p.Stop = true;
    EXPECT_LT(p.Sender.get(), drip.size());  // cut while the bytes were still coming
}

// A slow link: the lines together take far longer than the limit, each one
// well within it.
TEST(HostileSocketPeer, LineLimitLetsSlowLinesThrough) {
    SocketPair p;
    p.H.SetLineTimeout(1000);
    std::string data;
    for (int i = 0; i < 8; ++i) data += "line " + std::to_string(i) + "\r\n";
    data += ".\r\n";
    p.SendInBackground(data, 200, 8);  // one line per 200 ms
    TMemoryStream m;
    uint32_t start = Id::Ticks();
    EXPECT_EQ(p.H.CaptureLines(m), 8);
    EXPECT_GT(Id::GetTickDiff(start, Id::Ticks()), 1000u);
}

}  // namespace
