/*
 * Tests of the socket-handle and stack layer over real loopback sockets. They cover errno values
 * mapped onto numbered error codes and their texts, address-text helpers, resolving without a
 * lookup, and binding with port ranges and its failure texts. They also cover connect and accept,
 * time-limited waits and receives, closing from another thread, sending to a closed peer, and the
 * handle collection. The Listener, Pair, UnusedPort and FullBacklogListener helpers give each test
 * its own sockets on system-chosen ports, so tests share no sockets. Tests that need a second
 * thread start it with std::async and wait on a promise until that thread is about to block.
 */
#include <errno.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "Core/IdSocketHandle.h"
#include "Loopback.h"
#include "Platform/IdClock.h"
#include "Platform/IdSocketError.h"

using namespace LoopbackTest;

namespace {

// Several errno values can map to one number: EPIPE and ECONNRESET both give 10054 and its text.
TEST(SocketErrors, ErrnoMapsOntoNumberedTable) {
    struct Row {
        int Errno;
        int Number;
        const char* Text;
    } rows[] = {
        {ECONNREFUSED, 10061, "Connection refused."}, {ECONNRESET, 10054, "Connection reset by peer."},
        {EPIPE, 10054, "Connection reset by peer."},  {EADDRINUSE, 10048, "Address already in use."},
        {ETIMEDOUT, 10060, "Connection timed out."},  {ENOTSOCK, 10038, "Socket operation on non-socket."},
        {EHOSTUNREACH, 10065, "No route to host."},   {ENOTEMPTY, 10066, "Directory not empty"},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.Errno);
        EXPECT_EQ(Id::SocketErrorFromErrno(r.Errno), r.Number);
        EXPECT_EQ(Id::SocketErrorText(r.Number), r.Text);
    }
    // A number reached by no errno row still has text, and an unknown number gives an empty
    // string.
    EXPECT_EQ(Id::SocketErrorText(11001), "Host not found.");
    EXPECT_EQ(Id::SocketErrorText(12345), "");
}

// The message is "Socket Error # ", the number, CR LF, then the text; with no text it ends right
// after the CR LF.
TEST(SocketErrors, RaisedErrorCarriesNumberAndFormattedText) {
    try {
        TIdStack::RaiseSocketError(10061);
        FAIL();
    } catch (const EIdSocketError& e) {
        EXPECT_EQ(e.LastError(), 10061);
        EXPECT_STREQ(e.what(), "Socket Error # 10061\r\nConnection refused.");
    }
    // Some numbers raise a subclass: 10038 gives EIdNotASocket.
    EXPECT_THROW(TIdStack::RaiseSocketError(10038), EIdNotASocket);
    try {
        TIdStack::RaiseSocketError(12345);
    } catch (const EIdSocketError& e) {
        EXPECT_STREQ(e.what(), "Socket Error # 12345\r\n");
    }
}

// The rows trace the rule: four dot-separated decimal parts, each 0 to 255, with blanks allowed
// around the parts. A part over 255, three or five parts, trailing letters, an empty part and
// empty text all fail.
TEST(AddressText, DottedQuadRule) {
    struct Row {
        const char* Text;
        bool Dotted;
    } rows[] = {
        {"127.0.0.1", true},   {" 10 . 0 .0. 1 ", true}, {"255.255.255.255", true},
        {"10.0.0.300", false}, {"1.2.3", false},         {"1.2.3.4.5", false},
        {"1.2.3.4x", false},   {"a.b.c.d", false},       {"1..2.3", false},
        {"", false},
    };
    for (auto& r : rows) EXPECT_EQ(Id::IsDottedIP(r.Text), r.Dotted) << r.Text;
}

