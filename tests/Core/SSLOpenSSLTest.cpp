#include <gtest/gtest.h>

#include <future>
#include <string>

#include "Core/IdExceptionCore.h"
#include "Core/IdSSLOpenSSL.h"
#include "Loopback.h"
#include "TestCertificates.h"

using namespace LoopbackTest;

namespace {

const TTestCertificates& Certs() {
    return TTestCertificates::Shared();
}

// A TLS-capable client handler connected over loopback to a TLS-capable
// server-side handler accepted from a listener; both in pass-through mode.
struct TLSPair {
    explicit TLSPair(const std::string& AServerCert = "server") {
        Server.SetContext(TIdSSLContext::NewServer(Certs().Cert(AServerCert), Certs().Key(AServerCert)));
        Server.Open();
        Client.SetHost("127.0.0.1");
        Client.SetPort(L.Port());
        Client.SetCAFile(Certs().Cert("ca"));
        Client.SetReadTimeout(5000);
        Server.SetReadTimeout(5000);
        Client.Open();
        EXPECT_TRUE(Server.Binding()->Accept(L.Handle));
    }
    // Both handshakes at once; the server's error (if any) comes back as text.
    std::string Handshake() {
        auto server = std::async(std::launch::async, [this]() -> std::string {
            try {
                Server.StartTLS();
                return {};
            } catch (const std::exception& e) {
                return e.what();
            }
        });
        std::string error;
        try {
            Client.StartTLS();
        } catch (const std::exception& e) {
            error = e.what();
            Client.Close();  // lets a waiting server see the end
        }
        std::string serverError = server.get();
        return error;
    }
    Listener L;
    TIdSSLIOHandlerSocketOpenSSL Server;
    TIdSSLIOHandlerSocketOpenSSL Client;
};

class SSLHandler : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Certs().Ok()) << "openssl could not make certificates in " << Certs().Dir();
    }
};

TEST_F(SSLHandler, LinesTravelEncryptedBothWaysAfterTheHandshake) {
    for (const char* name : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(name);
        TLSPair p;
        p.Client.SetVerifyHostName(name);
        EXPECT_TRUE(p.Client.PassThrough());
        ASSERT_EQ(p.Handshake(), "");
        EXPECT_TRUE(p.Client.TLSActive());
        EXPECT_TRUE(p.Server.TLSActive());
        EXPECT_NE(p.Client.CipherDescription().find("TLSv1."), std::string::npos);
        p.Client.WriteLine("EHLO pc1");
        EXPECT_EQ(p.Server.ReadLine(), "EHLO pc1");
        p.Server.WriteLine("250 Hello pc1");
        EXPECT_EQ(p.Client.ReadLine(), "250 Hello pc1");
    }
}

