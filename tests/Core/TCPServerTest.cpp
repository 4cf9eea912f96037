#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "Core/IdExceptionCore.h"
#include "Core/IdSchedulerOfThread.h"
#include "Core/IdStack.h"
#include "Core/IdTCPServer.h"
#include "LoopbackClient.h"

using namespace std::chrono_literals;
using testing_loopback::Client;
using testing_loopback::EventCounter;

namespace {

// A port free right now, found by binding port 0.
int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A line echo server on 127.0.0.1 with a port chosen by the system; "boom"
// makes the loop step fail.
class EchoServer : public ::testing::Test {
protected:
    void SetUp() override {
        server.Bindings().Add().SetIP("127.0.0.1");
        server.OnConnect = [this](TIdContext&) { connects.Hit(); };
        server.OnDisconnect = [this](TIdContext&) { disconnects.Hit(); };
        server.OnExecute = [](TIdContext& c) {
            std::string line = c.Connection()->IOHandler()->ReadLine();
            if (line == "boom") throw EIdException("boom");
            c.Connection()->IOHandler()->WriteLine("echo " + line);
        };
    }
    void TearDown() override { server.SetActive(false); }
    int Port() { return server.Bindings()[0].Port(); }

    TIdTCPServer server;
    EventCounter connects, disconnects;
};

TEST_F(EchoServer, ServesConnectionsAndSurvivesAFailingOne) {
    server.SetActive(true);
    ASSERT_TRUE(server.Active());
    Client a(Port());
    a.Send("hello\r\n");
    EXPECT_EQ(a.ReadLine(), "echo hello");

    Client b(Port());
    b.Send("boom\r\n");
    EXPECT_EQ(b.ReadToEnd(), "");         // ended quietly: closed, nothing written
    ASSERT_TRUE(disconnects.WaitFor(1));  // OnDisconnect also after a loop error

    a.Send("still there\r\n");
    EXPECT_EQ(a.ReadLine(), "echo still there");
    Client c(Port());
    c.Send("x\r\n");
    EXPECT_EQ(c.ReadLine(), "echo x");
    EXPECT_EQ(connects.Count(), 3);

    a.Close();  // a client that leaves mid-exchange ends its thread quietly
    ASSERT_TRUE(disconnects.WaitFor(2));
}

TEST_F(EchoServer, FailingConnectStepSkipsOnDisconnect) {
    server.OnConnect = [this](TIdContext&) {
        connects.Hit();
        throw EIdException("refused");
    };
    server.SetActive(true);
    Client a(Port());
    EXPECT_EQ(a.ReadToEnd(), "");
    ASSERT_TRUE(connects.WaitFor(1));
    server.SetActive(false);  // every thread has ended: the count is final
    EXPECT_EQ(disconnects.Count(), 0);
    EXPECT_TRUE(server.Contexts().IsEmpty());
}

// Records that a context (with its connection) was freed.
class CountedServer : public TIdTCPServer {
public:
    std::atomic<int> freed{0};

protected:
    struct Context : TIdContext {
        Context(std::unique_ptr<TIdTCPConnection> c, TIdYarn* y, TIdContextThreadList* l, std::atomic<int>& f)
            : TIdContext(std::move(c), y, l), freed(f) {}
        ~Context() override { ++freed; }
        std::atomic<int>& freed;
    };
    std::unique_ptr<TIdContext> NewContext(std::unique_ptr<TIdTCPConnection> AConnection, TIdYarn* AYarn,
                                           TIdContextThreadList* AList) override {
        return std::make_unique<Context>(std::move(AConnection), AYarn, AList, freed);
    }
};

TEST(TCPServerSwitchOff, ClosesBlockedConnectionsAndWaitsForTheirThreads) {
    EventCounter connects, disconnects;
    CountedServer server;
    server.Bindings().Add().SetIP("127.0.0.1");
    server.OnConnect = [&](TIdContext&) { connects.Hit(); };
    server.OnDisconnect = [&](TIdContext&) { disconnects.Hit(); };
    server.OnExecute = [](TIdContext& c) { c.Connection()->IOHandler()->ReadLine(); };  // no time limit
    server.SetActive(true);
    int port = server.Bindings()[0].Port();
    Client a(port), b(port);
    ASSERT_TRUE(connects.WaitFor(2));

    auto started = std::chrono::steady_clock::now();
    server.SetActive(false);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(server.Active());
    EXPECT_LT(took, 3s);                // listeners poll every 250 ms; blocked reads wake at once
    EXPECT_EQ(server.freed, 2);         // every connection thread has ended and freed its context
    EXPECT_EQ(disconnects.Count(), 2);  // OnDisconnect ran for each
    EXPECT_TRUE(server.Contexts().IsEmpty());
    EXPECT_EQ(a.ReadToEnd(), "");                      // the client sees the close
    EXPECT_THROW(Client c(port), std::runtime_error);  // nothing listens any more

    server.SetActive(true);  // a second switch-on opens fresh sockets
    Client d(server.Bindings()[0].Port());
    EXPECT_TRUE(connects.WaitFor(3));
    server.SetActive(false);  // connection threads call the server's hooks: off before it goes
}

TEST(TCPServerBindings, DefaultBindingsOnBothFamiliesAreKept) {
    TIdTCPServer server;
    server.OnExecute = [](TIdContext& c) {
        c.Connection()->IOHandler()->WriteLine("hi");
        c.Connection()->Disconnect();
    };
    int port = FreePort();
    server.SetDefaultPort(port);
    server.SetActive(true);
    bool ipv6 = TIdStack::Instance().SupportsIPv6();
    ASSERT_EQ(server.Bindings().Count(), ipv6 ? 2 : 1);
    EXPECT_EQ(server.Bindings()[0].IPVersion(), Id_IPv4);
    EXPECT_EQ(server.Bindings()[0].IP(), "0.0.0.0");
    EXPECT_EQ(server.Bindings()[0].Port(), port);
    {
        Client v4(port);
        EXPECT_EQ(v4.ReadLine(), "hi");
    }
    if (ipv6) {
        EXPECT_EQ(server.Bindings()[1].IPVersion(), Id_IPv6);
        EXPECT_EQ(server.Bindings()[1].Port(), port);
        Client v6(port, true);
        EXPECT_EQ(v6.ReadLine(), "hi");
    }
    server.SetActive(false);
    server.SetActive(true);  // the same bindings are reused
    EXPECT_EQ(server.Bindings().Count(), ipv6 ? 2 : 1);
    Client again(port);
    EXPECT_EQ(again.ReadLine(), "hi");
    server.SetActive(false);
}

TEST(TCPServerBindings, PortInUseFailsCleanlyAndLaterAttemptWorks) {
    int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), len), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    ::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);

    TIdTCPServer server;
    server.OnExecute = [](TIdContext& c) { c.Connection()->Disconnect(); };
    TIdSocketHandle& free = server.Bindings().Add();  // a free one first: it must be closed again
    free.SetIP("127.0.0.1");
    TIdSocketHandle& busy = server.Bindings().Add();
    busy.SetIP("127.0.0.1");
    busy.SetPort(port);
    try {
        server.SetActive(true);
        FAIL() << "bound a port in use";
    } catch (const EIdCouldNotBindSocket& e) {
        EXPECT_STREQ(e.what(), "Could not bind socket. Address and port are already in use.");
    }
    EXPECT_FALSE(server.Active());
    EXPECT_FALSE(free.HandleAllocated());
    EXPECT_FALSE(busy.HandleAllocated());

    ::close(taken);
    server.SetActive(true);
    EXPECT_TRUE(server.Active());
    EXPECT_NO_THROW(Client c(port));
    server.SetActive(false);
}