// Output is always eight hex groups with leading zeros dropped, letters upper case and no ::
// shortening.
TEST(AddressText, IPv6GroupsUpperCaseWithoutShortening) {
    uint8_t loop[16] = {};
    loop[15] = 1;
    EXPECT_EQ(Id::IPv6ToText(loop), "0:0:0:0:0:0:0:1");
    // The byte pairs 0x0d,0xb8 print as DB8 and 0x00,0x42 as 42.
    uint8_t doc[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0xff, 0x00, 0x00, 0x42, 0x83, 0x29};
    EXPECT_EQ(Id::IPv6ToText(doc), "2001:DB8:0:0:0:FF00:42:8329");
    // Both the short and the full loopback forms count as IPv6, while a host name or dotted quad
    // does not.
    EXPECT_TRUE(Id::IsIPv6Address("::1"));
    EXPECT_TRUE(Id::IsIPv6Address("0:0:0:0:0:0:0:1"));
    EXPECT_FALSE(Id::IsIPv6Address("localhost"));
    EXPECT_FALSE(Id::IsIPv6Address("127.0.0.1"));
}

TEST(Resolve, LocalhostAndLiteralsNeedNoLookup) {
    TIdStackUse use;
    auto& stack = TIdStack::Instance();
    EXPECT_EQ(stack.ResolveHost("LOCALHOST", Id_IPv4), "127.0.0.1");
    EXPECT_EQ(stack.ResolveHost("LocalHost", Id_IPv4), "127.0.0.1");
    EXPECT_EQ(stack.ResolveHost(" 10 . 0 .0. 1", Id_IPv4), " 10 . 0 .0. 1");
    if (stack.SupportsIPv6()) {
        EXPECT_EQ(stack.ResolveHost("::1", Id_IPv6), "::1");
    }
    // A version that is neither IPv4 nor IPv6 raises.
    EXPECT_THROW(stack.ResolveHost("x", TIdIPVersion(7)), EIdIPVersionUnsupported);
}

// Bind tries ports inside the client range and skips taken ones: the listener holds high, so the
// handle must land on high-2 or high-1.
TEST(Bind, PortRangeSkipsTakenTopPort) {
    Listener top;  // holds the range's highest port
    int high = top.Port();
    TIdSocketHandle h;
    h.SetIP("127.0.0.1");
    h.SetClientPortMin(high - 2);
    h.SetClientPortMax(high);
    h.AllocateSocket();
    h.Bind();
    EXPECT_GE(h.Port(), high - 2);
    EXPECT_LT(h.Port(), high);
}

// Three separate failures, each with its own exception type and message: a range whose minimum
// exceeds its maximum, a range whose only port is taken, and a fixed port already taken.
TEST(Bind, RangeAndBindFailures) {
    Listener taken;
    TIdSocketHandle h;
    h.SetIP("127.0.0.1");
    h.AllocateSocket();

    h.SetClientPortMin(800);
    h.SetClientPortMax(700);
    try {
        h.Bind();
        FAIL();
    } catch (const EIdInvalidPortRange& e) {
        EXPECT_STREQ(e.what(), "Invalid Port Range (800 - 700)");
    }

    int p = taken.Port();
    h.SetClientPortMin(p);
    h.SetClientPortMax(p);
    try {
        h.Bind();
        FAIL();
    } catch (const EIdCanNotBindPortInRange& e) {
        EXPECT_EQ(e.Message(),
                  "Can not bind in port range (" + std::to_string(p) + " - " + std::to_string(p) + ")");
    }

    // Both bounds at 0 turn the range off, so Bind uses the fixed port p.
    h.SetClientPortMin(0);
    h.SetClientPortMax(0);
    h.SetPort(p);
    try {
        h.Bind();
        FAIL();
    } catch (const EIdCouldNotBindSocket& e) {
        EXPECT_STREQ(e.what(), "Could not bind socket. Address and port are already in use.");
    }
}

