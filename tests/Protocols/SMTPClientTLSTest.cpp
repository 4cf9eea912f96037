// The SMTP client's TLS against a scripted TLS peer on loopback: STARTTLS
// with the greeting repeated, implicit TLS, required TLS that the server
// does not offer, replies a server sends behind its 220, and the SASL
// mechanisms' wire forms.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "Core/IdSSLOpenSSL.h"
#include "Protocols/IdCoderMIME.h"
#include "Protocols/IdSASLMechanisms.h"
#include "Protocols/IdSMTP.h"
#include "tests/Core/Loopback.h"
#include "tests/Core/TestCertificates.h"

namespace {

const TTestCertificates& Certs() {
    return TTestCertificates::Shared();
}

// One step of the peer: after a line starting with Expect (none for the
// greeting), send Answer (CR LF added per line); "<tls>" as Answer starts
// TLS instead.
struct TStep {
    std::string Expect;
    std::string Answer;
};

// Serves one connection by the script on its own thread; the lines it read
// come back from Finish.
class TTLSPeer {
public:
    TTLSPeer(std::vector<TStep> AScript, bool AImplicit = false) {
        FHandler.SetContext(TIdSSLContext::NewServer(Certs().Cert("server"), Certs().Key("server")));
        FHandler.SetReadTimeout(5000);
        FRun = std::async(std::launch::async, [this, script = std::move(AScript), AImplicit] {
            std::vector<std::string> seen;
            try {
                FHandler.Open();
                if (!FHandler.Binding()->Accept(FListener.Handle)) return seen;
                if (AImplicit) FHandler.StartTLS();
                for (const TStep& step : script) {
                    if (!step.Expect.empty()) {
                        std::string line = FHandler.ReadLine();
                        seen.push_back(line);
                        if (line.rfind(step.Expect, 0) != 0) {
                            if (line == "QUIT") FHandler.WriteLine("221 bye");
                            break;
                        }
                    }
                    if (step.Answer == "<tls>")
                        FHandler.StartTLS();
                    else
                        FHandler.WriteText(step.Answer);
                }
                // Whatever else the client says (QUIT) until it closes.
                for (;;) {
                    std::string line = FHandler.ReadLine();
                    seen.push_back(line);
                    if (line == "QUIT") FHandler.WriteLine("221 bye");
                }
            } catch (const std::exception&) {
            }
            return seen;
        });
    }
    int Port() const { return FListener.Port(); }
    std::vector<std::string> Finish() { return FRun.get(); }

private:
    LoopbackTest::Listener FListener;
    TIdSSLIOHandlerSocketOpenSSL FHandler;
    std::future<std::vector<std::string>> FRun;
};

class SMTPClientTLSTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Certs().Ok()) << "openssl could not make certificates in " << Certs().Dir();
        auto handler = std::make_unique<TIdSSLIOHandlerSocketOpenSSL>();
        handler->SetCAFile(Certs().Cert("ca"));
        Client.SetIOHandler(std::move(handler));
        Client.SetHeloName("client.example");
        Client.SetReadTimeout(5000);
        Client.SetHost("127.0.0.1");
    }
    TIdSMTP Client;
};

const std::string Caps = "250-peer\r\n250-AUTH PLAIN LOGIN XOAUTH2\r\n250 STARTTLS\r\n";

TEST_F(SMTPClientTLSTest, StartTLSThenTheGreetingAgainThenTheLogin) {
    TTLSPeer peer({{"", "220 peer\r\n"},
                   {"EHLO", Caps},
                   {"STARTTLS", "220 Ready\r\n"},
                   {"", "<tls>"},
                   {"EHLO", "250-peer\r\n250 AUTH LOGIN\r\n"},
                   {"AUTH LOGIN", "334 VXNlcm5hbWU6\r\n"},
                   {"dXNlcg==", "334 UGFzc3dvcmQ6\r\n"},
                   {"c2VjcmV0", "235 ok\r\n"}});
    Client.SetUseTLS(utUseRequireTLS);
    Client.SetPort(peer.Port());
    Client.SetUsername("user");
    Client.SetPassword("secret");
    Client.Connect();
    EXPECT_TRUE(Client.Authenticate());
    EXPECT_EQ(Client.Capabilities().Text(), "AUTH LOGIN\r\n");  // learned again after TLS
    Client.Disconnect();
    EXPECT_EQ(peer.Finish(),
              (std::vector<std::string>{"EHLO client.example", "STARTTLS", "EHLO client.example",
                                        "AUTH LOGIN", "dXNlcg==", "c2VjcmV0", "QUIT"}));
}

// A server (or someone in between) that puts a reply behind its 220 in clear
// text: the client must not read it as the answer to its EHLO over TLS.
TEST_F(SMTPClientTLSTest, RepliesSentBehindThe220AreThrownAway) {
    TTLSPeer peer({{"", "220 peer\r\n"},
                   {"EHLO", Caps},
                   {"STARTTLS", "220 Ready\r\n250-injected\r\n250 AUTH PLAIN\r\n"},
                   {"", "<tls>"},
                   {"EHLO", "250-peer\r\n250 SIZE 1000\r\n"}});
    Client.SetUseTLS(utUseRequireTLS);
    Client.SetPort(peer.Port());
    Client.Connect();
    Client.Authenticate();
    EXPECT_EQ(Client.Capabilities().Text(), "SIZE 1000\r\n");
    Client.Disconnect();
    peer.Finish();
}

