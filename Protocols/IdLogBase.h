#pragma once
// A connection intercept that turns each received chunk, sent chunk and
// connect/disconnect into a log entry; subclasses say where entries go.
#include <string>
#include <vector>

#include "Core/IdIntercept.h"

class TIdLogBase : public TIdConnectionIntercept {
public:
    // Sets Active to false (closing the log).
    ~TIdLogBase() override;

    // While false every hook does nothing. While loading from the stored
    // layout the value is only remembered (applied by EndLoading); otherwise a
    // change opens (true) or closes (false) the log.
    bool Active() const { return FActive; }
    virtual void SetActive(bool AValue);
    // With LogTime, received and sent entries carry the local date and time.
    bool LogTime() const { return FLogTime; }
    void SetLogTime(bool AValue) { FLogTime = AValue; }
    // With ReplaceCRLF, CR LF becomes "<EOL>", then CR "<CR>", then LF "<LF>".
    bool ReplaceCRLF() const { return FReplaceCRLF; }
    void SetReplaceCRLF(bool AValue) { FReplaceCRLF = AValue; }

    // Base hook, then the status entry "Connected.".
    void ConnectHook(TIdComponent& AConnection) override;
    // The entries HeldEntries gives, the status entry "Disconnected.", then
    // the base hook (which forgets the connection).
    void DisconnectHook() override;
    // Base hook, then an entry of the (possibly changed) bytes; entries as
    // ReceivedEntries gives them.
    void ReceiveHook(std::string& ABuffer) override;
    void SendHook(std::string& ABuffer) override;

    // The entry texts, exposed for the file form's line layout.
    std::string TimeText() const;
    std::string DataText(const std::string& ABytes) const;

protected:
    virtual void LogStatus(const std::string& AText) = 0;
    virtual void LogReceivedData(const std::string& ATimeText, const std::string& AData) = 0;
    virtual void LogSentData(const std::string& ATimeText, const std::string& AData) = 0;
    virtual void OpenLog() {}
    virtual void CloseLog() {}
    // What the log shows of a received chunk, as entries in order: by
    // default the chunk itself. A filter may hide, hold back or split it.
    virtual std::vector<std::string> ReceivedEntries(const std::string& ABytes) { return {ABytes}; }
    // Every sent chunk, before its entry is logged (for a filter to follow).
    virtual void SentSeen(const std::string& ABytes) {}
    // Entries a filter still holds when the connection ends.
    virtual std::vector<std::string> HeldEntries() { return {}; }
    void Loaded() override;

private:
    bool FActive = false;
    bool FStreamedActive = false;
    bool FLogTime = true;
    bool FReplaceCRLF = true;
};