// The bind error says what the user can do about it: a free port 25 that
// only root may bind must not read "already in use".
TEST(Bind, FailureTextNamesTheCause) {
    // BindFailureText picks its sentence by the numbered error: in-use, permission (naming the
    // port) and address-not-available each have their own sentence, and a negative value falls
    // back on the in-use sentence.
    struct Case {
        int err;
        std::string text;
    } cases[] = {
        {EADDRINUSE, "Could not bind socket. Address and port are already in use."},
        {EACCES,
         "Could not bind socket. Port 25 needs root or the CAP_NET_BIND_SERVICE capability (README: sudo "
         "setcap "
         "cap_net_bind_service=+ep <program file>)."},
        {EADDRNOTAVAIL, "Could not bind socket. Cannot assign requested address."},
        {-1, "Could not bind socket. Address and port are already in use."},
    };
    // Errno rows are converted to numbers first, while the negative row is passed as it stands.
    for (const auto& c : cases)
        EXPECT_EQ(TIdSocketHandle::BindFailureText(c.err < 0 ? c.err : Id::SocketErrorFromErrno(c.err), 25),
                  c.text)
            << c.err;

    // An address this machine does not have (TEST-NET-1): nothing is sent.
    TIdSocketHandle h;
    // Binding to an address this host lacks must give the cannot-assign sentence, not the in-use
    // one.
    h.SetIP("192.0.2.1");
    h.SetPort(UnusedPort());
    h.AllocateSocket();
    try {
        h.Bind();
        FAIL();
    } catch (const EIdCouldNotBindSocket& e) {
        EXPECT_STREQ(e.what(), "Could not bind socket. Cannot assign requested address.");
    }
}

// A fixed listening port can be bound again while the old server side lingers, but a second live
// listener on the same port still fails.
TEST(Bind, FixedPortCanBeReboundWhileOldConnectionsLinger) {
    int port = UnusedPort();
    auto listenOn = [port](TIdSocketHandle& h) {
        h.SetIP("127.0.0.1");
        h.SetPort(port);
        h.AllocateSocket();
        h.Bind();
        h.Listen();
    };
    {
        TIdSocketHandle l, c, s;
        listenOn(l);
        c.AllocateSocket();
        c.SetPeer("127.0.0.1", port, Id_IPv4);
        c.Connect();
        ASSERT_TRUE(s.Accept(l));
        s.CloseSocket();  // the server closes first: its side lingers in TIME_WAIT
        char b;
        // Receive returning 0 shows the client saw the close, so the server did close first.
        EXPECT_EQ(c.Receive(&b, 1), 0);
    }
    TIdSocketHandle again;
    EXPECT_NO_THROW(listenOn(again));
    TIdSocketHandle second;  // but never two listeners on one port
    EXPECT_THROW(listenOn(second), EIdCouldNotBindSocket);
}

// After v4 binds to a system-chosen port, SetDefaultPort makes the next Add start on that port,
// and an IPv6 wildcard bind on it succeeds beside the IPv4 listener.
TEST(Bind, IPv6WildcardSharesPortWithIPv4) {
    TIdStackUse use;
    // Skipped where the stack reports no IPv6.
    if (!TIdStack::Instance().SupportsIPv6()) GTEST_SKIP() << "no IPv6";
    TIdSocketHandles bindings;
    auto& v4 = bindings.Add();
    v4.AllocateSocket();
    v4.Bind();
    v4.Listen();
    bindings.SetDefaultPort(v4.Port());
    auto& v6 = bindings.Add();
    EXPECT_EQ(v6.Port(), v4.Port());
    v6.SetIPVersion(Id_IPv6);
    v6.AllocateSocket();
    EXPECT_NO_THROW(v6.Bind());
    EXPECT_EQ(v6.Port(), v4.Port());
}

