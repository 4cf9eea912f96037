/*
 * Exercises the socket-backed stack handler and the connection that uses it over loopback. Each
 * test builds a listener, opens the handler to it and accepts a raw peer socket, then drives bytes
 * from one side and checks what the other sees. The raw peer plays the remote end, so a test can
 * send, close or stay silent at will. Covered are receive sizes, read timeouts, a peer closing
 * mid-line, batched writes, name resolution and refusal, a disconnect from another thread, and how
 * a connection takes, shares and forgets its handler and intercept.
 */
#include <gtest/gtest.h>

#include <future>

#include "Core/IdIOHandlerStack.h"
#include "Core/IdTCPConnection.h"
#include "Loopback.h"
#include "Platform/IdClock.h"

using namespace LoopbackTest;

namespace {

// A stack handler connected over loopback to a raw peer socket.
struct StackPair {
    // Open must come before Accept: the handler's connect leaves a pending connection on the
    // listener, which the peer then takes from the listener's handle.
    StackPair() {
        H.SetHost("127.0.0.1");
        H.SetPort(L.Port());
        H.Open();
        EXPECT_TRUE(Peer.Accept(L.Handle));
    }
    // Loops because Send may take fewer bytes than asked; each call resumes at the offset already
    // sent.
    void PeerSend(const std::string& AData) {
        for (std::size_t done = 0; done < AData.size();)
            done += std::size_t(Peer.Send(AData, done, AData.size() - done));
    }
    // Stops once ACount bytes have arrived, when nothing is readable for 5000 ms, or when a
    // receive returns zero or less, so it can return fewer bytes than asked.
    std::string PeerReceive(std::size_t ACount) {
        std::string r;
        char buf[4096];
        while (r.size() < ACount && Peer.Readable(5000)) {
            int64_t n = Peer.Receive(buf, sizeof buf);
            if (n <= 0) break;
            r.append(buf, std::size_t(n));
        }
        return r;
    }
    Listener L;
    TIdIOHandlerStack H;
    TIdSocketHandle Peer;
};

// With 100000 bytes pending, every FillInput stays at or under 32768. After
// SetRecvBufferSize(1000), a single receive takes exactly 1000 of the 5000 bytes pending.
TEST(StackHandler, ReceiveTakesUpToRecvBufferSize) {
    StackPair p;
    const int total = 100000;
    p.PeerSend(std::string(total, 'r'));
    int biggest = 0;
    while (p.H.InputBuffer().Size() < total) {
        int n = p.H.FillInput(true, 5000, true);
        EXPECT_LE(n, 32768);
        biggest = std::max(biggest, n);
    }
    EXPECT_EQ(biggest, 32768);  // 100000 bytes pending make at least one full receive
    p.H.SetRecvBufferSize(1000);
    p.PeerSend(std::string(5000, 's'));
    EXPECT_EQ(p.H.FillInput(true, 5000, true), 1000);
}

// A line read with no data waits out the read timeout, then returns an empty line and sets
// ReadLnTimedOut instead of throwing. ReadBytes throws EIdReadTimeout for the same wait.
TEST(StackHandler, ReadTimeoutReturnsEmptyLineWithFlag) {
    StackPair p;
    p.H.SetReadTimeout(300);
    uint32_t start = Id::Ticks();
    EXPECT_EQ(p.H.ReadLine(), "");
    EXPECT_TRUE(p.H.ReadLnTimedOut());
    EXPECT_GE(Id::GetTickDiff(start, Id::Ticks()), 300u);
    EXPECT_THROW(p.H.ReadBytes(1), EIdReadTimeout);
    p.H.SetReadTimeout(-1);
    p.PeerSend("late\r\n");
    EXPECT_EQ(p.H.ReadLine("\n", 200), "late");  // an explicit limit per line
}

// The complete line before the close is returned, but the trailing "abc" never is. Every later
// read throws EIdConnClosedGracefully, the handler ends closed, and a write then throws too.
TEST(StackHandler, PeerClosingMidLineFailsAndNeverReturnsThePart) {
    StackPair p;
    p.PeerSend("ok\r\nabc");
    p.Peer.CloseSocket();
    EXPECT_EQ(p.H.ReadLine(), "ok");
    EXPECT_THROW(p.H.ReadLine(), EIdConnClosedGracefully);
    EXPECT_THROW(p.H.ReadLine(), EIdConnClosedGracefully);
    EXPECT_FALSE(p.H.Opened());
    EXPECT_THROW(p.H.WriteLine("x"), EIdConnClosedGracefully);
}

// The peer's close does not count while unread bytes remain: IsConnected stays true with ten bytes
// buffered and turns false only after ReadBytes takes them.
TEST(StackHandler, ConnectedWhileUnreadBytesRemainAfterPeerClosed) {
    StackPair p;
    p.PeerSend("0123456789");
    p.Peer.CloseSocket();
    while (p.H.InputBuffer().Size() < 10) p.H.FillInput(true, 5000, true);
    EXPECT_TRUE(p.H.IsConnected());
    EXPECT_EQ(p.H.ReadBytes(10), "0123456789");
    EXPECT_FALSE(p.H.IsConnected());
}

// OnSend runs once per chunk handed to the wire, so a count of one shows the three lines were
// joined with CR LF into a single send.
TEST(StackHandler, WriteLinesIsOneSendOnTheWire) {
    StackPair p;
    TIdConnectionIntercept counter;
    int sends = 0;
    counter.OnSend = [&](TIdConnectionIntercept&, std::string&) { ++sends; };
    p.H.SetIntercept(&counter);
    p.H.WriteLines(TStrings{"250-one", "250-two", "250 three"});
    EXPECT_EQ(sends, 1);
    EXPECT_EQ(p.PeerReceive(30), "250-one\r\n250-two\r\n250 three\r\n");
    // Detached here because counter, declared after p, is destroyed before the handler.
    p.H.SetIntercept(nullptr);
}

// Opening by name reports the resolve text and then the connect text, in that order, and the
// binding holds the resolved loopback address. Connecting to an unused port then fails with an
// EIdSocketError that carries 10061 both in LastError and in the refused message.
TEST(StackHandler, OpenConnectsByNameAndRefusedCarries10061) {
    Listener l;
    TIdIOHandlerStack h;
    std::vector<std::string> status;
    h.OnStatus = [&](TIdComponent&, TIdStatus, const std::string& t) { status.push_back(t); };
    h.SetHost("LocalHost");
    h.SetPort(l.Port());
    h.Open();
    EXPECT_TRUE(h.IsConnected());
    EXPECT_EQ(h.Binding()->PeerIP(), "127.0.0.1");
    EXPECT_EQ(status,
              (std::vector<std::string>{"Resolving hostname LocalHost.", "Connecting to 127.0.0.1."}));

    TIdIOHandlerStack r;
    r.SetHost("127.0.0.1");
    r.SetPort(UnusedPort());
    try {
        r.Open();
        FAIL();
    } catch (const EIdSocketError& e) {
        EXPECT_EQ(e.LastError(), 10061);
        EXPECT_STREQ(e.what(), "Socket Error # 10061\r\nConnection refused.");
    }
}

// The server's switch-off: Disconnect(false) from another thread must end a
// read blocked without a time limit.
TEST(Connection, DisconnectFromAnotherThreadEndsBlockedRead) {
    Listener l;
    TIdTCPConnection conn;
    auto h = std::make_unique<TIdIOHandlerStack>();
    h->SetHost("127.0.0.1");
    h->SetPort(l.Port());
    h->Open();
    // The unique_ptr is moved in, so the connection takes ownership of the handler.
    conn.SetIOHandler(std::move(h));
    TIdSocketHandle peer;
    ASSERT_TRUE(peer.Accept(l.Handle));
    // The promise only shows that the reader thread has started. Disconnect may land before or
    // during ReadLine; either way, the read must end by throwing an EIdException.
    std::promise<void> reading;
    auto reader = std::async(std::launch::async, [&] {
        reading.set_value();
        try {
            conn.IOHandler()->ReadLine();
            return false;
        } catch (const EIdException&) {
            return true;
        }
    });
    reading.get_future().wait();
    conn.Disconnect(false);
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(reader.get());
    EXPECT_FALSE(conn.IsConnected());
}

// A handler passed by raw pointer is not managed. Disconnect logs "Disconnecting.", fires
// OnDisconnected, logs "Disconnected." and closes the socket; a second Disconnect adds nothing
// because the handler is no longer open.
TEST(Connection, DisconnectEventsAndHandlerOwnership) {
    StackPair p;
    TIdTCPConnection conn;
    std::string log;
    conn.OnStatus = [&](TIdComponent&, TIdStatus, const std::string& t) { log += t + " "; };
    conn.OnDisconnected = [&](TIdComponent&) { log += "event "; };
    conn.SetIOHandler(&p.H);
    EXPECT_EQ(p.H.WorkTarget(), &conn);
    EXPECT_FALSE(conn.ManagedIOHandler());
    EXPECT_TRUE(conn.IsConnected());
    conn.Disconnect();
    EXPECT_EQ(log, "Disconnecting. event Disconnected. ");
    conn.Disconnect();  // a handler that is not opened is left alone
    EXPECT_EQ(log, "Disconnecting. event Disconnected. ");
    char c;
    EXPECT_EQ(p.Peer.Receive(&c, 1), 0);  // the peer saw the close

    // The connection's intercept is installed on its current handler. Switching to a handler that
    // already holds a different intercept throws.
    TIdConnectionIntercept a, b;
    conn.SetIntercept(&a);
    EXPECT_EQ(p.H.Intercept(), &a);
    TIdIOHandlerStack other;
    other.SetIntercept(&b);
    try {
        conn.SetIOHandler(&other);
        FAIL();
    } catch (const EIdException& e) {
        EXPECT_STREQ(e.what(), "The IOHandler already has a different Intercept assigned");
    }
    // Detaching clears the handler's work target, yet the connection keeps its intercept. With no
    // handler, a write throws EIdNotConnected.
    conn.SetIOHandler(nullptr);
    EXPECT_EQ(p.H.WorkTarget(), nullptr);
    EXPECT_EQ(conn.Intercept(), &a);
    try {
        conn.WriteResponseLines(TStrings{"x"});
        FAIL();
    } catch (const EIdNotConnected& e) {
        EXPECT_STREQ(e.what(), "Not Connected");
    }
    {
        auto borrowed = std::make_unique<TIdIOHandlerStack>();
        conn.SetIOHandler(borrowed.get());
    }  // destroyed elsewhere: the connection forgets it
    EXPECT_EQ(conn.IOHandler(), nullptr);
}

}  // namespace
