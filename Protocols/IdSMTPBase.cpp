#include "Protocols/IdSMTPBase.h"

#include "Core/IdExceptionCore.h"
#include "Core/IdSSLOpenSSL.h"
#include "Core/IdStack.h"
#include "Platform/IdGlobal.h"
#include "Platform/IdHostAddress.h"
#include "Platform/IdScopeExit.h"

namespace {

bool IsRecipientAccepted(int ACode) {
    return ACode == 250 || ACode == 251;
}

std::unique_ptr<TIdReplySMTP> CopyReply(const TIdReply& AReply) {
    auto copy = std::make_unique<TIdReplySMTP>();
    copy->Assign(AReply);
    return copy;
}

// Restores the handler's read time-out when the reply to "." has been read.
class TReadTimeoutScope {
public:
    TReadTimeoutScope(TIdIOHandler& AHandler, int AMs) : FHandler(AHandler), FSaved(AHandler.ReadTimeout()) {
        FHandler.SetReadTimeout(AMs);
    }
    ~TReadTimeoutScope() { FHandler.SetReadTimeout(FSaved); }
    TReadTimeoutScope(const TReadTimeoutScope&) = delete;
    TReadTimeoutScope& operator=(const TReadTimeoutScope&) = delete;

private:
    TIdIOHandler& FHandler;
    int FSaved;
};

}  // namespace

TIdSMTPBase::TIdSMTPBase() {
    SetPort(IdPORT_SMTP);
}

std::unique_ptr<TIdReply> TIdSMTPBase::MakeReply() const {
    return std::make_unique<TIdReplySMTP>();
}

void TIdSMTPBase::SetIOHandler(TIdIOHandler* AValue) {
    TIdMessageClient::SetIOHandler(AValue);
    if (!TLSCapableHandler()) FUseTLS = utNoTLSSupport;
}

void TIdSMTPBase::SetUseEhlo(bool AValue) {
    FUseEhlo = AValue;
    if (!AValue && (FUseTLS == utUseRequireTLS || FUseTLS == utUseExplicitTLS)) {
        FUseTLS = utNoTLSSupport;
        FPipeLine = false;
    }
}

void TIdSMTPBase::SetPipeLine(bool AValue) {
    FPipeLine = AValue;
    if (AValue) SetUseEhlo(true);
}

void TIdSMTPBase::SetUseTLS(TIdUseTLS AValue) {
    if (AValue == FUseTLS) return;
    if (IsConnected()) throw EIdTLSClientCanNotSetWhileConnected();
    if (AValue != utNoTLSSupport && !TLSCapableHandler()) throw EIdTLSClientSSLIOHandlerRequred();
    const TIdUseTLS old = FUseTLS;
    FUseTLS = AValue;
    if (AValue == utUseImplicitTLS && Port() == IdPORT_SMTP)
        SetPort(IdPORT_SSMTP);
    else if (old == utUseImplicitTLS && Port() == IdPORT_SSMTP)
        SetPort(IdPORT_SMTP);
    if (AValue == utUseRequireTLS || AValue == utUseExplicitTLS) SetUseEhlo(true);
}

bool TIdSMTPBase::TLSCapableHandler() const {
    return dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(IOHandler()) != nullptr;
}

bool TIdSMTPBase::TLSActive() const {
    auto* tls = dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(IOHandler());
    return tls && tls->TLSActive();
}

void TIdSMTPBase::Connect() {
    // A failure of this connection must not be taken for the last one's success.
    FMessageAccepted = false;
    TIdMessageClient::Connect();
    try {
        if (FUseTLS == utUseImplicitTLS) {
            if (auto* tls = dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(IOHandler())) tls->StartTLS();
        }
        ReadReply(220);
        Greeting().Assign(LastCmdResult());
        SendGreeting();
    } catch (...) {
        Disconnect();  // a failing QUIT replaces the greeting's error
        throw;
    }
}

std::string TIdSMTPBase::GreetingName() const {
    if (!FHeloName.empty()) return FHeloName;
    std::string name = TIdStack::Instance().HostName();
    if (name.empty()) {
        std::string error;
        if (!Id::LocalHostName(name, error)) name.clear();
    }
    return name;
}

void TIdSMTPBase::SendGreeting() {
    FCapabilities.Clear();
    const std::string name = GreetingName();
    if (FUseEhlo && SendCommand("EHLO " + name) == 250) {
        const TStrings& text = LastCmdResult().Text();
        for (int i = 1; i < text.Count(); ++i) FCapabilities.Add(text[i]);
        return;
    }
    SendCommand("HELO " + name, 250);
}

void TIdSMTPBase::StartTLSIfAsked() {
    if (FUseTLS != utUseRequireTLS && FUseTLS != utUseExplicitTLS) return;
    auto* tls = dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(IOHandler());
    if (!tls || tls->TLSActive()) return;
    bool offered = false;
    for (const std::string& line : FCapabilities)
        if (Id::TextIsSame(Id::Trim(line), "STARTTLS")) offered = true;
    if (!offered) {
        if (FUseTLS == utUseRequireTLS) throw EIdTLSClientTLSNotAvailable();
        return;
    }
    if (SendCommand("STARTTLS") != 220) {
        if (FUseTLS == utUseRequireTLS) throw EIdTLSClientStartTLSFailed();
        return;
    }
    tls->StartTLS();
    // RFC 3207: everything learned before the handshake is forgotten.
    SendGreeting();
}

