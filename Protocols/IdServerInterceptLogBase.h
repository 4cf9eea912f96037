#pragma once
// The session log as a server intercept: one logging connection intercept per
// connection, all writing their lines through one shared, locked sink.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Protocols/IdLogBase.h"
#include "Protocols/IdSMTPLogMask.h"

class TIdServerInterceptLogBase;

// The per-connection logger: builds "peer Stat text", "peer Recv time: data"
// and "peer Sent time: data" lines (each ended by CR LF) and hands them to the
// server intercept that made it. Used on its connection's thread only.
class TIdServerInterceptLogFileConnection : public TIdLogBase {
public:
    // AServerIntercept is borrowed and must outlive this intercept.
    explicit TIdServerInterceptLogFileConnection(TIdServerInterceptLogBase& AServerIntercept)
        : FServerInterceptLog(AServerIntercept) {}
    ~TIdServerInterceptLogFileConnection() override;

    // "address:port" of the connection's peer, or "0.0.0.0:0" when there is no
    // socket connection (or it has been forgotten).
    std::string PeerText() const;

protected:
    void LogStatus(const std::string& AText) override;
    void LogReceivedData(const std::string& ATimeText, const std::string& AData) override;
    void LogSentData(const std::string& ATimeText, const std::string& AData) override;
    std::vector<std::string> ReceivedEntries(const std::string& ABytes) override;
    void SentSeen(const std::string& ABytes) override;
    std::vector<std::string> HeldEntries() override;

private:
    friend class TIdServerInterceptLogBase;
    TIdServerInterceptLogBase& FServerInterceptLog;
    std::unique_ptr<TIdSMTPLogMask> FMask;  // with MaskSMTPSecrets
};

class TIdServerInterceptLogBase : public TIdServerIntercept {
public:
    bool LogTime() const { return FLogTime; }
    void SetLogTime(bool AValue) { FLogTime = AValue; }
    bool ReplaceCRLF() const { return FReplaceCRLF; }
    void SetReplaceCRLF(bool AValue) { FReplaceCRLF = AValue; }
    // With MaskSMTPSecrets (default false) each connection's received data
    // goes through a TIdSMTPLogMask: AUTH exchanges masked, message data
    // logged as its byte count. Set before connections are accepted.
    bool MaskSMTPSecrets() const { return FMaskSMTPSecrets; }
    void SetMaskSMTPSecrets(bool AValue) { FMaskSMTPSecrets = AValue; }

    // Raised, on the connection's thread, with the error's text when the
    // log cannot be opened or written; from then on nothing more is logged
    // and no error reaches the connection. When empty, such an error is
    // thrown to the I/O operation that logged (ending that connection) and
    // the next line tries again.
    std::function<void(const std::string& AError)> OnLogError;

    // Nothing here; the file form opens its file.
    void InitIntercept() override {}
    // A new active logging intercept with this one's LogTime and ReplaceCRLF.
    // Any thread.
    std::unique_ptr<TIdConnectionIntercept> AcceptConnection(TIdComponent& AConnection) override;
    // Nothing for empty text. Otherwise, under the lock: InitIntercept the
    // first time (again after a failure), then WriteLogText. Any thread;
    // throws what those throw.
    void LogText(const std::string& AText);

protected:
    virtual void WriteLogText(const std::string& AText) = 0;

private:
    bool FLogTime = true;
    bool FReplaceCRLF = true;
    bool FMaskSMTPSecrets = false;
    std::mutex FLock;
    bool FIsInitialized = false;
    bool FFailed = false;  // OnLogError was raised: logging has stopped
};
