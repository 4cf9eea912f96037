#pragma once
// TLS on OpenSSL 3 for the socket transport: a connection I/O handler that
// passes bytes through unchanged until StartTLS, then reads and writes
// through a TLS session on the same socket (explicit TLS, STARTTLS), or from
// the first byte when StartTLS is called right after the connect (implicit
// TLS); and a server I/O handler whose accepted connections can start TLS
// with the server's certificate.
//
// Clients verify the peer's certificate against the system trust store or a
// given CA file, host name (or IP address) included. Errors carry OpenSSL's
// reason text ("certificate verify failed: self-signed certificate").
#include <exception>
#include <memory>
#include <string>

#include "Core/IdIOHandlerStack.h"
#include "Core/IdServerIOHandler.h"
#include "Platform/IdException.h"

struct ssl_ctx_st;
struct ssl_st;

// Every TLS failure: a context that cannot be made, a handshake that fails,
// a broken TLS channel.
class EIdOpenSSLError : public EIdException {
public:
    using EIdException::EIdException;
};
// The client's handshake failed (verification included).
class EIdOSSLConnectError : public EIdOpenSSLError {
public:
    using EIdOpenSSLError::EIdOpenSSLError;
};
// The server's handshake with a client failed.
class EIdOSSLAcceptError : public EIdOpenSSLError {
public:
    using EIdOpenSSLError::EIdOpenSSLError;
};
// A certificate, key or CA file cannot be used.
class EIdOSSLLoadingCertError : public EIdOpenSSLError {
public:
    using EIdOpenSSLError::EIdOpenSSLError;
};

// A TLS context (OpenSSL's SSL_CTX): TLS 1.2 or later, shared read-only by
// every handler made from it, on any thread.
class TIdSSLContext {
public:
    // Verifies servers against ACAFile (PEM; empty: the system trust store).
    // Throws EIdOSSLLoadingCertError "Could not load CA file \"<name>\": <reason>".
    static std::shared_ptr<TIdSSLContext> NewClient(const std::string& ACAFile);
    // Presents ACertFile (PEM, the chain after the certificate) with the
    // private key AKeyFile (PEM, not encrypted). Throws
    // EIdOSSLLoadingCertError "Could not load certificate file \"<name>\": <reason>",
    // "Could not load key file \"<name>\": <reason>" or "... does not match ...".
    static std::shared_ptr<TIdSSLContext> NewServer(const std::string& ACertFile,
                                                    const std::string& AKeyFile);
    ~TIdSSLContext();
    TIdSSLContext(const TIdSSLContext&) = delete;
    TIdSSLContext& operator=(const TIdSSLContext&) = delete;

    bool IsServer() const { return FServer; }
    ssl_ctx_st* Handle() const { return FCtx; }

private:
    TIdSSLContext(ssl_ctx_st* ACtx, bool AServer) : FCtx(ACtx), FServer(AServer) {}
    ssl_ctx_st* FCtx;
    bool FServer;
};

class TIdSSLIOHandlerSocketOpenSSL : public TIdIOHandlerStack {
public:
    TIdSSLIOHandlerSocketOpenSSL();
    ~TIdSSLIOHandlerSocketOpenSSL() override;

    // ---- Settings (before StartTLS) --------------------------------------
    // The context to use; none: a client context with CAFile is made by the
    // first StartTLS. A server context makes StartTLS accept instead of connect.
    const std::shared_ptr<TIdSSLContext>& Context() const { return FContext; }
    void SetContext(std::shared_ptr<TIdSSLContext> AValue) { FContext = std::move(AValue); }
    // PEM file of the CAs a client trusts; empty: the system trust store.
    const std::string& CAFile() const { return FCAFile; }
    void SetCAFile(const std::string& AValue) { FCAFile = AValue; }
    // The name (or IP address) the server's certificate must carry; empty:
    // Host. Also sent as the server name (SNI) when it is not an address.
    const std::string& VerifyHostName() const { return FVerifyHostName; }
    void SetVerifyHostName(const std::string& AValue) { FVerifyHostName = AValue; }
    // Longest time in milliseconds a handshake may take; -1 or 0: ReadTimeout,
    // and without that 60 seconds.
    int HandshakeTimeout() const { return FHandshakeTimeout; }
    void SetHandshakeTimeout(int AValue) { FHandshakeTimeout = AValue; }

    // ---- TLS --------------------------------------------------------------
    // True until StartTLS succeeded: bytes go through unchanged.
    bool PassThrough() const { return !FActive; }
    // The TLS session is up.
    bool TLSActive() const { return FActive; }
    // Starts TLS on the open connection: throws away every byte received so
    // far and not consumed (a peer's commands sent ahead of the handshake must
    // not be taken as if they had come encrypted), then runs the handshake
    // as client or server, as the context says. Throws EIdOSSLConnectError,
    // EIdOSSLAcceptError, EIdOSSLLoadingCertError, EIdReadTimeout, socket errors;
    // the handler is closed after a failed handshake.
    void StartTLS();
    // The negotiated protocol and cipher ("TLSv1.3 TLS_AES_256_GCM_SHA384"),
    // empty before StartTLS.
    std::string CipherDescription() const;

    // A new connection starts in pass-through mode.
    void Open() override;
    int FillInput(bool ARaiseExceptionIfDisconnected = true, int ATimeout = IdTimeoutDefault,
                  bool ARaiseExceptionOnTimeout = true) override;
    bool WaitReadable(int AMSec) override;

protected:
    void WriteDirect(const std::string& ABytes) override;

private:
    friend struct TIdSSLSocketBio;
    void FreeSession();
    // Rethrows an error the socket raised inside an OpenSSL call.
    void RethrowPending();
    // The error text for a failed call: OpenSSL's reason (with the
    // verification result for a failed verification), else AFallback.
    std::string ErrorText(int AResult, const std::string& AFallback);

    std::shared_ptr<TIdSSLContext> FContext;
    std::string FCAFile;
    std::string FVerifyHostName;
    int FHandshakeTimeout = -1;
    ssl_st* FSSL = nullptr;
    bool FActive = false;
    std::exception_ptr FPending;
    bool FTransportEof = false;
    bool FSendTimedOut = false;
    std::string FScratch;
};

// Accepted connections get TIdSSLIOHandlerSocketOpenSSL handlers in
// pass-through mode that share the server's context, so a command can start
// TLS on them.
class TIdServerIOHandlerSSLOpenSSL : public TIdServerIOHandlerStack {
public:
    const std::string& CertFile() const { return FCertFile; }
    void SetCertFile(const std::string& AValue) { FCertFile = AValue; }
    const std::string& KeyFile() const { return FKeyFile; }
    void SetKeyFile(const std::string& AValue) { FKeyFile = AValue; }
    // Loads the certificate and key (switch-on). Throws EIdOSSLLoadingCertError.
    void InitHandler() override;
    std::unique_ptr<TIdIOHandler> MakeClientHandler() override;
    // The loaded context (null before InitHandler).
    const std::shared_ptr<TIdSSLContext>& Context() const { return FContext; }

private:
    std::string FCertFile;
    std::string FKeyFile;
    std::shared_ptr<TIdSSLContext> FContext;
};
