/*
 * Implements the logging intercept's hooks. Each hook returns at once while the log is inactive;
 * otherwise it calls the base intercept and writes entries through the subclass's Log functions,
 * with TimeText and DataText shaping every data entry. A value set for Active while loading is
 * applied later by Loaded.
 */
#include "Protocols/IdLogBase.h"

#include <time.h>

#include "Platform/IdGlobal.h"

TIdLogBase::~TIdLogBase() {
    if (FActive) {
        // Exceptions from CloseLog are swallowed because a destructor must not throw.
        FActive = false;
        try {
            CloseLog();
        } catch (...) {
        }
    }
}

void TIdLogBase::SetActive(bool AValue) {
    if (Loading()) {
        FStreamedActive = AValue;
        return;
    }
    // Setting the current value again does nothing, so this setter never opens or closes the log
    // twice in a row.
    if (AValue == FActive) return;
    FActive = AValue;
    if (AValue)
        OpenLog();
    else
        CloseLog();
}

void TIdLogBase::Loaded() {
    SetActive(FStreamedActive);
}

void TIdLogBase::ConnectHook(TIdComponent& AConnection) {
    if (!FActive) return;
    TIdConnectionIntercept::ConnectHook(AConnection);
    LogStatus("Connected.");
}

void TIdLogBase::DisconnectHook() {
    if (!FActive) return;
    // Entries a filter still holds are flushed before the status entry and before the base hook
    // forgets the connection.
    for (const std::string& e : HeldEntries()) LogReceivedData(TimeText(), DataText(e));
    LogStatus("Disconnected.");
    TIdConnectionIntercept::DisconnectHook();
}

void TIdLogBase::ReceiveHook(std::string& ABuffer) {
    if (!FActive) return;
    TIdConnectionIntercept::ReceiveHook(ABuffer);
    for (const std::string& e : ReceivedEntries(ABuffer)) LogReceivedData(TimeText(), DataText(e));
}

void TIdLogBase::SendHook(std::string& ABuffer) {
    if (!FActive) return;
    TIdConnectionIntercept::SendHook(ABuffer);
    SentSeen(ABuffer);
    LogSentData(TimeText(), DataText(ABuffer));
}

std::string TIdLogBase::TimeText() const {
    if (!FLogTime) return {};
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char buf[128];
    // strftime returns 0 when the text does not fit the buffer, which gives an empty time text.
    std::size_t n = strftime(buf, sizeof buf, "%x %X", &local);
    return std::string(buf, n);
}

std::string TIdLogBase::DataText(const std::string& ABytes) const {
    if (!FReplaceCRLF) return ABytes;
    // CR LF pairs are replaced first, so a pair becomes one "<EOL>" and not "<CR><LF>".
    std::string s = Id::ReplaceAll(ABytes, "\r\n", "<EOL>");
    s = Id::ReplaceAll(s, "\r", "<CR>");
    return Id::ReplaceAll(s, "\n", "<LF>");
}