TEST(Connect, RefusedCarries10061) {
    TIdSocketHandle c;
    c.AllocateSocket();
    // UnusedPort was bound once and released, so nothing listens there and the connect is refused
    // with 10061.
    c.SetPeer("127.0.0.1", UnusedPort(), Id_IPv4);
    try {
        c.Connect();
        FAIL();
    } catch (const EIdSocketError& e) {
        EXPECT_EQ(e.LastError(), 10061);
        EXPECT_STREQ(e.what(), "Socket Error # 10061\r\nConnection refused.");
    }
    // The socket is allocated anew after the failed connect. ConnectWithin raises on refusal; it
    // returns false only when time runs out, as the full-backlog test shows.
    c.AllocateSocket();
    EXPECT_THROW(c.ConnectWithin(1000), EIdSocketError);
}

// Accept reads back both ends: the server's peer port is the client's local port, and the accepted
// socket shares the listener's port.
TEST(Connect, AcceptReadsBackBothEnds) {
    Pair p;
    EXPECT_EQ(p.Server.PeerIP(), "127.0.0.1");
    EXPECT_EQ(p.Server.PeerPort(), p.Client.Port());
    EXPECT_EQ(p.Client.PeerPort(), p.L.Port());
    EXPECT_EQ(p.Server.Port(), p.L.Port());
    // Send with offset 1 and length 3 sends "ell" and returns the byte count.
    EXPECT_EQ(p.Client.Send("hello", 1, 3), 3);
    char buf[8];
    // Waiting for readability first keeps the single Receive from running before the bytes arrive.
    ASSERT_TRUE(p.Server.Readable(2000));
    EXPECT_EQ(p.Server.Receive(buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), "ell");
}

// An accepted IPv6 peer prints in the full eight-group form, not as ::1.
TEST(Connect, AcceptedIPv6PeerInEightGroups) {
    TIdStackUse use;
    if (!TIdStack::Instance().SupportsIPv6()) GTEST_SKIP() << "no IPv6";
    Listener l(Id_IPv6);
    TIdSocketHandle c;
    c.SetIPVersion(Id_IPv6);
    c.AllocateSocket();
    c.SetPeer("::1", l.Port(), Id_IPv6);
    c.Connect();
    TIdSocketHandle s;
    ASSERT_TRUE(s.Accept(l.Handle));
    EXPECT_EQ(s.IPVersion(), Id_IPv6);
    EXPECT_EQ(s.PeerIP(), "0:0:0:0:0:0:0:1");
    EXPECT_EQ(c.PeerIP(), "0:0:0:0:0:0:0:1");
}

// The full backlog leaves the connect pending, so ConnectWithin(400) returns false no sooner than
// 400 ms and within 400 + 125 + 100 ms.
TEST(Connect, TimeLimitedConnectToFullBacklogRunsOut) {
    FullBacklogListener full;
    TIdSocketHandle c;
    c.AllocateSocket();
    c.SetPeer("127.0.0.1", full.Port(), Id_IPv4);
    uint32_t start = Id::Ticks();
    EXPECT_FALSE(c.ConnectWithin(400));
    uint32_t spent = Id::GetTickDiff(start, Id::Ticks());
    EXPECT_GE(spent, 400u);
    EXPECT_LT(spent, 400u + 125u + 100u);
}

// Readable on a handle with no socket, or with one already closed, raises the graceful-close error
// whatever the limit.
TEST(Readable, ClosedHandleFailsGracefully) {
    TIdSocketHandle h;
    try {
        h.Readable(0);
        FAIL();
    } catch (const EIdConnClosedGracefully& e) {
        EXPECT_STREQ(e.what(), "Connection Closed Gracefully.");
    }
    h.AllocateSocket();
    h.CloseSocket();
    EXPECT_THROW(h.Readable(-1), EIdConnClosedGracefully);
    EXPECT_NO_THROW(h.CloseSocket());  // closing twice does nothing
}

// With nothing sent, Readable(50) returns false when the limit runs out; after one byte it returns
// true.
TEST(Readable, TimeLimitAndData) {
    Pair p;
    EXPECT_FALSE(p.Server.Readable(50));
    p.Client.Send("x", 1);
    EXPECT_TRUE(p.Server.Readable(2000));
}

