#pragma once
// The command server with the TLS settings of a server that offers
// STARTTLS on a plain connection.
#include "Core/IdCmdTCPServer.h"
#include "Protocols/IdUseTLS.h"

class TIdExplicitTLSServer : public TIdCmdTCPServer {
public:
    TIdUseTLS UseTLS() const { return FUseTLS; }
    // utUseRequireTLS and utUseExplicitTLS are kept when the server's I/O
    // handler is a TIdServerIOHandlerSSLOpenSSL (give it first); anything
    // else gives utNoTLSSupport. Controlling thread, server off.
    void SetUseTLS(TIdUseTLS AValue);
    // The connection of AContext runs TLS.
    static bool Encrypted(const TIdContext& AContext);

private:
    TIdUseTLS FUseTLS = utNoTLSSupport;
};
