// What TLS costs. BM_Relay: one relay as the program makes it (connect,
// greeting, STARTTLS and the greeting again when asked, a 20 KB message as
// stored text, QUIT) from the SMTP client to this program's own SMTP server
// on loopback, plain and with STARTTLS in the same run: compare the two
// rows' times for the ratio. BM_HandlerBulk: 100 MB through one loopback
// connection of the TLS handler, with TLS and in pass-through mode.
// Certificates are made with the openssl command at start.
#include <benchmark/benchmark.h>

#include <future>
#include <string>

#include "Core/IdSSLOpenSSL.h"
#include "Platform/IdStream.h"
#include "Protocols/IdSMTP.h"
#include "Protocols/IdSMTPServer.h"
#include "tests/Core/TestCertificates.h"

namespace {

const TTestCertificates& Certs() {
    static const TTestCertificates& certs = TTestCertificates::Shared();
    if (!certs.Ok()) std::abort();
    return certs;
}

// This program's SMTP server with STARTTLS offered; messages are dropped.
struct TServer {
    TServer() {
        TLS.SetCertFile(Certs().Cert("server"));
        TLS.SetKeyFile(Certs().Key("server"));
        Server.SetIOHandler(&TLS);
        Server.SetUseTLS(utUseExplicitTLS);
        Server.SetMaxConnections(4);
        Server.OnRcptTo = [](TIdSMTPServerContext&, const std::string&, TIdRCPToReply& VAction,
                             std::string&) { VAction = rtAccept; };
        Server.OnReceived = [](TIdSMTPServerContext&, std::string& AReceived) { AReceived.clear(); };
        Server.OnMsgReceive = [](TIdSMTPServerContext&, TStream&, TIdDataReply&) {};
        auto& binding = Server.Bindings().Add();
        binding.SetIP("127.0.0.1");
        binding.SetPort(0);
        Server.SetActive(true);
        Port = binding.Port();
    }
    ~TServer() { Server.SetActive(false); }
    TIdServerIOHandlerSSLOpenSSL TLS;
    TIdSMTPServer Server;
    int Port = 0;
};

std::string MessageText() {
    std::string text = "From: a@office.example\r\nTo: b@dest.example\r\nSubject: bench\r\n\r\n";
    while (text.size() < 20000) text += std::string(76, 'x') + "\r\n";
    return text;
}

void BM_Relay(benchmark::State& state) {
    const bool tls = state.range(0) != 0;
    static TServer server;
    const std::string text = MessageText();
    TIdSMTP client;
    client.SetHost("127.0.0.1");
    client.SetReadTimeout(10000);
    for (auto _ : state) {
        if (tls) {
            auto handler = std::make_unique<TIdSSLIOHandlerSocketOpenSSL>();
            handler->SetCAFile(Certs().Cert("ca"));
            client.SetIOHandler(std::move(handler));
            client.SetUseTLS(utUseRequireTLS);
        }
        client.SetPort(server.Port);
        client.Connect();
        client.Authenticate();
        TMemoryStream stream;
        stream.Write(text.data(), text.size());
        stream.SetPosition(0);
        client.SendMailText(stream, "a@office.example", {"b@dest.example"});
        client.Disconnect();
    }
    state.SetLabel(tls ? "STARTTLS" : "plain");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Relay)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_HandlerBulk(benchmark::State& state) {
    const bool tls = state.range(0) != 0;
    constexpr int kTotal = 100 << 20;
    const std::string chunk(1 << 20, 'b');
    for (auto _ : state) {
        TIdSocketHandle listener;
        listener.SetIP("127.0.0.1");
        listener.AllocateSocket();
        listener.Bind();
        listener.Listen();
        TIdSSLIOHandlerSocketOpenSSL server, client;
        server.SetContext(TIdSSLContext::NewServer(Certs().Cert("server"), Certs().Key("server")));
        server.Open();
        client.SetHost("127.0.0.1");
        client.SetPort(listener.Port());
        client.SetCAFile(Certs().Cert("ca"));
        client.Open();
        server.Binding()->Accept(listener);
        if (tls) {
            auto accept = std::async(std::launch::async, [&] { server.StartTLS(); });
            client.StartTLS();
            accept.get();
        }
        auto writer = std::async(std::launch::async, [&] {
            for (int done = 0; done < kTotal; done += int(chunk.size())) client.WriteText(chunk);
        });
        int got = 0;
        while (got < kTotal) {
            server.FillInput(true, 10000, true);
            got += server.InputBuffer().Size();
            server.InputBuffer().Clear();
        }
        writer.get();
    }
    state.SetLabel(tls ? "TLS" : "pass-through");
    state.SetBytesProcessed(int64_t(state.iterations()) * kTotal);
}
BENCHMARK(BM_HandlerBulk)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