// A wait in the receive ends by the socket's own time-out, which an earlier
// wait may have left longer or shorter than the limit at hand.
TEST(ReceiveWithin, EachLimitHoldsWhateverAnEarlierWaitLeft) {
    using namespace std::chrono;
    Pair p;
    char buf[8];
    // Runs one ReceiveWithin and measures it: -1 means the limit ran out, 0 that the peer closed,
    // otherwise it is the byte count.
    const auto timed = [&](int AMSec, milliseconds& AElapsed) {
        const auto begun = steady_clock::now();
        const int64_t n = p.Server.ReceiveWithin(buf, sizeof buf, AMSec);
        AElapsed = duration_cast<milliseconds>(steady_clock::now() - begun);
        return n;
    };
    // Sends from another thread after a delay, so the data arrives while the receive is already
    // waiting.
    const auto sendLater = [&](const char* AText, milliseconds ADelay) {
        return std::async(std::launch::async, [&p, AText, ADelay] {
            std::this_thread::sleep_for(ADelay);
            p.Client.Send(AText, std::strlen(AText));
        });
    };
    milliseconds elapsed{};
    // The socket's time-out runs on the kernel's timer ticks, which may end
    // it a fraction of a millisecond before the steady clock says 100.
    const milliseconds tick(4);

    // On a silent peer a 100 ms limit returns -1 no sooner than 100 ms less one tick.
    EXPECT_EQ(timed(100, elapsed), -1);
    EXPECT_GE(elapsed, milliseconds(100) - tick);
    EXPECT_LT(elapsed, seconds(2));

    // A long limit met at once, then a short one on a silent peer.
    p.Client.Send("a", 1);
    // The byte already waiting returns at once; the 20000 limit must then not carry over into the
    // next 100 ms wait.
    EXPECT_EQ(timed(20000, elapsed), 1);
    EXPECT_EQ(timed(100, elapsed), -1);
    EXPECT_GE(elapsed, milliseconds(100) - tick);
    EXPECT_LT(elapsed, seconds(2));

    // A short limit run out, then longer waits (one without limit) whose
    // data comes after the short one would have ended.
    for (int limit : {20000, -1}) {
        // Leaves a 30 ms time-out on the socket before the longer wait.
        EXPECT_EQ(timed(30, elapsed), -1);
        auto later = sendLater("b", milliseconds(300));
        // Data sent after 300 ms must still arrive, so the 30 ms left behind must not end this
        // wait; at least 250 ms elapsed shows it really waited.
        EXPECT_EQ(timed(limit, elapsed), 1) << limit;
        EXPECT_EQ(buf[0], 'b');
        EXPECT_GE(elapsed, milliseconds(250)) << limit;
        // Joins the sender thread before the next round.
        later.get();
    }

    p.Client.CloseSocket();
    // Once the client has closed, the receive returns 0 at once instead of waiting out the 20000
    // ms.
    EXPECT_EQ(timed(20000, elapsed), 0);
    EXPECT_LT(elapsed, seconds(2));
}

// The fault this catches: closing from another thread leaves the reader
// blocked for ever, or lets it touch a reused descriptor.
TEST(Close, FromAnotherThreadWakesBlockedReader) {
    // Waiting for readability, then receiving; or waiting in the receive.
    for (bool inReceive : {false, true}) {
        SCOPED_TRACE(inReceive);
        Pair p;
        std::promise<void> waiting;
        // The reader sets the promise just before blocking; the close may still come before its
        // wait begins, which the catch turns into -1.
        auto reader = std::async(std::launch::async, [&] {
            char c;
            waiting.set_value();
            try {
                if (inReceive) return p.Server.ReceiveWithin(&c, 1, -1);
                // -2 marks Readable returning false.
                return p.Server.Readable(-1) ? p.Server.Receive(&c, 1) : int64_t(-2);
            } catch (const EIdException&) {  // closed before the wait began
                return int64_t(-1);
            }
        });
        waiting.get_future().wait();
        // Closing from this thread must wake the reader within 5 s with 0 or a negative result and
        // leave the handle unallocated.
        p.Server.CloseSocket();
        ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_LE(reader.get(), 0);
        EXPECT_FALSE(p.Server.HandleAllocated());
    }
}