void TIdSMTPBase::NotifyPeerOfDisconnect() {
    SendCommand("QUIT", 221);
}

bool TIdSMTPBase::ServerOffersPipelining() const {
    for (const std::string& line : FCapabilities)
        if (Id::TextIsSame(line, "PIPELINING")) return true;
    return false;
}

void TIdSMTPBase::SetMailer(TIdMessage& AMsg) const {
    AMsg.ExtraHeaders.SetValue("X-Mailer", FMailAgent);
}

void TIdSMTPBase::SendMail(TIdMessage& AMsg) {
    BeforeTransaction();
    SetMailer(AMsg);
    std::vector<std::string> recipients;
    for (const TIdEMailAddressList* list : {&AMsg.Recipients, &AMsg.CCList, &AMsg.BccList})
        for (const auto& item : *list) recipients.push_back(item->Address());
    const std::string from = AMsg.From().Address();
    SendTransaction(from, recipients, [&] { WriteMessage(AMsg); });
}

void TIdSMTPBase::SendTransaction(const std::string& AFrom, const std::vector<std::string>& ARecipients,
                                  const std::function<void()>& AWriteData) {
    FMessageAccepted = false;
    if (FPipeLine && ServerOffersPipelining())
        PipelinedTransaction(AFrom, ARecipients, AWriteData);
    else
        PlainTransaction(AFrom, ARecipients, AWriteData);
}

void TIdSMTPBase::PlainTransaction(const std::string& AFrom, const std::vector<std::string>& ARecipients,
                                   const std::function<void()>& AWriteData) {
    SendCommand("RSET");
    SendCommand("MAIL FROM: <" + AFrom + ">", 250);
    try {
        SendRecipients(ARecipients);
        SendCommand("DATA", 354);
        WriteData(AWriteData);
        SendEndOfData({250});
        FMessageAccepted = true;
    } catch (const EIdSMTPReplyError&) {
        SendCommand("RSET");
        throw;
    }
}

void TIdSMTPBase::SendRecipients(const std::vector<std::string>& ARecipients) {
    std::size_t failed = 0;
    for (const std::string& address : ARecipients) {
        if (IsRecipientAccepted(SendCommand("RCPT TO:<" + address + ">"))) continue;
        ++failed;
        if (!ContinueAfterFailedRecipient(address)) RaiseExceptionForLastCmdResult();
    }
    if (!ARecipients.empty() && failed == ARecipients.size()) RaiseExceptionForLastCmdResult();
}

bool TIdSMTPBase::ContinueAfterFailedRecipient(const std::string& AAddress) {
    bool continueOn = static_cast<bool>(OnFailedRecipient);
    if (continueOn) {
        const TIdReply& reply = LastCmdResult();
        OnFailedRecipient(*this, AAddress, reply.Code(), reply.Text().Text(), continueOn);
    }
    return continueOn;
}

void TIdSMTPBase::WriteData(const std::function<void()>& AWriteData) {
    TIdIOHandler& handler = *IOHandler();
    handler.OpenWriteBuffer(DataWriteBufferSize);
    {
        auto cancel = Id::OnFailure([&handler] { handler.CancelWriteBuffer(); });
        AWriteData();
    }
    handler.CloseWriteBuffer();
}

int TIdSMTPBase::SendEndOfData(const std::vector<int>& AAllowed) {
    CheckConnected();
    IOHandler()->WriteLine(".");
    if (FDataReplyTimeout <= 0) return ReadReply(AAllowed);
    TReadTimeoutScope scope(*IOHandler(), FDataReplyTimeout);
    return ReadReply(AAllowed);
}

void TIdSMTPBase::PipelinedTransaction(const std::string& AFrom, const std::vector<std::string>& ARecipients,
                                       const std::function<void()>& AWriteData) {
    CheckConnected();
    TIdIOHandler& handler = *IOHandler();
    handler.OpenWriteBuffer();
    {
        auto cancel = Id::OnFailure([&handler] { handler.CancelWriteBuffer(); });
        handler.WriteLine("RSET");
        handler.WriteLine("MAIL FROM: <" + AFrom + ">");
        for (const std::string& address : ARecipients) handler.WriteLine("RCPT TO:<" + address + ">");
        handler.WriteLine("DATA");
    }
    handler.CloseWriteBuffer();

    std::unique_ptr<TIdReplySMTP> error;  // the first refusal, raised at the end
    auto keep = [&] {
        if (!error) error = CopyReply(LastCmdResult());
    };
    if (ReadReply() != 250) keep();
    if (ReadReply() != 250) keep();
    std::size_t failed = 0;
    for (const std::string& address : ARecipients) {
        if (IsRecipientAccepted(ReadReply())) continue;
        ++failed;
        if (!error && !ContinueAfterFailedRecipient(address)) keep();
    }
    if (!ARecipients.empty() && failed == ARecipients.size()) keep();
    if (ReadReply() == 354) {
        WriteData(AWriteData);
        if (SendEndOfData({}) == 250)
            FMessageAccepted = true;
        else
            keep();
    } else {
        keep();
    }
    if (error) {
        SendCommand("RSET");
        error->RaiseReplyError();
    }
}
