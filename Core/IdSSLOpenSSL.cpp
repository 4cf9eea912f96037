/*
 * Runs TLS with OpenSSL over the handler's own socket. TIdSSLContext wraps a configured SSL_CTX,
 * and TIdSSLIOHandlerSocketOpenSSL uses its base stack handler unchanged until StartTLS attaches a
 * session. A custom BIO sends OpenSSL's socket reads and writes back to the handler's binding
 * without waiting, so all waits happen in StartTLS, FillInput and WriteDirect under their time
 * limits. Exceptions raised inside the BIO are parked in FPending and rethrown after each OpenSSL
 * call. The server handler loads one context when switched on and gives it to every accepted
 * connection's handler.
 */
#include "Core/IdSSLOpenSSL.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "Core/IdExceptionCore.h"
#include "Core/IdStack.h"
#include "Platform/IdClock.h"
#include "Platform/IdScopeExit.h"

namespace {

// Milliseconds, used when neither the handshake timeout nor ReadTimeout is positive.
constexpr int DefaultHandshakeTimeout = 60000;

// OpenSSL's reason for the oldest queued error (the queue is emptied).
std::string TakeErrorReason() {
    // Only the first queued error is reported; clearing the rest keeps them out of the next call's
    // text.
    unsigned long first = ERR_get_error();
    ERR_clear_error();
    if (first == 0) return {};
    // ERR_reason_error_string can return null for a reason it does not know. The full error
    // string, cut to the buffer, is then used instead.
    const char* reason = ERR_reason_error_string(first);
    if (reason) return reason;
    char buf[256];
    ERR_error_string_n(first, buf, sizeof buf);
    return buf;
}

[[noreturn]] void ThrowLoadError(const std::string& AWhat, const std::string& AFile) {
    std::string reason = TakeErrorReason();
    // An empty error queue still yields a readable message.
    if (reason.empty()) reason = "unknown error";
    throw EIdOSSLLoadingCertError("Could not load " + AWhat + " \"" + AFile + "\": " + reason);
}

SSL_CTX* NewContext(const SSL_METHOD* AMethod) {
    // The queue is cleared first so that a failure reason read afterwards belongs to SSL_CTX_new.
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(AMethod);
    if (!ctx) throw EIdOpenSSLError("Could not create a TLS context: " + TakeErrorReason());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // A peer that drops the connection without close_notify reads as a
    // close; what it sent is framed by SMTP itself.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Reads never block inside OpenSSL: waits happen in FillInput, under
    // the handler's time limits, and a record that is not data returns.
    SSL_CTX_clear_mode(ctx, SSL_MODE_AUTO_RETRY);
    return ctx;
}

}  // namespace

// --- TIdSSLContext -----------------------------------------------------------

TIdSSLContext::~TIdSSLContext() {
    SSL_CTX_free(FCtx);
}

std::shared_ptr<TIdSSLContext> TIdSSLContext::NewClient(const std::string& ACAFile) {
    // The constructor is private, so make_shared cannot reach it and the object is built with new.
    std::shared_ptr<TIdSSLContext> c(new TIdSSLContext(NewContext(TLS_client_method()), false));
    // With SSL_VERIFY_PEER and no callback, the handshake fails on a chain that does not verify.
    // The host or address to match is set per session in StartTLS.
    SSL_CTX_set_verify(c->FCtx, SSL_VERIFY_PEER, nullptr);
    if (ACAFile.empty()) {
        if (SSL_CTX_set_default_verify_paths(c->FCtx) != 1)
            throw EIdOSSLLoadingCertError("Could not load the system trust store: " + TakeErrorReason());
    } else if (SSL_CTX_load_verify_locations(c->FCtx, ACAFile.c_str(), nullptr) != 1) {
        ThrowLoadError("CA file", ACAFile);
    }
    return c;
}

