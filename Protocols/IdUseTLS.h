#pragma once
// How a connection uses TLS; shared by the SMTP client and the SMTP server.

// A server offers STARTTLS with utUseExplicitTLS, and with utUseRequireTLS
// also refuses AUTH before it; without a TLS-capable server I/O handler
// (TIdServerIOHandlerSSLOpenSSL) it stays utNoTLSSupport. A client with
// utUseImplicitTLS runs the handshake right after connecting.
enum TIdUseTLS { utNoTLSSupport, utUseImplicitTLS, utUseRequireTLS, utUseExplicitTLS };