TEST(TCPServerSettings, StartChecksAndActiveSchedulerIsFixed) {
    TIdTCPServer server;
    server.Bindings().Add().SetIP("127.0.0.1");
    try {
        server.SetActive(true);
        FAIL() << "started without OnExecute";
    } catch (const EIdTCPNoOnExecute& e) {
        EXPECT_STREQ(e.what(), "You must have an OnExecute event.");
    }
    EXPECT_FALSE(server.Active());

    server.OnExecute = [](TIdContext& c) { c.Connection()->Disconnect(); };
    TIdSchedulerOfThreadDefault scheduler;
    server.SetScheduler(&scheduler);
    server.SetActive(true);
    server.SetActive(true);  // the current value changes nothing
    try {
        server.SetScheduler(nullptr);
        FAIL() << "scheduler changed while active";
    } catch (const EIdException& e) {
        EXPECT_STREQ(e.what(), "Cannot change the scheduler while the server is Active.");
    }
    server.SetActive(false);
    EXPECT_EQ(server.Scheduler(), &scheduler);  // a borrowed scheduler stays
}

TEST(TCPServerSettings, LoadingDefersActive) {
    TIdTCPServer server;
    server.Bindings().Add().SetIP("127.0.0.1");
    server.OnExecute = [](TIdContext& c) { c.Connection()->Disconnect(); };
    server.BeginLoading();
    server.SetActive(true);
    EXPECT_FALSE(server.Active());
    server.EndLoading();
    EXPECT_TRUE(server.Active());
    server.SetActive(false);
}

