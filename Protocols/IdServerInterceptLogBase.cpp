#include "Protocols/IdServerInterceptLogBase.h"

#include "Core/IdTCPConnection.h"

std::string TIdServerInterceptLogFileConnection::PeerText() const {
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

std::unique_ptr<TIdConnectionIntercept> TIdServerInterceptLogBase::AcceptConnection(TIdComponent&) {
    auto i = std::make_unique<TIdServerInterceptLogFileConnection>(*this);
    i->SetLogTime(FLogTime);
    i->SetReplaceCRLF(FReplaceCRLF);
    i->SetActive(true);
    return i;
}

void TIdServerInterceptLogBase::LogText(const std::string& AText) {
    if (AText.empty()) return;
    std::lock_guard<std::mutex> lock(FLock);
    if (!FIsInitialized) {
        InitIntercept();
        FIsInitialized = true;
    }
    WriteLogText(AText);
}
