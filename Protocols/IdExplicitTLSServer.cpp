/*
 * Keeps a requested TLS mode only when the server's I/O handler is the OpenSSL server handler, and
 * reports whether one connection's handler currently runs TLS.
 */
#include "Protocols/IdExplicitTLSServer.h"

#include "Core/IdSSLOpenSSL.h"

void TIdExplicitTLSServer::SetUseTLS(TIdUseTLS AValue) {
    const bool capable = dynamic_cast<TIdServerIOHandlerSSLOpenSSL*>(IOHandler()) != nullptr;
    // Any other value, or a handler that cannot do TLS, stores utNoTLSSupport, so setting a mode
    // before assigning the handler loses it.
    FUseTLS = capable && (AValue == utUseRequireTLS || AValue == utUseExplicitTLS) ? AValue : utNoTLSSupport;
}

bool TIdExplicitTLSServer::Encrypted(const TIdContext& AContext) {
    auto* tls = dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(AContext.Connection()->IOHandler());
    return tls && tls->TLSActive();
}