std::shared_ptr<TIdSSLContext> TIdSSLContext::NewServer(const std::string& ACertFile,
                                                        const std::string& AKeyFile) {
    std::shared_ptr<TIdSSLContext> c(new TIdSSLContext(NewContext(TLS_server_method()), true));
    if (SSL_CTX_use_certificate_chain_file(c->FCtx, ACertFile.c_str()) != 1)
        ThrowLoadError("certificate file", ACertFile);
    if (SSL_CTX_use_PrivateKey_file(c->FCtx, AKeyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        ThrowLoadError("key file", AKeyFile);
    // Compares the loaded key with the loaded certificate, so both loads must come first.
    if (SSL_CTX_check_private_key(c->FCtx) != 1)
        throw EIdOSSLLoadingCertError("The key file \"" + AKeyFile +
                                      "\" does not match the certificate file \"" + ACertFile +
                                      "\": " + TakeErrorReason());
    return c;
}

// --- the socket under a TLS session -----------------------------------------

// OpenSSL reads and writes the handler's socket handle through this BIO, so
// the handle's close-from-another-thread rule still holds. Errors the socket
// raises are kept and rethrown once OpenSSL has returned: no exception may
// cross OpenSSL's C frames.
struct TIdSSLSocketBio {
    static BIO_METHOD* Method() {
        // The method table is built once, on first use, by a function-local static. The create
        // callback marks each BIO initialized; its data pointer is set in StartTLS.
        static BIO_METHOD* method = [] {
            BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tarvix socket");
            BIO_meth_set_write(m, Write);
            BIO_meth_set_read(m, Read);
            BIO_meth_set_ctrl(m, Ctrl);
            BIO_meth_set_create(m, [](BIO* b) {
                BIO_set_init(b, 1);
                return 1;
            });
            return m;
        }();
        return method;
    }

    // The data pointer is the handler given to BIO_set_data in StartTLS.
    static TIdSSLIOHandlerSocketOpenSSL& Handler(BIO* ABio) {
        return *static_cast<TIdSSLIOHandlerSocketOpenSSL*>(BIO_get_data(ABio));
    }

    static int Read(BIO* ABio, char* ABuf, int ALen) {
        BIO_clear_retry_flags(ABio);
        auto& h = Handler(ABio);
        try {
            // Readable(0) only polls. With no data, the retry flag makes OpenSSL report WANT_READ,
            // and the caller does the timed wait.
            if (!h.FBinding || !h.FBinding->Readable(0)) {
                BIO_set_retry_read(ABio);
                return -1;
            }
            int64_t n = h.FBinding->Receive(ABuf, std::size_t(ALen));
            // Zero bytes means the transport ended; ErrorText and FillInput use the flag to treat
            // a failure as a close.
            if (n == 0) h.FTransportEof = true;
            return int(n);
        } catch (...) {
            // The exception is kept and -1 returned, since it must not unwind through OpenSSL. The
            // caller rethrows it through RethrowPending.
            h.FPending = std::current_exception();
            return -1;
        }
    }

    static int Write(BIO* ABio, const char* ABuf, int ALen) {
        BIO_clear_retry_flags(ABio);
        auto& h = Handler(ABio);
        try {
            if (!h.FBinding) throw EIdException("Not Connected");
            // A negative SendWaitLeft sends with a plain Send. Otherwise each try waits at most
            // the time left, and a failed wait sets FSendTimedOut, which WriteDirect turns into a
            // timeout error.
            if (h.SendWaitLeft() < 0) return int(h.FBinding->Send(ABuf, std::size_t(ALen)));
            // A peer that stops reading must not hold this thread.
            for (;;) {
                const int left = h.SendWaitLeft();
                if (left <= 0 || !h.FBinding->Writable(left)) {
                    h.FSendTimedOut = true;
                    return -1;
                }
                int64_t n = h.FBinding->SendNoWait(ABuf, std::size_t(ALen));
                // A negative SendNoWait result loops to wait again with a newly computed time
                // left.
                if (n >= 0) return int(n);
            }
        } catch (...) {
            h.FPending = std::current_exception();
            return -1;
        }
    }

    // Only a flush succeeds; every other control request returns 0.
    static long Ctrl(BIO*, int ACmd, long, void*) { return ACmd == BIO_CTRL_FLUSH ? 1 : 0; }
};

// --- TIdSSLIOHandlerSocketOpenSSL --------------------------------------------

TIdSSLIOHandlerSocketOpenSSL::TIdSSLIOHandlerSocketOpenSSL() = default;

TIdSSLIOHandlerSocketOpenSSL::~TIdSSLIOHandlerSocketOpenSSL() {
    FreeSession();
}

void TIdSSLIOHandlerSocketOpenSSL::FreeSession() {
    // SSL_free also frees the BIO that SSL_set_bio handed to the session. The flags are reset so
    // the next session starts clean.
    if (FSSL) SSL_free(FSSL);
    FSSL = nullptr;
    FActive = false;
    FPending = nullptr;
    FTransportEof = false;
    FSendTimedOut = false;
}

void TIdSSLIOHandlerSocketOpenSSL::Open() {
    // A reused handler drops its session first, so the new connection starts in pass-through mode.
    FreeSession();
    TIdIOHandlerStack::Open();
}

void TIdSSLIOHandlerSocketOpenSSL::RethrowPending() {
    if (!FPending) return;
    std::exception_ptr e = FPending;
    // Clearing FPending before the throw makes each exception surface once. Errors OpenSSL queued
    // for the failed BIO call are dropped so they do not appear in a later message.
    FPending = nullptr;
    ERR_clear_error();
    std::rethrow_exception(e);
}

std::string TIdSSLIOHandlerSocketOpenSSL::ErrorText(int AResult, const std::string& AFallback) {
    // The code is peeked before TakeErrorReason empties the queue, so the verification check still
    // sees it.
    unsigned long code = ERR_peek_error();
    std::string text = TakeErrorReason();
    if (ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
        long verify = SSL_get_verify_result(FSSL);
        if (verify != X509_V_OK) text += std::string(": ") + X509_verify_cert_error_string(verify);
    }
    // When there is no OpenSSL reason, an ended transport reads as the peer closing; failing that,
    // SSL_get_error's number goes in parentheses.
    if (text.empty() && FTransportEof) text = AFallback + ": the peer closed the connection";
    if (text.empty()) text = AFallback + " (" + std::to_string(SSL_get_error(FSSL, AResult)) + ")";
    return text;
}

void TIdSSLIOHandlerSocketOpenSSL::StartTLS() {
    // A second call while the session is up does nothing.
    if (FActive) return;
    if (!FBinding || !FBinding->HandleAllocated()) throw EIdException("Not Connected");
    // Whatever came before the handshake came in clear text.
    InputBuffer().Clear();
    // A flight of handshake records goes out in several sends; held back by
    // Nagle's algorithm against the peer's delayed ACK, each round trip
    // would cost 40 ms. Lines are written whole anyway.
    FBinding->SetSockOpt(IPPROTO_TCP, TCP_NODELAY, 1);
    // A context made here is kept and reused by later sessions on this handler.
    if (!FContext) FContext = TIdSSLContext::NewClient(FCAFile);
    const bool server = FContext->IsServer();
    // Drops any earlier session and its flags before the new one is made.
    FreeSession();
    ERR_clear_error();
    FSSL = SSL_new(FContext->Handle());
    if (!FSSL) throw EIdOpenSSLError("Could not start TLS: " + TakeErrorReason());
    BIO* bio = BIO_new(TIdSSLSocketBio::Method());
    BIO_set_data(bio, this);
    // One BIO serves both directions, and the session owns it from here on.
    SSL_set_bio(FSSL, bio, bio);
    if (server) {
        SSL_set_accept_state(FSSL);
    } else {
        const std::string name = FVerifyHostName.empty() ? Host() : FVerifyHostName;
        const bool address = Id::IsDottedIP(name) || Id::IsIPv6Address(name);
        X509_VERIFY_PARAM* param = SSL_get0_param(FSSL);
        // An address is matched against the certificate's IP entries and is not sent as SNI. A
        // name must match without partial wildcards, so a "*" has to be a whole leftmost label.
        if (address) {
            X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
        } else {
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
            SSL_set_tlsext_host_name(FSSL, name.c_str());
        }
        SSL_set_connect_state(FSSL);
    }

    // With HandshakeTimeout and ReadTimeout both at 0, the limit is 60000. WithinDeadline then
    // applies to that value.
    int limit = FHandshakeTimeout > 0 ? FHandshakeTimeout : ReadTimeout();
    if (limit <= 0) limit = DefaultHandshakeTimeout;
    limit = WithinDeadline(limit);
    const uint32_t start = Id::Ticks();
    {
        // Nothing sensible can follow a failed handshake on this connection.
        auto drop = Id::OnFailure([this] {
            FreeSession();
            Close();
        });
        for (;;) {
            int r = SSL_do_handshake(FSSL);
            // The BIO's exception comes first, before SSL_get_error is consulted.
            RethrowPending();
            if (r == 1) break;
            int err = SSL_get_error(FSSL, r);
            if (err == SSL_ERROR_WANT_READ) {
                // Only the remaining time is waited: with a limit of 60000 and 59000 spent,
                // Readable gets 1000.
                uint32_t spent = Id::GetTickDiff(start, Id::Ticks());
                if (spent >= uint32_t(limit) || !FBinding->Readable(limit - int(spent)))
                    throw EIdReadTimeout();
                continue;
            }
            if (err == SSL_ERROR_WANT_WRITE) continue;
            const std::string text = ErrorText(r, "TLS handshake failed");
            if (server) throw EIdOSSLAcceptError(text);
            throw EIdOSSLConnectError(text);
        }
    }
    FActive = true;
}

std::string TIdSSLIOHandlerSocketOpenSSL::CipherDescription() const {
    if (!FActive) return {};
    return std::string(SSL_get_version(FSSL)) + " " + SSL_get_cipher_name(FSSL);
}

bool TIdSSLIOHandlerSocketOpenSSL::WaitReadable(int AMSec) {
    // SSL_pending counts decrypted bytes already inside OpenSSL, which socket readability would
    // not show.
    if (FActive && SSL_pending(FSSL) > 0) return true;
    return TIdIOHandlerStack::WaitReadable(AMSec);
}

int TIdSSLIOHandlerSocketOpenSSL::FillInput(bool ARaiseExceptionIfDisconnected, int ATimeout,
                                            bool ARaiseExceptionOnTimeout) {
    if (!FActive)
        return TIdIOHandlerStack::FillInput(ARaiseExceptionIfDisconnected, ATimeout,
                                            ARaiseExceptionOnTimeout);
    // The default becomes ReadTimeout, or -1 when that is not positive.
    if (ATimeout == IdTimeoutDefault) ATimeout = ReadTimeout() > 0 ? ReadTimeout() : -1;
    if (FAborted) throw EIdConnectionAborted();
    if (DeadlinePassed()) {
        if (ARaiseExceptionOnTimeout) throw EIdReadTimeout();
        return -1;
    }
    ATimeout = WithinDeadline(ATimeout);
    CheckPeerClosed(ARaiseExceptionIfDisconnected, false);
    if (!FBinding || !FBinding->HandleAllocated()) {
        if (ARaiseExceptionIfDisconnected) throw EIdException("Not Connected");
        return 0;
    }
    const uint32_t start = Id::Ticks();
    for (;;) {
        // The socket is waited on only when OpenSSL holds no decrypted bytes.
        if (SSL_pending(FSSL) == 0) {
            int wait = ATimeout;
            if (ATimeout > 0) {
                // A record that arrives in pieces must not stretch the wait.
                uint32_t spent = Id::GetTickDiff(start, Id::Ticks());
                // With ATimeout 5000 and 3000 spent, the wait is 2000; once 5000 or more is spent,
                // it is 0.
                wait = spent >= uint32_t(ATimeout) ? 0 : ATimeout - int(spent);
            }
            if (!FBinding->Readable(wait)) {
                if (ARaiseExceptionOnTimeout) throw EIdReadTimeout();
                return -1;
            }
        }
        if (!FOpened) {
            if (ARaiseExceptionIfDisconnected) throw EIdException("Not Connected");
            FClosedGracefully = true;
            CheckPeerClosed(ARaiseExceptionIfDisconnected, false);
            return 0;
        }
        // The scratch buffer is reused and resized to RecvBufferSize on each pass.
        FScratch.resize(std::size_t(RecvBufferSize()));
        ERR_clear_error();
        int n = SSL_read(FSSL, FScratch.data(), int(FScratch.size()));
        RethrowPending();
        if (n > 0) {
            int count = TakeReceived(FScratch.substr(0, std::size_t(n)));
            if (count > 0) return count;
            continue;  // an intercept swallowed the chunk
        }
        int err = SSL_get_error(FSSL, n);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            // A zero timeout is a single poll, so an incomplete record counts as a timeout.
            if (ATimeout == 0) {
                if (ARaiseExceptionOnTimeout) throw EIdReadTimeout();
                return -1;
            }
            continue;  // part of a record, or a record that carries no data
        }
        // A close_notify, a syscall failure after the transport ended, or any failure after it
        // ended with an empty error queue all count as a graceful close.
        if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && FTransportEof) ||
            (FTransportEof && ERR_peek_error() == 0)) {
            ERR_clear_error();
            FClosedGracefully = true;
            CheckPeerClosed(ARaiseExceptionIfDisconnected, false);
            return 0;
        }
        const std::string text = ErrorText(n, "TLS read failed");
        // The handler is closed before the throw, because the TLS stream cannot continue after a
        // failed read.
        Close();
        throw EIdOpenSSLError(text);
    }
}

