// The SMTP server's STARTTLS over real loopback sockets, with the TLS
// handler as the client: what EHLO offers before and after the upgrade, the
// session reset, the require-TLS mode, and commands a client pipelines
// behind STARTTLS.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "Core/IdSSLOpenSSL.h"
#include "Protocols/IdSMTPServer.h"
#include "tests/Core/TestCertificates.h"

namespace {

const TTestCertificates& Certs() {
    return TTestCertificates::Shared();
}

class SMTPServerTLSTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Certs().Ok()) << "openssl could not make certificates in " << Certs().Dir();
        TLSHandler.SetCertFile(Certs().Cert("server"));
        TLSHandler.SetKeyFile(Certs().Key("server"));
        Server.OnUserLogin = [this](TIdSMTPServerContext& ASender, const std::string& AUser,
                                    const std::string& APassword, bool& VAuthenticated) {
            ASender.SetPassword(APassword);
            VAuthenticated = true;
        };
        Server.OnRcptTo = [](TIdSMTPServerContext&, const std::string&, TIdRCPToReply& VAction,
                             std::string&) { VAction = rtAccept; };
        Server.OnReceived = [](TIdSMTPServerContext&, std::string& AReceived) { AReceived.clear(); };
        Server.OnMsgReceive = [this](TIdSMTPServerContext& ASender, TStream& AMsg, TIdDataReply&) {
            std::lock_guard<std::mutex> lock(Lock);
            Passwords.push_back(ASender.Password());
        };
        Server.OnReset = [this](TIdSMTPServerContext&) {
            std::lock_guard<std::mutex> lock(Lock);
            ++Resets;
        };
    }

    void Start(TIdUseTLS AUseTLS) {
        Server.SetIOHandler(&TLSHandler);
        Server.SetUseTLS(AUseTLS);
        ASSERT_EQ(Server.UseTLS(), AUseTLS);
        auto& binding = Server.Bindings().Add();
        binding.SetIP("127.0.0.1");
        binding.SetPort(0);
        Server.SetActive(true);
        Client.SetHost("127.0.0.1");
        Client.SetPort(binding.Port());
        Client.SetCAFile(Certs().Cert("ca"));
        Client.SetReadTimeout(5000);
        Client.Open();
    }

    void TearDown() override { Server.SetActive(false); }

    // A whole reply, its lines joined by "|".
    std::string ReadReply() {
        std::string all;
        for (;;) {
            std::string line = Client.ReadLine();
            all += (all.empty() ? "" : "|") + line;
            if (line.size() < 4 || line[3] != '-') return all;
        }
    }
    std::string Say(const std::string& ALine) {
        Client.WriteLine(ALine);
        return ReadReply();
    }
    int ResetCount() {
        std::lock_guard<std::mutex> lock(Lock);
        return Resets;
    }

    TIdServerIOHandlerSSLOpenSSL TLSHandler;
    TIdSMTPServer Server;
    TIdSSLIOHandlerSocketOpenSSL Client;
    std::mutex Lock;
    std::vector<std::string> Passwords;
    int Resets = 0;
};

TEST_F(SMTPServerTLSTest, StartTLSUpgradesAndResetsTheSession) {
    Start(utUseExplicitTLS);
    EXPECT_EQ(ReadReply(), "220 Welcome to the SMTP Server");
    EXPECT_EQ(Say("EHLO pc1"), "250-Hello pc1|250-AUTH LOGIN|250-ENHANCEDSTATUSCODES|250 STARTTLS");
    EXPECT_EQ(Say("STARTTLS"), "220 2.0.0 Ready to start TLS");
    Client.StartTLS();
    // RFC 3207: the client must greet again; nothing of before counts.
    EXPECT_EQ(Say("MAIL FROM:<s@x>"), "501 Polite people say HELO");
    EXPECT_EQ(Say("EHLO pc1"), "250-Hello pc1|250-AUTH LOGIN|250 ENHANCEDSTATUSCODES");
    EXPECT_EQ(Say("STARTTLS"), "503 5.5.0 Bad sequence of commands");
    EXPECT_EQ(Say("AUTH PLAIN AHVzZXIAcGRmIHBhc3M="), "235 2.7.0  welcome user");  // user / "pdf pass"
    EXPECT_EQ(Say("MAIL FROM:<s@x>").substr(0, 3), "250");
    EXPECT_EQ(Say("RCPT TO:<r@y>").substr(0, 3), "250");
    EXPECT_EQ(Say("DATA").substr(0, 3), "354");
    Client.WriteLine("Subject: over TLS");
    Client.WriteLine("");
    EXPECT_EQ(Say("."), "250 Ok");
    EXPECT_EQ(Passwords, std::vector<std::string>{"pdf pass"});
}

TEST_F(SMTPServerTLSTest, RequireTLSOffersAndTakesTheLoginOnlyAfterStartTLS) {
    Start(utUseRequireTLS);
    ReadReply();
    EXPECT_EQ(Say("EHLO pc1"), "250-Hello pc1|250-ENHANCEDSTATUSCODES|250 STARTTLS");
    EXPECT_EQ(Say("AUTH PLAIN AHVzZXIAcGRmIHBhc3M="), "530 5.7.0 Must issue a STARTTLS command first");
    EXPECT_EQ(Say("STARTTLS"), "220 2.0.0 Ready to start TLS");
    Client.StartTLS();
    EXPECT_EQ(Say("EHLO pc1"), "250-Hello pc1|250-AUTH LOGIN|250 ENHANCEDSTATUSCODES");
    EXPECT_EQ(Say("AUTH PLAIN AHVzZXIAcGRmIHBhc3M="), "235 2.7.0  welcome user");
}

// A command sent behind STARTTLS in the same write came in clear text: it is
// neither answered in clear text nor run after the handshake.
TEST_F(SMTPServerTLSTest, CommandsPipelinedBehindStartTLSAreDropped) {
    Start(utUseExplicitTLS);
    ReadReply();
    Say("EHLO pc1");
    const int resetsBefore = ResetCount();
    Client.WriteText("STARTTLS\r\nRSET\r\n");
    EXPECT_EQ(ReadReply(), "220 2.0.0 Ready to start TLS");
    // A clear-text answer to RSET would arrive in place of the server's
    // handshake and break it.
    Client.StartTLS();
    EXPECT_EQ(Say("NOOP"), "250 2.0.0 Ok");
    EXPECT_EQ(ResetCount(), resetsBefore + 1);  // the TLS reset only, no RSET
}

TEST_F(SMTPServerTLSTest, WithoutATLSHandlerTLSStaysOff) {
    TIdSMTPServer plain;
    for (TIdUseTLS value : {utUseExplicitTLS, utUseRequireTLS, utUseImplicitTLS}) {
        plain.SetUseTLS(value);
        EXPECT_EQ(plain.UseTLS(), utNoTLSSupport);
    }
    Server.SetIOHandler(&TLSHandler);
    Server.SetUseTLS(utUseImplicitTLS);  // not offered by this server
    EXPECT_EQ(Server.UseTLS(), utNoTLSSupport);
}

TEST_F(SMTPServerTLSTest, AnUnusableCertificateFailsTheSwitchOn) {
    TLSHandler.SetKeyFile(Certs().Key("self"));
    Server.SetIOHandler(&TLSHandler);
    Server.SetUseTLS(utUseExplicitTLS);
    auto& binding = Server.Bindings().Add();
    binding.SetIP("127.0.0.1");
    binding.SetPort(0);
    EXPECT_THROW(Server.SetActive(true), EIdOSSLLoadingCertError);
    EXPECT_FALSE(Server.Active());
}

}  // namespace
