/*
 * Builds one logging intercept per accepted connection and funnels every line those intercepts
 * produce into the server intercept's single LogText. Each connection intercept prefixes its
 * status, received and sent lines with the peer's "address:port". When the SMTP mask is enabled,
 * the mask also decides which received entries are produced and can hold some back until flushed.
 * LogText serializes all writers under one mutex and opens the sink lazily on the first non-empty
 * line. It stops for good once OnLogError has been raised.
 */
#include "Protocols/IdServerInterceptLogBase.h"

#include "Core/IdTCPConnection.h"

std::string TIdServerInterceptLogFileConnection::PeerText() const {
    // Any missing link in the chain (not a TCP connection, no socket, or no binding) falls through
    // to the placeholder peer text.
    if (auto* conn = dynamic_cast<TIdTCPConnection*>(Connection()))
        if (auto* socket = conn->Socket())
            if (auto* binding = socket->Binding())
                return binding->PeerIP() + ":" + std::to_string(binding->PeerPort());
    return "0.0.0.0:0";
}

void TIdServerInterceptLogFileConnection::LogStatus(const std::string& AText) {
    FServerInterceptLog.LogText(PeerText() + " Stat " + AText + "\r\n");
}

void TIdServerInterceptLogFileConnection::LogReceivedData(const std::string& ATimeText,
                                                          const std::string& AData) {
    FServerInterceptLog.LogText(PeerText() + " Recv " + ATimeText + ": " + AData + "\r\n");
}

void TIdServerInterceptLogFileConnection::LogSentData(const std::string& ATimeText,
                                                      const std::string& AData) {
    FServerInterceptLog.LogText(PeerText() + " Sent " + ATimeText + ": " + AData + "\r\n");
}

TIdServerInterceptLogFileConnection::~TIdServerInterceptLogFileConnection() = default;

std::vector<std::string> TIdServerInterceptLogFileConnection::ReceivedEntries(const std::string& ABytes) {
    // With a mask, the mask turns the received bytes into entries and may return none while it
    // holds data back; without one, the base behaviour applies.
    return FMask ? FMask->Received(ABytes) : TIdLogBase::ReceivedEntries(ABytes);
}

void TIdServerInterceptLogFileConnection::SentSeen(const std::string& ABytes) {
    // Sent bytes produce no entries here; they only feed the mask so it can follow the exchange.
    if (FMask) FMask->Sent(ABytes);
}

std::vector<std::string> TIdServerInterceptLogFileConnection::HeldEntries() {
    // Entries the mask was still holding; a connection without a mask never holds any.
    return FMask ? FMask->Flush() : std::vector<std::string>{};
}

std::unique_ptr<TIdConnectionIntercept> TIdServerInterceptLogBase::AcceptConnection(TIdComponent&) {
    auto i = std::make_unique<TIdServerInterceptLogFileConnection>(*this);
    // Each connection gets its own mask because the mask keeps per-exchange state.
    if (FMaskSMTPSecrets) i->FMask = std::make_unique<TIdSMTPLogMask>();
    i->SetLogTime(FLogTime);
    i->SetReplaceCRLF(FReplaceCRLF);
    i->SetActive(true);
    return i;
}

void TIdServerInterceptLogBase::LogText(const std::string& AText) {
    if (AText.empty()) return;
    std::string error;
    {
        std::lock_guard<std::mutex> lock(FLock);
        // Once the handler has been raised, every later line is dropped; nothing resets FFailed.
        if (FFailed) return;
        try {
            if (!FIsInitialized) {
                InitIntercept();
                // Set only after InitIntercept returns, so a throw leaves it false and the next
                // line tries to initialize again.
                FIsInitialized = true;
            }
            WriteLogText(AText);
            return;
        } catch (const std::exception& e) {
            // Without a handler the exception propagates, unwinding releases the lock, and FFailed
            // stays false, so the next line retries.
            if (!OnLogError) throw;
            FFailed = true;
            // The text is copied because the exception object does not outlive the catch block.
            error = e.what();
        }
    }
    // Outside the lock: the handler may take locks of its own.
    OnLogError(error);
}