// Records of 16 KB arrive in pieces and several per receive; every byte must
// come through once, in order, whatever the split.
TEST_F(SSLHandler, BulkDataArrivesWhole) {
    TLSPair p;
    ASSERT_EQ(p.Handshake(), "");
    std::string data(3 * 1000 * 1000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = char((i * 7919) >> 3);
    auto writer = std::async(std::launch::async, [&] { p.Client.WriteText(data); });
    std::string got;
    p.Server.ReadExactBytes(got, int(data.size()), false);
    writer.get();
    EXPECT_TRUE(got == data);
}

// The client verifies the server's certificate and the name it connected to.
TEST_F(SSLHandler, VerificationFailuresCarryOpenSSLsReason) {
    struct Case {
        const char* ServerCert;
        bool WithCA;
        const char* VerifyName;
        const char* Expected;
    };
    const Case cases[] = {
        {"self", true, "", "certificate verify failed: self-signed certificate"},
        {"wrongname", true, "", "certificate verify failed: IP address mismatch"},
        {"server", true, "mail.example.org", "certificate verify failed: hostname mismatch"},
        // The test CA is not in the system trust store.
        {"server", false, "localhost", "certificate verify failed: unable to get local issuer certificate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ServerCert) + " " + c.VerifyName);
        TLSPair p(c.ServerCert);
        if (!c.WithCA) p.Client.SetCAFile("");
        p.Client.SetVerifyHostName(c.VerifyName);
        EXPECT_EQ(p.Handshake(), c.Expected);
        EXPECT_FALSE(p.Client.TLSActive());
        EXPECT_FALSE(p.Client.Opened());
    }
}

// Commands a peer sends ahead of the handshake arrived in clear text: they
// are thrown away, not read as if they had come over TLS.
TEST_F(SSLHandler, BytesReceivedBeforeTheHandshakeAreDiscarded) {
    TLSPair p;
    p.Client.WriteText("STARTTLS\r\nRSET\r\n");
    EXPECT_EQ(p.Server.ReadLine(), "STARTTLS");
    EXPECT_FALSE(p.Server.InputBufferIsEmpty());  // "RSET" is waiting
    p.Server.WriteText("220 Ready\r\n250 injected\r\n");
    EXPECT_EQ(p.Client.ReadLine(), "220 Ready");
    ASSERT_EQ(p.Handshake(), "");
    p.Client.WriteLine("NOOP");
    EXPECT_EQ(p.Server.ReadLine(), "NOOP");
    p.Server.WriteLine("250 Ok");
    EXPECT_EQ(p.Client.ReadLine(), "250 Ok");
}

TEST_F(SSLHandler, PeerCloseEndsReadsGracefully) {
    TLSPair p;
    ASSERT_EQ(p.Handshake(), "");
    p.Client.WriteText("partial");
    p.Client.Close();
    EXPECT_THROW(p.Server.ReadLine(), EIdConnClosedGracefully);
}

// A server that never answers the handshake must not hold the client.
TEST_F(SSLHandler, SilentPeerTimesTheHandshakeOut) {
    TLSPair p;
    p.Client.SetHandshakeTimeout(300);
    EXPECT_THROW(p.Client.StartTLS(), EIdReadTimeout);
    EXPECT_FALSE(p.Client.Opened());
}

// A plain client that talks clear text into a TLS server's handshake.
TEST_F(SSLHandler, ClearTextIntoAServerHandshakeFails) {
    TLSPair p;
    auto server = std::async(std::launch::async, [&] { p.Server.StartTLS(); });
    p.Client.WriteText("EHLO pc1\r\n");
    EXPECT_THROW(server.get(), EIdOSSLAcceptError);
}

TEST_F(SSLHandler, UnusableFilesAreNamedInTheError) {
    struct Case {
        std::string Cert, Key, Expected;
    };
    const Case cases[] = {
        {Certs().Dir() + "missing.pem", Certs().Key("server"),
         "Could not load certificate file \"" + Certs().Dir() + "missing.pem\": "},
        {Certs().Dir() + "garbage.pem", Certs().Key("server"),
         "Could not load certificate file \"" + Certs().Dir() + "garbage.pem\": "},
        {Certs().Cert("server"), Certs().Dir() + "garbage.pem",
         "Could not load key file \"" + Certs().Dir() + "garbage.pem\": "},
        {Certs().Cert("server"), Certs().Key("self"),
         "Could not load key file \"" + Certs().Key("self") + "\": key values mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Expected);
        try {
            TIdSSLContext::NewServer(c.Cert, c.Key);
            ADD_FAILURE() << "no error";
        } catch (const EIdOSSLLoadingCertError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.Expected, 0), 0u) << e.what();
        }
    }
    EXPECT_THROW(TIdSSLContext::NewClient(Certs().Dir() + "garbage.pem"), EIdOSSLLoadingCertError);
}

TEST_F(SSLHandler, ServerHandlerGivesAcceptedConnectionsItsContext) {
    TIdServerIOHandlerSSLOpenSSL server;
    server.SetCertFile(Certs().Cert("server"));
    server.SetKeyFile(Certs().Key("server"));
    server.InitHandler();
    auto made = server.MakeClientHandler();
    auto* tls = dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(made.get());
    ASSERT_NE(tls, nullptr);
    EXPECT_EQ(tls->Context(), server.Context());
    EXPECT_TRUE(tls->PassThrough());

    TIdServerIOHandlerSSLOpenSSL bad;
    bad.SetCertFile(Certs().Dir() + "missing.pem");
    bad.SetKeyFile(Certs().Key("server"));
    EXPECT_THROW(bad.InitHandler(), EIdOSSLLoadingCertError);
}

}  // namespace
