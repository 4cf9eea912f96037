#pragma once
// The session log as a server intercept: one logging connection intercept per
// connection, all writing their lines through one shared, locked sink.
#include <memory>
#include <mutex>
#include <string>

#include "Protocols/IdLogBase.h"

class TIdServerInterceptLogBase;

// The per-connection logger: builds "peer Stat text", "peer Recv time: data"
// and "peer Sent time: data" lines (each ended by CR LF) and hands them to the
// server intercept that made it. Used on its connection's thread only.
class TIdServerInterceptLogFileConnection : public TIdLogBase {
public:
    // AServerIntercept is borrowed and must outlive this intercept.
    explicit TIdServerInterceptLogFileConnection(TIdServerInterceptLogBase& AServerIntercept)
        : FServerInterceptLog(AServerIntercept) {}

    // "address:port" of the connection's peer, or "0.0.0.0:0" when there is no
    // socket connection (or it has been forgotten).
    std::string PeerText() const;

protected:
    void LogStatus(const std::string& AText) override;
    void LogReceivedData(const std::string& ATimeText, const std::string& AData) override;
    void LogSentData(const std::string& ATimeText, const std::string& AData) override;

private:
    TIdServerInterceptLogBase& FServerInterceptLog;
};

class TIdServerInterceptLogBase : public TIdServerIntercept {
public:
    bool LogTime() const { return FLogTime; }
    void SetLogTime(bool AValue) { FLogTime = AValue; }
    bool ReplaceCRLF() const { return FReplaceCRLF; }
    void SetReplaceCRLF(bool AValue) { FReplaceCRLF = AValue; }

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
    std::mutex FLock;
    bool FIsInitialized = false;
};
