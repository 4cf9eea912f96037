/*
 * Drives the form's server switch end to end over real loopback sockets. Each test writes an INI
 * into a temporary folder for the process, builds a TForm1 on a TFakeView, and calls FormCreate
 * and the on and off handlers. It then probes the port with plain connects. View.Drain() runs
 * before the fake's recorded buttons, status lines and errors are checked, and status lines are
 * read newest first. The cases cover start, stop and restart; a port already held; a bad port or
 * access setting; a connected client closed by switching off; a denied client; and a bound listen
 * address.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "FakeView.h"
#include "app/Main.h"
#include "tests/LoopbackListener.h"

namespace {

namespace fs = std::filesystem;

// A loopback TCP socket, closed on destruction.
struct TSocket {
    // -1 means no socket. Close resets Fd to it, so a second Close or the destructor then does
    // nothing.
    int Fd = -1;
    TSocket() = default;
    explicit TSocket(int AFd) : Fd(AFd) {}
    // The move leaves the source at -1, so only one object closes the descriptor. Connect depends
    // on this to return a TSocket by value.
    TSocket(TSocket&& o) noexcept : Fd(o.Fd) { o.Fd = -1; }
    ~TSocket() { Close(); }
    void Close() {
        if (Fd >= 0) ::close(Fd);
        Fd = -1;
    }
};

sockaddr_in Loopback(int APort) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(APort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A failed connect returns a TSocket with Fd -1, which the tests use to show that nothing listens
// there. The socket that failed is closed when s goes out of scope.
TSocket Connect(int APort) {
    TSocket s(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a = Loopback(APort);
    if (::connect(s.Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return TSocket();
    return s;
}

// Bytes until the peer closes or ATimeoutMs passes without data; "<timeout>" then.
std::string ReadUntilClosed(int AFd, int ATimeoutMs = 10000) {
    std::string r;
    for (;;) {
        pollfd p{AFd, POLLIN, 0};
        // Silence for ATimeoutMs, or a poll error, ends the read with "<timeout>" appended.
        if (::poll(&p, 1, ATimeoutMs) <= 0) return r + "<timeout>";
        char buf[512];
        ssize_t n = ::recv(AFd, buf, sizeof buf, 0);
        // recv returns 0 on an orderly close, so a server that closes without sending gives "".
        if (n <= 0) return r;
        r.append(buf, std::size_t(n));
    }
}

// The first line the server sends (bounded).
std::string ReadLine(int AFd) {
    std::string r;
    // Reads one byte at a time so nothing past the first newline is consumed, and the next
    // ReadLine sees the following reply. Each byte may wait up to 10 s.
    while (r.find('\n') == std::string::npos) {
        pollfd p{AFd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return r + "<timeout>";
        char c;
        if (::recv(AFd, &c, 1, 0) != 1) return r + "<closed>";
        r += c;
    }
    return r;
}

class Switch : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps parallel test processes from sharing INI files.
        Dir = fs::temp_directory_path() / ("tarvix-switch-" + std::to_string(::getpid()));
        fs::create_directories(Dir);
        Port = FreeLoopbackPort();
        // MaxConnection=0x10 is later expected to read as 16.
        WriteIni("[AppSettings]\nListenPort=" + std::to_string(Port) + "\nMaxConnection=0x10\n");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(Dir, ec);
    }
    // The temporary ofstream is flushed and closed at the end of the statement, so the file is
    // complete before a form reads it.
    void WriteIni(const std::string& AText) { std::ofstream(Ini()) << AText; }
    std::string Ini() const { return (Dir / "tarvix-smtp.ini").string(); }

    fs::path Dir;
    int Port = 0;
    TFakeView View;
};

// FormCreate switches the server on at the INI's port. The inner block opens a probe connection
// and closes it at once; the disconnect line this causes is filtered out below.
TEST_F(Switch, StartupSwitchesOnThenOffAndOnAgain) {
    TForm1 form(View, Dir.string(), Ini());
    form.FormCreate();
    EXPECT_EQ(form.IdSMTPServer1.DefaultPort(), Port);
    EXPECT_EQ(form.IdSMTPServer1.MaxConnections(), 16);
    EXPECT_TRUE(form.IdSMTPServer1.Active());
    View.Drain();
    EXPECT_FALSE(View.OnEnabled);
    EXPECT_TRUE(View.OffEnabled);
    ASSERT_FALSE(View.Status.empty());
    EXPECT_EQ(View.Status.front(), "Server Started");
    EXPECT_TRUE(View.Errors.empty());
    {
        TSocket c = Connect(Port);
        ASSERT_GE(c.Fd, 0);
    }

    form.btnServerOffClick();
    EXPECT_FALSE(form.IdSMTPServer1.Active());
    // A connect after switching off must fail, which shows that the listening socket was closed.
    EXPECT_LT(Connect(Port).Fd, 0) << "still accepting after Server off";
    form.btnServerOnClick();
    View.Drain();
    EXPECT_TRUE(form.IdSMTPServer1.Active());
    EXPECT_FALSE(View.OnEnabled);
    EXPECT_TRUE(View.OffEnabled);
    // The probe connections above add " client disconnected" lines at their own pace.
    std::vector<std::string> switchLines;
    // Probe disconnect lines are dropped, so the switch lines can be checked in order wherever
    // those lines landed.
    for (const auto& l : View.Status)
        if (l.find(" client disconnected") == std::string::npos) switchLines.push_back(l);
    ASSERT_GE(switchLines.size(), 3u);
    EXPECT_EQ(switchLines[0], "Server Started");
    EXPECT_EQ(switchLines[1], "Server Stopped");
    EXPECT_EQ(switchLines[2], "Server Started");
    TSocket again = Connect(Port);
    EXPECT_GE(again.Fd, 0) << "not accepting on the same port after Server on";
    EXPECT_TRUE(View.Errors.empty());
}

TEST_F(Switch, BindFailureIsShownAndTheProgramGoesOn) {
    // Another program holds the port.
    TSocket holder(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a = Loopback(Port);
    ASSERT_EQ(::bind(holder.Fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(holder.Fd, 1), 0);

    TForm1 form(View, Dir.string(), Ini());
    form.FormCreate();
    View.Drain();
    // There is one error, prefixed with the application's caption, and it carries the same reason
    // as the newest status line.
    ASSERT_EQ(View.Errors.size(), 1u);
    const std::string reason = "Could not bind socket. Address and port are already in use. (port " +
                               std::to_string(Port) + ", ListenPort)";
    EXPECT_EQ(View.Errors[0], "Tarvix SMTP Utility: " + reason);
    EXPECT_FALSE(form.IdSMTPServer1.Active());
    // The console tells what was tried; the buttons what is: off.
    EXPECT_TRUE(View.OnEnabled);
    EXPECT_FALSE(View.OffEnabled);
    ASSERT_GE(View.Status.size(), 2u);
    EXPECT_EQ(View.Status[0], "Server not started: " + reason);
    // Status[1] is the older line.
    EXPECT_EQ(View.Status[1], "Server Started");

    // "Server on" retries once the port is free.
    holder.Close();
    // After holder is closed, the retry binds, and no second error is added.
    form.btnServerOnClick();
    View.Drain();
    EXPECT_EQ(View.Errors.size(), 1u);
    EXPECT_TRUE(form.IdSMTPServer1.Active());
    EXPECT_GE(Connect(Port).Fd, 0);
}

TEST_F(Switch, OffClosesAConnectedClient) {
    TForm1 form(View, Dir.string(), Ini());
    form.FormCreate();
    ASSERT_TRUE(form.IdSMTPServer1.Active());
    TSocket client = Connect(Port);
    ASSERT_GE(client.Fd, 0);
    EXPECT_EQ(ReadLine(client.Fd), "220 Welcome to the SMTP Server\r\n");
    // Past the connect step: a switch-off while the greeting's write is still
    // returning ends the session quietly, without its disconnect line.
    ASSERT_EQ(::send(client.Fd, "NOOP\r\n", 6, MSG_NOSIGNAL), 6);
    EXPECT_EQ(ReadLine(client.Fd).substr(0, 4), "250 ");
    // Nothing drains the window queue here: switching off must not wait for it.
    form.btnServerOffClick();
    EXPECT_FALSE(form.IdSMTPServer1.Active());
    // Switching off leaves no session context. The client sees the connection closed with no
    // further bytes, so ReadUntilClosed gives "" rather than "<timeout>".
    EXPECT_EQ(form.IdSMTPServer1.Contexts().Count(), 0);
    EXPECT_EQ(ReadUntilClosed(client.Fd), "");
    View.Drain();
    EXPECT_TRUE(View.OnEnabled);
    EXPECT_FALSE(View.OffEnabled);
    // newest first: the session's end above "Server Stopped"
    ASSERT_GE(View.Status.size(), 2u);
    EXPECT_EQ(View.Status[1], "Server Stopped");
    EXPECT_NE(View.Status[0].find(" client disconnected"), std::string::npos) << View.Status[0];
}

TEST_F(Switch, PortOutsideTheRangeIsRefused) {
    // Each value lies outside the TCP port range and is refused with InvalidPortMessage for the
    // parsed number. A fresh view for each case keeps the error counts apart.
    for (const char* value : {"0", "70000", "-25"}) {
        SCOPED_TRACE(value);
        WriteIni(std::string("[AppSettings]\nListenPort=") + value + "\n");
        TFakeView view;
        TForm1 form(view, Dir.string(), Ini());
        form.FormCreate();
        EXPECT_FALSE(form.IdSMTPServer1.Active());
        ASSERT_EQ(view.Errors.size(), 1u);
        EXPECT_EQ(view.Errors[0],
                  std::string("Tarvix SMTP Utility: ") + TForm1::InvalidPortMessage(std::stoi(value)));
    }
}

// With the server already off, FormClose adds no status line and no error.
TEST_F(Switch, ClosingWhileOffLeavesTheServerAlone) {
    TForm1 form(View, Dir.string(), Ini());
    form.FormCreate();
    form.btnServerOffClick();
    View.Drain();
    std::size_t lines = View.Status.size();
    form.FormClose();
    View.Drain();
    EXPECT_EQ(View.Status.size(), lines);
    EXPECT_TRUE(View.Errors.empty());
}

// Each bad entry fails the whole switch-on, and its message leads with the entry name. Afterwards
// nothing listens on Port.
TEST_F(Switch, BadAccessSettingIsASwitchOnFailureNamingTheEntry) {
    const struct {
        const char* Line;
        const char* Error;
    } cases[] = {
        {"AllowedNetworks=127.0.0.1/32 10.0.0.0/40",
         "AllowedNetworks: \"10.0.0.0/40\" is not an address block: the prefix length must be 0 to 32"},
        {"ListenAddress=127.0.0.1, localhost", "ListenAddress: \"localhost\" is not an IPv4 or IPv6 address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Line);
        WriteIni("[AppSettings]\nListenPort=" + std::to_string(Port) + "\n" + c.Line + "\n");
        TFakeView view;
        TForm1 form(view, Dir.string(), Ini());
        form.FormCreate();
        EXPECT_FALSE(form.IdSMTPServer1.Active());
        ASSERT_EQ(view.Errors.size(), 1u);
        EXPECT_EQ(view.Errors[0], std::string("Tarvix SMTP Utility: ") + c.Error);
        EXPECT_LT(Connect(Port).Fd, 0);
    }
}

// The refusal comes from the listener: no session starts, so neither a
// disconnect line nor a pipeline run can follow it.
TEST_F(Switch, ClientOutsideTheAllowedNetworksIsDenied) {
    WriteIni("[AppSettings]\nListenPort=" + std::to_string(Port) + "\nAllowedNetworks=192.0.2.0/24\n");
    TForm1 form(View, Dir.string(), Ini());
    form.FormCreate();
    ASSERT_TRUE(form.IdSMTPServer1.Active());
    TSocket client = Connect(Port);
    ASSERT_GE(client.Fd, 0);
    EXPECT_EQ(ReadUntilClosed(client.Fd), "554 5.7.1 Access denied\r\n");
    form.btnServerOffClick();
    View.Drain();
    for (const std::string& line : View.Status)
        EXPECT_EQ(line.find("client disconnected"), std::string::npos) << line;
}

TEST_F(Switch, ListenAddressBindsOnlyThere) {
    WriteIni("[AppSettings]\nListenPort=" + std::to_string(Port) + "\nListenAddress=127.0.0.1\n");
    TForm1 form(View, Dir.string(), Ini());
    form.FormCreate();
    ASSERT_TRUE(form.IdSMTPServer1.Active()) << (View.Errors.empty() ? "" : View.Errors[0]);
    ASSERT_EQ(form.IdSMTPServer1.Bindings().Count(), 1);
    EXPECT_EQ(form.IdSMTPServer1.Bindings()[0].IP(), "127.0.0.1");
    TSocket served = Connect(Port);
    ASSERT_GE(served.Fd, 0);
    EXPECT_EQ(ReadLine(served.Fd), "220 Welcome to the SMTP Server\r\n");
    // Another address of this machine finds nothing listening.
    TSocket other(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a = Loopback(Port);
    a.sin_addr.s_addr = htonl(0x7F000002);  // 127.0.0.2
    EXPECT_NE(::connect(other.Fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Off and on again binds the same address anew.
    served.Close();
    form.btnServerOffClick();
    form.btnServerOnClick();
    EXPECT_TRUE(form.IdSMTPServer1.Active());
    EXPECT_EQ(form.IdSMTPServer1.Bindings().Count(), 1);
    EXPECT_GE(Connect(Port).Fd, 0);
}

}  // namespace