// Connection intercepts made per connection see the bytes and both hooks.
class RecordingIntercept : public TIdServerIntercept {
public:
    EventCounter connected, disconnected;
    std::mutex lock;
    std::string received;
    void InitIntercept() override {}
    std::unique_ptr<TIdConnectionIntercept> AcceptConnection(TIdComponent&) override {
        auto ci = std::make_unique<TIdConnectionIntercept>();
        ci->OnConnect = [this](TIdConnectionIntercept&) { connected.Hit(); };
        ci->OnDisconnect = [this](TIdConnectionIntercept&) { disconnected.Hit(); };
        ci->OnReceive = [this](TIdConnectionIntercept&, std::string& b) {
            std::lock_guard g(lock);
            received += b;
        };
        return ci;
    }
};

TEST_F(EchoServer, InterceptPerConnection) {
    RecordingIntercept intercept;
    server.SetIntercept(&intercept);
    server.SetActive(true);
    {
        Client a(Port());
        a.Send("seen\r\n");
        EXPECT_EQ(a.ReadLine(), "echo seen");
    }
    ASSERT_TRUE(disconnects.WaitFor(1));
    server.SetActive(false);
    EXPECT_EQ(intercept.connected.Count(), 1);
    EXPECT_GE(intercept.disconnected.Count(), 1);
    std::lock_guard g(intercept.lock);
    EXPECT_EQ(intercept.received, "seen\r\n");
}

}  // namespace

namespace {

// Fails the first accept, then accepts normally.
class FlakyAccept : public TIdServerIOHandlerStack {
public:
    std::atomic<int> calls{0};
    std::unique_ptr<TIdIOHandler> AcceptClient(TIdSocketHandle& ABinding, TIdThread& AListenerThread,
                                               TIdYarn* AYarn) override {
        if (calls++ == 0) throw EIdException("accept failed");
        return TIdServerIOHandlerStack::AcceptClient(ABinding, AListenerThread, AYarn);
    }
};

TEST_F(EchoServer, AcceptErrorGoesToOnListenExceptionAndListenerGoesOn) {
    FlakyAccept accept;
    std::mutex lock;
    std::vector<std::string> errors;
    server.OnListenException = [&](TIdListenerThread&, const std::exception& e) {
        std::lock_guard g(lock);
        errors.push_back(e.what());
    };
    server.SetIOHandler(&accept);
    server.SetActive(true);
    Client a(Port());
    a.Send("after\r\n");
    EXPECT_EQ(a.ReadLine(), "echo after");
    server.SetActive(false);  // the stop itself reports nothing
    std::lock_guard g(lock);
    EXPECT_EQ(errors, std::vector<std::string>{"accept failed"});
}

}  // namespace
