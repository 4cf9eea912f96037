#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Core/IdExceptionCore.h"
#include "Core/IdSchedulerOfThread.h"
#include "Core/IdStack.h"
#include "Core/IdTCPServer.h"
#include "LoopbackClient.h"
#include "tests/LoopbackListener.h"

using namespace std::chrono_literals;
using testing_loopback::Client;
using testing_loopback::EventCounter;

namespace {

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
    int port = FreeLoopbackPort();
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

namespace {

// Counts the listener's accept attempts.
class CountingAccept : public TIdServerIOHandlerStack {
public:
    std::atomic<int> calls{0};
    std::unique_ptr<TIdIOHandler> AcceptClient(TIdSocketHandle& ABinding, TIdThread& AListenerThread,
                                               TIdYarn* AYarn) override {
        ++calls;
        return TIdServerIOHandlerStack::AcceptClient(ABinding, AListenerThread, AYarn);
    }
};

struct TDescriptorRun {
    int Port = 0;
    int Accepts = 0;  // accept attempts in the second the descriptors were out
    int Reports = 0;  // OnListenException calls
    int SwitchedOff = 0;
};

bool WriteAll(int AFd, const void* AData, std::size_t ASize) {
    return ::write(AFd, AData, ASize) == static_cast<ssize_t>(ASize);
}

// False on end of file or after 30 s without data.
bool ReadAll(int AFd, void* AData, std::size_t ASize) {
    auto* p = static_cast<char*>(AData);
    while (ASize > 0) {
        pollfd ready{AFd, POLLIN, 0};
        if (::poll(&ready, 1, 30000) <= 0) return false;
        ssize_t n = ::read(AFd, p, ASize);
        if (n <= 0) return false;
        p += n;
        ASize -= static_cast<std::size_t>(n);
    }
    return true;
}

// The child's side: a server in a process that has used up its descriptors
// (soft and hard limit both low, so nothing can raise them). Reports through
// AOut; never returns.
[[noreturn]] void RunOutOfDescriptors(int AOut, int AGo) {
    TDescriptorRun run;
    CountingAccept accept;
    std::atomic<int> reports{0};
    TIdTCPServer server;
    server.Bindings().Add().SetIP("127.0.0.1");
    server.SetIOHandler(&accept);
    server.OnExecute = [](TIdContext& c) { c.Connection()->IOHandler()->ReadLine(); };
    server.OnListenException = [&](TIdListenerThread&, const std::exception&) { ++reports; };
    server.SetActive(true);
    const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(lowestFree);
    rlimit low{rlim_t(lowestFree + 2), rlim_t(lowestFree + 2)};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(3);
    // Out of descriptors from here: the clients wait in the listen queue.
    for (int i = 0; i < 2; ++i)
        if (::open("/dev/null", O_RDONLY | O_CLOEXEC) < 0) ::_exit(6);
    run.Port = server.Bindings()[0].Port();
    char go;
    if (!WriteAll(AOut, &run.Port, sizeof run.Port) || ::read(AGo, &go, 1) != 1) ::_exit(4);
    // The parent has connected more clients than there are descriptors.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int before = accept.calls;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    run.Accepts = accept.calls - before;
    server.SetActive(false);
    run.SwitchedOff = !server.Active();
    run.Reports = reports;
    ::_exit(WriteAll(AOut, &run, sizeof run) ? 0 : 5);
}

// Present only where the undefined-behaviour sanitizer checks dynamic types.
extern "C" __attribute__((weak)) unsigned long __ubsan_vptr_type_cache[];

// Out of descriptors, accept fails at once again and again while the
// connection waits in the queue: the listener once retried without pause
// (a core at 100 %) and raised OnListenException every time.
TEST(TCPServerDescriptors, OutOfDescriptorsTheListenerBacksOffAndReportsOnce) {
    if (__ubsan_vptr_type_cache != nullptr)
        GTEST_SKIP() << "the dynamic-type checks open a pipe per check, which a process "
                        "out of descriptors cannot, and report every object as broken";
    int out[2], go[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(out[0]);
        ::close(go[1]);
        RunOutOfDescriptors(out[1], go[0]);
    }
    ::close(out[1]);
    ::close(go[0]);
    TDescriptorRun run;
    bool read = ReadAll(out[0], &run.Port, sizeof run.Port);
    std::vector<std::unique_ptr<Client>> clients;
    if (read) {
        for (int i = 0; i < 6; ++i) clients.push_back(std::make_unique<Client>(run.Port));
        read = WriteAll(go[1], "g", 1) && ReadAll(out[0], &run, sizeof run);
    }
    ::close(go[1]);
    ::close(out[0]);
    if (!read) ::kill(child, SIGKILL);  // a child that hangs must not hang the test
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(read);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(run.SwitchedOff);
    // About ten tries a second when backing off 100 ms; without the pause
    // this was tens of thousands.
    EXPECT_GE(run.Accepts, 1);
    EXPECT_LE(run.Accepts, 30);
    EXPECT_EQ(run.Reports, 1);
}

}  // namespace
