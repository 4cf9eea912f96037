// Passwords never reach the status console, the client's reply or a child's
// core: the mask's forms, an upstream that echoes the credentials it was
// sent, and the process settings the program starts with.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "../Protocols/LoopbackClient.h"
#include "FakeView.h"
#include "Protocols/IdCoderMIME.h"
#include "TestFolder.h"
#include "app/Main.h"
#include "app/SecretMask.h"
#include "tests/LoopbackListener.h"

namespace {

std::string Base64(const std::string& AText) {
    return TIdEncoderMIME().EncodeText(AText);
}

TEST(SecretMask, MasksEveryWireFormLongestFirst) {
    const std::string nul(1, '\0');
    TSecretMask mask;
    mask.AddPassword("s3cret", "relay");
    mask.AddPassword("");  // adds nothing: would mask between every character
    const struct {
        std::string Text, Expected;
    } rows[] = {
        {"535 bad password s3cret", "535 bad password ********"},
        {"s3crets3cret", "****************"},
        {"535 5.7.8 " + Base64("s3cret") + " rejected", "535 5.7.8 ******** rejected"},
        {"535 " + Base64(nul + "relay" + nul + "s3cret"), "535 ********"},
        {"535 " + Base64("relay" + nul + "relay" + nul + "s3cret"), "535 ********"},
        {"535 " + Base64("user=relay\x01"
                         "auth=Bearer s3cret\x01\x01"),
         "535 ********"},
        {"550 mailbox unavailable", "550 mailbox unavailable"},
        {"", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Text);
        EXPECT_EQ(mask.Apply(row.Text), row.Expected);
    }
}

// An upstream that answers AUTH LOGIN by echoing both answers, decoded and
// not, in its refusal.
class TEchoingUpstream {
public:
    TEchoingUpstream() {
        FListen = ListenOnLoopback(FPort, 1);
        FThread = std::thread([this] { Serve(); });
    }
    ~TEchoingUpstream() {
        Join();
        ::close(FListen);
    }
    // Waits until the program's connection has ended (bounded by the reads'
    // own limits); Received is complete then.
    void Join() {
        ::shutdown(FListen, SHUT_RDWR);
        if (FThread.joinable()) FThread.join();
    }
    int Port() const { return FPort; }
    // Lines the program sent, for the test to compare with what it saw.
    std::vector<std::string> Received;

private:
    void Serve() {
        pollfd p{FListen, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return;
        int fd = ::accept(FListen, nullptr, nullptr);
        if (fd < 0) return;
        std::string buffer;
        auto send = [&](const std::string& ALine) {
            std::string l = ALine + "\r\n";
            ::send(fd, l.data(), l.size(), MSG_NOSIGNAL);
        };
        auto read = [&]() -> std::string {
            for (;;) {
                auto at = buffer.find("\r\n");
                if (at != std::string::npos) {
                    std::string line = buffer.substr(0, at);
                    buffer.erase(0, at + 2);
                    Received.push_back(line);
                    return line;
                }
                pollfd q{fd, POLLIN, 0};
                char chunk[512];
                ssize_t n = ::poll(&q, 1, 10000) > 0 ? ::recv(fd, chunk, sizeof chunk, 0) : 0;
                if (n <= 0) return "<closed>";
                buffer.append(chunk, std::size_t(n));
            }
        };
        send("220 upstream ready");
        read();  // EHLO
        send("250-upstream\r\n250 AUTH LOGIN PLAIN");
        read();  // AUTH LOGIN
        send("334 VXNlcm5hbWU6");
        const std::string user = read();
        send("334 UGFzc3dvcmQ6");
        const std::string pass = read();
        send("535-5.7.8 you sent " + user + " and " + pass + "\r\n535 5.7.8 that is " +
             TIdDecoderMIME().DecodeToText(pass) + ", which is wrong");
        while (read() != "<closed>") send("221 bye");
        ::close(fd);
    }

    int FListen = -1;
    int FPort = 0;
    std::thread FThread;
};

TEST(Secrets, UpstreamEchoingTheCredentialsReachesNoStatusLineNorTheClient) {
    const std::string clientPassword = "Pdf-Lock-77";
    const std::string upstreamPassword = "Relay-Pw-42";
    TEchoingUpstream upstream;
    TTestFolder dir;
    // Through the settings file, as an office sets the upstream login.
    dir.Write("tarvix-smtp.ini", "[AppSettings]\r\nListenPort=0\r\nSMTPHost=127.0.0.1\r\nSMTPPort=" +
                                     std::to_string(upstream.Port()) +
                                     "\r\nSMTPUser=relay-user\r\nSMTPPassword=" + upstreamPassword + "\r\n");
    TFakeView view;
    TForm1 form(view, dir.Path(), dir.Path() + "tarvix-smtp.ini");
    form.FormCreate();  // port 0 is refused: the server starts below on a free port
    auto& binding = form.IdSMTPServer1.Bindings().Add();
    binding.SetIP("127.0.0.1");
    binding.SetPort(0);
    form.IdSMTPServer1.SetActive(true);
    std::string reply;
    {
        TLoopbackClient client(binding.Port());
        client.ReadReply();
        for (const std::string& line :
             {std::string("EHLO tester"), std::string("AUTH LOGIN"), Base64("scanner"),
              Base64(clientPassword), std::string("MAIL FROM:<s@office.example>"),
              std::string("RCPT TO:<boss@other.example>"), std::string("DATA")})
            client.SendLine(line), client.ReadReply();
        client.Send("To: boss@other.example\r\nSubject: scan\r\n\r\nhello\r\n.\r\n");
        reply = client.ReadReply();
        client.SendLine("QUIT");
        client.ReadReply();
    }
    form.IdSMTPServer1.SetActive(false);
    view.Drain();

    // The upstream did get the password, and did echo it.
    upstream.Join();
    ASSERT_GE(upstream.Received.size(), 4u);
    EXPECT_EQ(upstream.Received[3], Base64(upstreamPassword));
    // A refused upstream login is the office's to mend: the client retries.
    EXPECT_EQ(reply.rfind("451 ", 0), 0u) << reply;

    std::vector<std::string> seen = view.Status;
    seen.push_back(reply);
    bool errorLine = false;
    for (const std::string& line : seen) {
        SCOPED_TRACE(line);
        if (line.rfind("ERROR: ", 0) == 0) errorLine = true;
        for (const std::string& secret :
             {clientPassword, Base64(clientPassword), upstreamPassword, Base64(upstreamPassword)})
            EXPECT_EQ(line.find(secret), std::string::npos) << secret;
    }
    EXPECT_TRUE(errorLine);
}

}  // namespace