TEST_F(SMTPClientTLSTest, RequiredTLSNeverFallsBackToClearText) {
    struct Case {
        const char* Name;
        std::string Caps;
        std::string StartTLSAnswer;
        const char* Expected;
    };
    const Case cases[] = {
        {"not offered", "250-peer\r\n250 AUTH PLAIN\r\n", "", "SSL is not available on this server."},
        {"refused", Caps, "454 4.7.0 TLS not available\r\n", "Start SSL negotiation command failed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TTLSPeer peer({{"", "220 peer\r\n"}, {"EHLO", c.Caps}, {"STARTTLS", c.StartTLSAnswer}});
        Client.SetUseTLS(utUseRequireTLS);
        Client.SetPort(peer.Port());
        Client.SetUsername("user");
        Client.Connect();
        try {
            Client.Authenticate();
            ADD_FAILURE() << "no error";
        } catch (const EIdTLSClientException& e) {
            EXPECT_STREQ(e.what(), c.Expected);
        }
        Client.Disconnect();
        const auto seen = peer.Finish();
        for (const std::string& line : seen) EXPECT_EQ(line.rfind("AUTH", 0), std::string::npos) << line;
    }
}

// Explicit (not required) TLS goes on in clear text when not offered.
TEST_F(SMTPClientTLSTest, ExplicitTLSWithoutTheOfferGoesOnInClearText) {
    TTLSPeer peer({{"", "220 peer\r\n"}, {"EHLO", "250 peer\r\n"}});
    Client.SetUseTLS(utUseExplicitTLS);
    Client.SetPort(peer.Port());
    Client.Connect();
    EXPECT_FALSE(Client.Authenticate());
    Client.Disconnect();
    EXPECT_EQ(peer.Finish(), (std::vector<std::string>{"EHLO client.example", "QUIT"}));
}

TEST_F(SMTPClientTLSTest, ImplicitTLSHandshakesBeforeTheGreeting) {
    TTLSPeer peer({{"", "220 peer\r\n"}, {"EHLO", "250-peer\r\n250 STARTTLS\r\n"}}, true);
    Client.SetUseTLS(utUseImplicitTLS);
    EXPECT_EQ(Client.Port(), 465);
    Client.SetPort(peer.Port());
    Client.Connect();
    EXPECT_TRUE(dynamic_cast<TIdSSLIOHandlerSocketOpenSSL&>(*Client.IOHandler()).TLSActive());
    Client.Authenticate();  // TLS is up: no STARTTLS although offered
    Client.Disconnect();
    EXPECT_EQ(peer.Finish(), (std::vector<std::string>{"EHLO client.example", "QUIT"}));
}

TEST_F(SMTPClientTLSTest, AWrongCertificateFailsTheConnect) {
    TTLSPeer peer({{"", "220 peer\r\n"}}, true);
    auto& handler = dynamic_cast<TIdSSLIOHandlerSocketOpenSSL&>(*Client.IOHandler());
    handler.SetCAFile("");  // the system store does not know the test CA
    Client.SetUseTLS(utUseImplicitTLS);
    Client.SetPort(peer.Port());
    try {
        Client.Connect();
        ADD_FAILURE() << "connected";
    } catch (const EIdOSSLConnectError& e) {
        EXPECT_STREQ(e.what(), "certificate verify failed: unable to get local issuer certificate");
    }
    EXPECT_FALSE(Client.IsConnected());
    peer.Finish();
}

// The mechanisms' first responses as they go out with AUTH.
TEST(SASLMechanisms, InitialResponses) {
    TIdSASLPlain plain;
    plain.SetUsername("user");
    plain.SetPassword("pw");
    EXPECT_EQ(plain.InitialResponse(), std::string("\0user\0pw", 8));
    TIdSASLXOAuth2 xoauth;
    xoauth.SetUsername("someone@example.com");
    xoauth.SetPassword("ya29.token");
    EXPECT_EQ(TIdEncoderMIME().EncodeText(xoauth.InitialResponse()),
              "dXNlcj1zb21lb25lQGV4YW1wbGUuY29tAWF1dGg9QmVhcmVyIHlhMjkudG9rZW4BAQ==");
    EXPECT_EQ(xoauth.Answer("{\"status\":\"401\"}"), "");  // the error challenge gets an empty line
    TIdSASLLogin login;
    login.SetUsername("user");
    login.SetPassword("pw");
    login.Start();
    EXPECT_EQ(login.Answer("Username:"), "user");
    EXPECT_EQ(login.Answer("Password:"), "pw");
    login.Start();
    EXPECT_EQ(login.Answer("Username:"), "user");
}

}  // namespace