TEST(Close, FromAnotherThreadWakesBlockedAccept) {
    Listener l;
    std::promise<void> waiting;
    // The acceptor waits on the listener first; closing the listener makes that wait end by
    // returning or raising, and both paths must give false.
    auto acceptor = std::async(std::launch::async, [&] {
        TIdSocketHandle s;
        waiting.set_value();
        try {
            l.Handle.Readable(-1);
            return s.Accept(l.Handle);
        } catch (const EIdException&) {
            return false;
        }
    });
    waiting.get_future().wait();
    l.Handle.CloseSocket();
    ASSERT_EQ(acceptor.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(acceptor.get());
}

TEST(Send, ToClosedPeerRaisesResetWithoutSignal) {
    Pair p;
    p.Server.CloseSocket();
    std::string chunk(4096, 'x');
    int number = 0;
    // Writes to a peer that has closed fail only after some delay, so the loop sends 4096-byte
    // chunks, at most 200 times, until one raises; the error number must then be 10054.
    for (int i = 0; i < 200 && !number; ++i) {
        try {
            p.Client.Send(chunk, 0, chunk.size());
        } catch (const EIdSocketError& e) {
            number = e.LastError();
        }
    }
    EXPECT_EQ(number, 10054);
}

TEST(SocketHandle, SettingsAndCollection) {
    // The constructor argument is the default port for handles added later; changing the default
    // leaves handles already added on their port.
    TIdSocketHandles hs(25);
    auto& a = hs.Add();
    EXPECT_EQ(a.Port(), 25);
    hs.SetDefaultPort(2525);
    EXPECT_EQ(a.Port(), 25);
    EXPECT_EQ(hs.Add().Port(), 2525);
    a.SetIP("127.0.0.1");
    TIdSocketHandles copy;
    // Assign copies each handle's IP and port into the new collection.
    copy.Assign(hs);
    ASSERT_EQ(copy.Count(), 2);
    EXPECT_EQ(copy[0].IP(), "127.0.0.1");
    EXPECT_EQ(copy[1].Port(), 2525);

    // With a socket allocated, setting the same IP version passes but changing it raises; after
    // CloseSocket it can be changed.
    a.AllocateSocket();
    EXPECT_NO_THROW(a.SetIPVersion(Id_IPv4));
    try {
        a.SetIPVersion(Id_IPv6);
        FAIL();
    } catch (const EIdCannotSetIPVersionWhenConnected& e) {
        EXPECT_STREQ(e.what(), "Cannot change IPVersion when connected");
    }
    a.CloseSocket();
    EXPECT_NO_THROW(a.SetIPVersion(Id_IPv6));
}

TEST(Stack, SelectRefusesMoreThan64AndByteOrder) {
    TIdStackUse use;
    std::vector<TIdStackSocketHandle> many(65, 0);
    // 65 handles is one more than the 64 that SelectReadable takes, so it raises.
    EXPECT_THROW(TIdStack::Instance().SelectReadable(many, 0), EIdStackSetSizeExceeded);
    EXPECT_EQ(TIdStack::HostToNetwork(uint32_t(0x01020304)), uint32_t(htonl(0x01020304)));
    // On 64 bits HostToNetwork gives big-endian order: the most significant byte 01 comes first in
    // memory and 08 last, and NetworkToHost undoes it.
    uint64_t v = 0x0102030405060708ull;
    unsigned char b[8];
    uint64_t n = TIdStack::HostToNetwork(v);
    memcpy(b, &n, 8);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[7], 8);
    EXPECT_EQ(TIdStack::NetworkToHost(n), v);
}

}  // namespace