void TIdSSLIOHandlerSocketOpenSSL::WriteDirect(const std::string& ABytes) {
    if (!FActive) {
        TIdIOHandlerStack::WriteDirect(ABytes);
        return;
    }
    std::size_t done = 0;
    while (done < ABytes.size()) {
        if (!FBinding || !FBinding->HandleAllocated()) throw EIdException("Not Connected");
        // Each SSL_write gets at most 1 << 20 bytes (1048576), since it takes an int length.
        const int chunk = int(std::min<std::size_t>(ABytes.size() - done, 1 << 20));
        ERR_clear_error();
        int n = SSL_write(FSSL, ABytes.data() + done, chunk);
        RethrowPending();
        if (n > 0) {
            // DoWork is told only the bytes actually accepted.
            DoWork(wmWrite, n);
            done += std::size_t(n);
            continue;
        }
        if (FSendTimedOut) {
            // Part of a record may be gone: nothing sensible can follow.
            Close();
            TIdStack::RaiseSocketError(Id_WSAETIMEDOUT);
        }
        int err = SSL_get_error(FSSL, n);
        if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
            // done is unchanged, so the retry passes the same data, as OpenSSL requires after
            // WANT_WRITE or WANT_READ. Each retry first waits up to 250 ms for the socket to
            // become writable.
            FBinding->Writable(250);
            continue;
        }
        const std::string text = ErrorText(n, "TLS write failed");
        Close();
        throw EIdOpenSSLError(text);
    }
}

// --- TIdServerIOHandlerSSLOpenSSL --------------------------------------------

void TIdServerIOHandlerSSLOpenSSL::InitHandler() {
    TIdServerIOHandlerStack::InitHandler();
    // The certificate and key are loaded when the server is switched on, so load errors are raised
    // there.
    FContext = TIdSSLContext::NewServer(FCertFile, FKeyFile);
}

std::unique_ptr<TIdIOHandler> TIdServerIOHandlerSSLOpenSSL::MakeClientHandler() {
    auto h = std::make_unique<TIdSSLIOHandlerSocketOpenSSL>();
    // Every accepted handler shares the server context, so its StartTLS takes the accept path.
    h->SetContext(FContext);
    return h;
}
