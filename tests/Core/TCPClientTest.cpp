/*
 * Tests TIdTCPClient against loopback peers: setting checks, refused and timed-out connects that
 * leave no IOHandler, event order and reconnecting, binding the local end to a port range, and
 * reply parsing. ScriptedPeer accepts one client on its own thread and replays a fixed script,
 * while the test drives the client on the main thread. Received is filled by that thread and is
 * checked only after the client has disconnected.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Core/IdTCPClient.h"
#include "Loopback.h"
#include "Platform/IdClock.h"

using namespace LoopbackTest;

namespace {

// A loopback peer that accepts one client, sends a greeting, then answers each
// received line with the next canned reply and records the lines.
struct ScriptedPeer {
    // Members are built before this body runs, so the thread can use L and Received at once;
    // greeting and replies are captured by value.
    ScriptedPeer(std::string AGreeting, std::vector<std::string> AReplies) {
        FThread = std::thread([this, AGreeting, AReplies] {
            // Waits up to 5000 ms for a pending connection; if none comes, the thread returns, so
            // the destructor's join still ends.
            if (!L.Handle.Readable(5000)) return;
            TIdIOHandlerStack h;
            h.Open();
            if (!h.Binding()->Accept(L.Handle)) return;
            try {
                h.WriteText(AGreeting);
                // Each reply is written only after one line has been read, so the Nth reply
                // answers the Nth command.
                for (auto& r : AReplies) {
                    Received.push_back(h.ReadLine());
                    h.WriteText(r);
                }
                // Blocks until the client disconnects; the resulting exception is caught, so the
                // thread ends normally.
                h.ReadLine();  // until the client closes
            } catch (const EIdException&) {
            }
        });
    }
    // join blocks until the script finishes, so the client must close before the peer is
    // destroyed.
    ~ScriptedPeer() { FThread.join(); }
    int Port() const { return L.Port(); }
    Listener L;
    std::vector<std::string> Received;  // read after the peer has ended

private:
    std::thread FThread;
};

TEST(TCPClient, SettingsChecksBeforeConnecting) {
    TIdTCPClient c;
    EXPECT_THROW(c.Connect(), EIdHostRequired);
    c.SetHost("127.0.0.1");
    EXPECT_THROW(c.Connect(), EIdPortRequired);
    EXPECT_EQ(c.IOHandler(), nullptr);
}

TEST(TCPClient, RefusedConnectLeavesNoHandler) {
    TIdTCPClient c;
    c.SetHost("127.0.0.1");
    c.SetPort(UnusedPort());
    try {
        c.Connect();
        FAIL();
    } catch (const EIdSocketError& e) {
        EXPECT_EQ(e.LastError(), 10061);
        EXPECT_STREQ(e.what(), "Socket Error # 10061\r\nConnection refused.");
    }
    EXPECT_FALSE(c.IsConnected());
    EXPECT_EQ(c.IOHandler(), nullptr);
    c.SetConnectTimeout(1000);  // the same through the time-limited connect
    EXPECT_THROW(c.Connect(), EIdSocketError);
    EXPECT_EQ(c.IOHandler(), nullptr);
}

TEST(TCPClient, ConnectTimeOutWithin125ms) {
    FullBacklogListener full;
    TIdTCPClient c;
    c.SetHost("127.0.0.1");
    c.SetPort(full.Port());
    c.SetConnectTimeout(1000);
    uint32_t start = Id::Ticks();
    try {
        c.Connect();
        FAIL();
    } catch (const EIdConnectTimeout& e) {
        EXPECT_STREQ(e.what(), "Connect timed out.");
    }
    uint32_t spent = Id::GetTickDiff(start, Id::Ticks());
    EXPECT_GE(spent, 1000u);
    // Up to 125 ms past the 1000 ms limit, plus 100 ms slack for scheduling.
    EXPECT_LE(spent, 1000u + 125u + 100u);
    EXPECT_FALSE(c.IsConnected());
    EXPECT_EQ(c.IOHandler(), nullptr);
}

TEST(TCPClient, ConnectsEventsTwiceAndReconnect) {
    Listener l;
    TIdTCPClient c;
    std::string log;
    c.OnStatus = [&](TIdComponent&, TIdStatus, const std::string& t) { log += t + "|"; };
    c.OnConnected = [&](TIdComponent& s) { log += &s == &c ? "connected|" : "wrong sender|"; };
    c.OnAfterBind = [&](TIdComponent& s) { log += &s == &c ? "bound|" : "wrong sender|"; };
    c.SetReadTimeout(1234);
    c.Connect("LOCALHOST", l.Port());
    // Expected order: the bind hook, then status texts for resolving, connecting and connected,
    // then OnConnected; "LOCALHOST" resolves to 127.0.0.1.
    EXPECT_EQ(log, "bound|Resolving hostname LOCALHOST.|Connecting to 127.0.0.1.|Connected.|connected|");
    EXPECT_TRUE(c.IsConnected());
    EXPECT_EQ(c.IOHandler()->ReadTimeout(), 1234);
    EXPECT_EQ(c.Socket()->Binding()->PeerPort(), l.Port());
    try {
        c.Connect();
        FAIL();
    } catch (const EIdAlreadyConnected& e) {
        EXPECT_STREQ(e.what(), "Already connected.");
    }
    c.Disconnect();
    EXPECT_FALSE(c.IsConnected());
    // Called with no arguments, Connect reuses the host and port from the earlier call.
    EXPECT_NO_THROW(c.Connect());
    EXPECT_TRUE(c.IsConnected());
}

TEST(TCPClient, BindsLocalEndInPortRange) {
    Listener l;
    int high = UnusedPort();
    TIdTCPClient c;
    c.SetBoundIP("127.0.0.1");
    c.SetBoundPortMin(high - 1);
    c.SetBoundPortMax(high);
    c.Connect("127.0.0.1", l.Port());
    EXPECT_GE(c.Socket()->Binding()->Port(), high - 1);
    EXPECT_LE(c.Socket()->Binding()->Port(), high);
}

TEST(TCPClient, ThreeLineReplyAnd550LeavesConnectionUsable) {
    ScriptedPeer peer("\r\n  \r\n220 welcome \r\n",
                      {"250-first\r\n250-\r\n250 last\r\n", "550-no such\r\n550 user\r\n", "250 ok\r\n"});
    {
        TIdTCPClient c;
        c.Connect("127.0.0.1", peer.Port());
        // The greeting opens with an empty line and a spaces-only line, and the trailing space
        // after "welcome" is not kept in Text.
        EXPECT_EQ(c.ReadReply(220), 220);  // blank lines before a reply are skipped
        EXPECT_EQ(c.LastCmdResult().Text(), TStrings{"welcome"});
        EXPECT_EQ(c.SendCommand("EHLO x", 250), 250);
        // "250-" lines continue the reply, even with empty text; "250 last" ends it.
        EXPECT_EQ(c.LastCmdResult().Text(), (TStrings{"first", "", "last"}));
        try {
            c.SendCommand("RCPT TO:<a@b>", 250);
            FAIL();
        } catch (const EIdReplyRFCError& e) {
            EXPECT_EQ(e.ErrorCode(), 550);
            // The message holds the reply lines without their codes, each ended by CRLF.
            EXPECT_STREQ(e.what(), "no such\r\nuser\r\n");
        }
        // Any listed code is accepted; the peer's 250 matches the second.
        EXPECT_EQ(c.SendCommand("NOOP", std::vector<int>{200, 250}), 250);
        c.Disconnect();
    }
    // The lines are recorded without their line ends; the client was destroyed at the end of the
    // inner scope.
    EXPECT_EQ(peer.Received, (std::vector<std::string>{"EHLO x", "RCPT TO:<a@b>", "NOOP"}));
}

TEST(TCPClient, CommandsNeedAHandler) {
    TIdTCPClient c;
    // Without Connect there is no handler, so both calls throw before any I/O.
    EXPECT_THROW(c.SendCommand("NOOP"), EIdNotConnected);
    EXPECT_THROW(c.ReadReply(), EIdNotConnected);
}

}  // namespace
