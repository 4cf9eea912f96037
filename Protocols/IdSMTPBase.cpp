/*
 * Runs the SMTP session for TIdSMTP: the EHLO or HELO greeting, the STARTTLS upgrade, and the mail
 * transaction from address checks to the reply after the final dot. SendTransaction turns the
 * envelope into MAIL and RCPT lines, then either sends one command at a time or, when pipelining
 * is set and offered, writes RSET, MAIL, RCPT and DATA together and reads the replies in that
 * order. Message text goes to a spill stream first so MAIL can announce 8-bit data.
 * FMessageAccepted and FLastCleanupError are reset for each connection and transaction.
 */
#include "Protocols/IdSMTPBase.h"

#include <chrono>
#include <cstring>

#include "Core/IdExceptionCore.h"
#include "Core/IdSSLOpenSSL.h"
#include "Core/IdStack.h"
#include "Platform/IdGlobal.h"
#include "Platform/IdHostAddress.h"
#include "Platform/IdScopeExit.h"
#include "Platform/IdSpillStream.h"
#include "Protocols/IdIOHandlerStream.h"
#include "Protocols/IdText.h"

namespace {

bool IsRecipientAccepted(int ACode) {
    // 251 (user not local, will forward) accepts the recipient just as 250 does.
    return ACode == 250 || ACode == 251;
}

std::unique_ptr<TIdReplySMTP> CopyReply(const TIdReply& AReply) {
    // A copy is needed because each later ReadReply overwrites LastCmdResult.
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

bool IsAText(unsigned char c) {
    // RFC 5321 atext plus any byte of 128 or more.
    if (c >= 0x80) return true;  // an internationalized local part passes as it is
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // The zero test is needed because strchr also finds a 0 byte, matching the string's
    // terminator.
    return std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr && c != 0;
}

bool IsDotAtom(std::string_view AText) {
    // Example: "a.b" passes, while ".a", "a." and "a..b" fail; the check at i - 1 is safe because
    // position 0 cannot hold a dot after the front test.
    if (AText.empty() || AText.front() == '.' || AText.back() == '.') return false;
    for (std::size_t i = 0; i < AText.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(AText[i]);
        if (c == '.') {
            if (AText[i - 1] == '.') return false;
        } else if (!IsAText(c)) {
            return false;
        }
    }
    return true;
}

bool IsControl(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

// The address for an error text: controls escaped, so the text stays one line.
std::string Shown(const std::string& AAddress) {
    // Example: byte 0x01 is shown as "\x01", a CR as "\r".
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string r;
    for (char ch : AAddress) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '\r')
            r += "\\r";
        else if (c == '\n')
            r += "\\n";
        else if (IsControl(c))
            r += std::string("\\x") + kHex[c >> 4] + kHex[c & 15];
        else
            r += ch;
    }
    return r;
}

bool HasEightBit(std::string_view AText) {
    for (char c : AText)
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    return false;
}

// Whether the stream holds a byte of 128 or more from its position on; the
// position is left where it was.
bool StreamHasEightBit(TStream& AText) {
    const int64_t start = AText.Position();
    TIdScopeExit back([&] { AText.SetPosition(start); });
    std::string chunk(64 * 1024, '\0');
    for (;;) {
        const std::size_t n = AText.Read(chunk.data(), chunk.size());
        if (n == 0) return false;
        // Eight bytes at a time: the common 7-bit text costs one test per word.
        std::size_t i = 0;
        // The mask has the high bit of each of the eight bytes set, so one AND tests a whole word;
        // the fewer than eight bytes left over go through HasEightBit.
        for (; i + 8 <= n; i += 8) {
            uint64_t w;
            std::memcpy(&w, chunk.data() + i, 8);
            if (w & 0x8080808080808080ull) return true;
        }
        if (HasEightBit(std::string_view(chunk.data() + i, n - i))) return true;
    }
}

using TSteady = std::chrono::steady_clock;

}  // namespace

std::string TIdSMTPBase::PathOf(const std::string& AAddress) {
    // Any control character, CR and LF included, rejects the address before anything is sent, so
    // it cannot add a line to the command.
    for (char c : AAddress)
        if (IsControl(static_cast<unsigned char>(c)))
            throw EIdSMTPInvalidAddress("Invalid address: " + Shown(AAddress));
    // The last '@' separates local part from domain, so "a@b@host" keeps "a@b" as the local part
    // and gets it quoted.
    const std::size_t at = AAddress.rfind('@');
    std::string local = at == std::string::npos ? AAddress : AAddress.substr(0, at);
    if (at != std::string::npos) {
        const std::string domain = AAddress.substr(at + 1);
        if (domain.empty() || domain.find_first_of(" <>\"\\(),;@") != std::string::npos)
            throw EIdSMTPInvalidAddress("Invalid address: " + Shown(AAddress));
    }
    // An empty address is the null reverse path, sent as "MAIL FROM: <>".
    if (AAddress.empty()) return {};
    // A local part that is not a dot-atom is quoted with '"' and '\' escaped; example: "a b@host"
    // becomes "\"a b\"@host".
    if (!IsDotAtom(local)) {
        std::string quoted = "\"";
        for (char c : local) {
            if (c == '"' || c == '\\') quoted += '\\';
            quoted += c;
        }
        local = quoted + "\"";
    }
    return at == std::string::npos ? local : local + AAddress.substr(at);
}

TIdSMTPBase::TIdSMTPBase() {
    SetPort(IdPORT_SMTP);
}

std::unique_ptr<TIdReply> TIdSMTPBase::MakeReply() const {
    return std::make_unique<TIdReplySMTP>();
}

void TIdSMTPBase::SetIOHandler(TIdIOHandler* AValue) {
    TIdMessageClient::SetIOHandler(AValue);
    // A handler that cannot do TLS forces TLS off, so StartTLSIfAsked and implicit TLS are
    // skipped.
    if (!TLSCapableHandler()) FUseTLS = utNoTLSSupport;
}

void TIdSMTPBase::SetUseEhlo(bool AValue) {
    FUseEhlo = AValue;
    // STARTTLS is learned from the EHLO capabilities, so turning EHLO off drops the STARTTLS modes
    // along with pipelining.
    if (!AValue && (FUseTLS == utUseRequireTLS || FUseTLS == utUseExplicitTLS)) {
        FUseTLS = utNoTLSSupport;
        FPipeLine = false;
    }
}

void TIdSMTPBase::SetPipeLine(bool AValue) {
    FPipeLine = AValue;
    // PIPELINING is only ever learned from EHLO, so it switches EHLO on.
    if (AValue) SetUseEhlo(true);
}

void TIdSMTPBase::SetUseTLS(TIdUseTLS AValue) {
    if (AValue == FUseTLS) return;
    if (IsConnected()) throw EIdTLSClientCanNotSetWhileConnected();
    if (AValue != utNoTLSSupport && !TLSCapableHandler()) throw EIdTLSClientSSLIOHandlerRequred();
    const TIdUseTLS old = FUseTLS;
    FUseTLS = AValue;
    // Only the default ports are swapped; a port the user chose is kept.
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
    FLastCleanupError.clear();
    TIdMessageClient::Connect();
    try {
        if (FUseTLS == utUseImplicitTLS) {
            // With implicit TLS the handshake comes before the 220 greeting, which is then read
            // over TLS.
            if (auto* tls = dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(IOHandler())) tls->StartTLS();
        }
        ReadReply(220);
        Greeting().Assign(LastCmdResult());
        SendGreeting();
    } catch (...) {
        // The greeting's error is the one to report, not that of the QUIT after it.
        try {
            Disconnect();
        } catch (const std::exception& e) {
            // The QUIT's error is kept in FLastCleanupError rather than thrown, so the rethrow
            // below reports the original failure.
            FLastCleanupError = e.what();
        }
        throw;
    }
}

void TIdSMTPBase::CleanupCommand(const std::string& ACommand, int AAllowed) {
    try {
        SendCommand(ACommand, AAllowed);
    } catch (const std::exception& e) {
        // Errors are recorded, not thrown, so the error that caused the cleanup stays the one that
        // propagates.
        FLastCleanupError = ACommand + ": " + e.what();
    }
}

void TIdSMTPBase::ApplySendLimit() {
    if (!IOHandler()) return;
    // Without its own SendTimeout, writes are bounded by the read time-out.
    const int limit = SendTimeout() > 0 ? SendTimeout() : IOHandler()->ReadTimeout();
    IOHandler()->SetSendTimeout(limit);
}

int TIdSMTPBase::ReadReply(const std::vector<int>& AAllowed) {
    TIdIOHandler* handler = IOHandler();
    if (!handler) return TIdMessageClient::ReadReply(AAllowed);
    // FReplyLimit is set only while waiting for the reply to the final dot; otherwise the read
    // time-out bounds the whole reply.
    const int limit = FReplyLimit > 0 ? FReplyLimit : handler->ReadTimeout();
    const TIdDeadline saved = handler->Deadline();
    // min keeps any earlier deadline the caller had already set; the saved deadline is restored
    // however the read ends.
    if (limit > 0) handler->SetDeadline(std::min(saved, TSteady::now() + std::chrono::milliseconds(limit)));
    TIdScopeExit restore([handler, saved] { handler->SetDeadline(saved); });
    try {
        return TIdMessageClient::ReadReply(AAllowed);
    } catch (const EIdReadTimeout&) {
        // The rest of the reply may still come: nothing sensible can follow.
        handler->Close();
        throw;
    }
}

int TIdSMTPBase::SendCommand(std::string ACommand, const std::vector<int>& AAllowed) {
    ApplySendLimit();
    return TIdMessageClient::SendCommand(std::move(ACommand), AAllowed);
}

bool TIdSMTPBase::ServerOffers8BitMime() const {
    for (const std::string& line : FCapabilities)
        if (Id::TextIsSame(Id::Trim(line), "8BITMIME")) return true;
    return false;
}

std::string TIdSMTPBase::GreetingName() const {
    if (!FHeloName.empty()) return FHeloName;
    std::string name = TIdStack::Instance().HostName();
    if (name.empty()) {
        std::string error;
        // A failed lookup leaves the name empty, and the greeting goes out without one.
        if (!Id::LocalHostName(name, error)) name.clear();
    }
    return name;
}

void TIdSMTPBase::SendGreeting() {
    // Cleared first, so a HELO fallback or a re-greeting after STARTTLS leaves no stale
    // capabilities.
    FCapabilities.Clear();
    const std::string name = GreetingName();
    // Any reply to EHLO other than 250 falls back to HELO, which must be answered 250; the first
    // EHLO line is the greeting text, not a capability.
    if (FUseEhlo && SendCommand("EHLO " + name) == 250) {
        const TStrings& text = LastCmdResult().Text();
        for (int i = 1; i < text.Count(); ++i) FCapabilities.Add(text[i]);
        return;
    }
    SendCommand("HELO " + name, 250);
}

void TIdSMTPBase::StartTLSIfAsked() {
    // Only the two STARTTLS modes act here; implicit TLS was already started in Connect.
    if (FUseTLS != utUseRequireTLS && FUseTLS != utUseExplicitTLS) return;
    auto* tls = dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(IOHandler());
    if (!tls || tls->TLSActive()) return;
    bool offered = false;
    for (const std::string& line : FCapabilities)
        if (Id::TextIsSame(Id::Trim(line), "STARTTLS")) offered = true;
    if (!offered) {
        // utUseRequireTLS throws when STARTTLS is missing or refused, while utUseExplicitTLS goes
        // on in plain text.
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
    // The whole line is compared, without trimming.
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
    SendMessageTransaction(AMsg, AMsg.From().Address(), recipients);
}

void TIdSMTPBase::WriteMessageText(TIdMessage& AMsg, TStream& AOut, bool AEightBitTaken) {
    // A server without 8BITMIME must not get raw 8-bit text (RFC 6152).
    if (!AEightBitTaken) {
        for (int i = 0; i < AMsg.Parts().Count(); ++i)
            if (auto* text = dynamic_cast<TIdText*>(&AMsg.Parts()[i]);
                text && text->IsBodyEightBit() && !Id::TextIsSame(text->ContentTransfer, "base64"))
                text->ContentTransfer = "quoted-printable";
        // A message without parts is switched to quoted-printable only when encoding is allowed
        // and its body holds 8-bit bytes.
        if (AMsg.Parts().Count() == 0 && !AMsg.NoEncode && HasEightBit(AMsg.Body.Text()) &&
            !Id::TextIsSame(AMsg.ContentTransferEncoding, "base64"))
            AMsg.ContentTransferEncoding = "quoted-printable";
    }
    // A second message client writes onto a handler over AOut, so the same message writer fills
    // the stream instead of a socket.
    TIdIOHandlerStream out(nullptr, &AOut);
    out.Open();
    TIdMessageClient writer;
    writer.SetIOHandler(&out);
    writer.WriteMessage(AMsg);
    writer.SetIOHandler(nullptr);
}

void TIdSMTPBase::SendMessageTransaction(TIdMessage& AMsg, const std::string& AFrom,
                                         const std::vector<std::string>& ARecipients) {
    // Written first, so that MAIL can tell whether 8-bit bytes follow; a
    // large message goes to a temporary file, not into memory.
    TSpillStream text;
    // The text is built before any command is sent, so an error in writing it sends nothing.
    WriteMessageText(AMsg, text, ServerOffers8BitMime());
    text.SetPosition(0);
    // Scanning the finished text, not the message settings, decides BODY=8BITMIME.
    const bool eightBit = StreamHasEightBit(text);
    SendTransaction(
        AFrom, ARecipients, [&] { WriteStoredText(text); }, eightBit);
}

void TIdSMTPBase::WriteStoredText(TStream& AText) {
    TIdIOHandler& handler = *IOHandler();
    std::string chunk(64 * 1024, '\0');
    // Kept across reads: a final read of only "\n" after one ending "x\r" gives "x\r\n", trimmed
    // to "\r\n", so no extra line end is added.
    std::string tail;  // the last two bytes written
    for (;;) {
        const std::size_t n = AText.Read(chunk.data(), chunk.size());
        if (n == 0) break;
        handler.WriteText(std::string_view(chunk.data(), n));
        if (n >= 2) {
            tail.assign(chunk.data() + n - 2, 2);
        } else {
            tail.append(chunk.data(), n);
            if (tail.size() > 2) tail.erase(0, tail.size() - 2);
        }
    }
    // An empty text has an empty tail and gets no line end.
    if (!tail.empty() && tail != "\r\n") handler.WriteText("\r\n");
}

bool TIdSMTPBase::TextHasEightBit(TStream& AText) {
    return StreamHasEightBit(AText);
}

void TIdSMTPBase::SendTransaction(const std::string& AFrom, const std::vector<std::string>& ARecipients,
                                  const std::function<void()>& AWriteData, bool AEightBit) {
    // Reset so a transaction that fails early does not report the previous message as accepted.
    FMessageAccepted = false;
    FLastCleanupError.clear();
    // Every address is checked before anything of the transaction goes out.
    std::string mailFrom = "MAIL FROM: <" + PathOf(AFrom) + ">";
    // BODY=8BITMIME needs both 8-bit text and the server's offer; otherwise the text still goes as
    // it is.
    if (AEightBit && ServerOffers8BitMime()) mailFrom += " BODY=8BITMIME";
    std::vector<std::string> rcptTo;
    rcptTo.reserve(ARecipients.size());
    for (const std::string& address : ARecipients) rcptTo.push_back("RCPT TO:<" + PathOf(address) + ">");
    if (FPipeLine && ServerOffersPipelining())
        PipelinedTransaction(mailFrom, ARecipients, rcptTo, AWriteData);
    else
        PlainTransaction(mailFrom, ARecipients, rcptTo, AWriteData);
}

void TIdSMTPBase::PlainTransaction(const std::string& AMailFrom, const std::vector<std::string>& ARecipients,
                                   const std::vector<std::string>& ARcptTo,
                                   const std::function<void()>& AWriteData) {
    // No code is required for RSET, so a refusal of it does not stop the transaction.
    SendCommand("RSET");
    // A refused MAIL throws here, outside the try, so no cleanup RSET follows it.
    SendCommand(AMailFrom, 250);
    try {
        SendRecipients(ARecipients, ARcptTo);
        SendCommand("DATA", 354);
        WriteData(AWriteData);
        // Only 250 accepts the message; any other code throws into the catch.
        SendEndOfData({250});
        FMessageAccepted = true;
    } catch (const EIdSMTPReplyError&) {
        // The refusal decides; a server that closes after it fails the RSET.
        CleanupCommand("RSET");
        throw;
    }
}

void TIdSMTPBase::SendRecipients(const std::vector<std::string>& ARecipients,
                                 const std::vector<std::string>& ARcptTo) {
    std::size_t failed = 0;
    for (std::size_t i = 0; i < ARecipients.size(); ++i) {
        // Each RCPT reply is read before the next command goes out.
        if (IsRecipientAccepted(SendCommand(ARcptTo[i]))) continue;
        ++failed;
        // Without a handler that says to go on, the first refused recipient aborts with its reply.
        if (!ContinueAfterFailedRecipient(ARecipients[i])) RaiseExceptionForLastCmdResult();
    }
    // When every recipient was refused, the last refusal is raised even if the handler chose to
    // continue; an empty list skips this test.
    if (!ARecipients.empty() && failed == ARecipients.size()) RaiseExceptionForLastCmdResult();
}

bool TIdSMTPBase::ContinueAfterFailedRecipient(const std::string& AAddress) {
    // Without a handler the answer is false; the handler may change continueOn to go on.
    bool continueOn = static_cast<bool>(OnFailedRecipient);
    if (continueOn) {
        const TIdReply& reply = LastCmdResult();
        OnFailedRecipient(*this, AAddress, reply.Code(), reply.Text().Text(), continueOn);
    }
    return continueOn;
}

void TIdSMTPBase::WriteData(const std::function<void()>& AWriteData) {
    ApplySendLimit();
    TIdIOHandler& handler = *IOHandler();
    // Text and end mark collect in one buffer of DataWriteBufferSize bytes, closed only after the
    // mark is written.
    handler.OpenWriteBuffer(DataWriteBufferSize);
    {
        auto cancel = Id::OnFailure([&handler] { handler.CancelWriteBuffer(); });
        AWriteData();
        // The end mark goes with the text's last bytes: sent on its own, a
        // kept connection's delayed acknowledgement would hold it back.
        handler.WriteLine(".");
    }
    handler.CloseWriteBuffer();
}

int TIdSMTPBase::SendEndOfData(const std::vector<int>& AAllowed) {
    CheckConnected();
    // Without a data time-out the ordinary reply limit applies.
    if (FDataReplyTimeout <= 0) return ReadReply(AAllowed);
    TReadTimeoutScope scope(*IOHandler(), FDataReplyTimeout);
    // Both the handler's read time-out and the deadline in ReadReply use the data time-out for
    // this read; example: 600000 ms allows ten minutes for the reply, unless an earlier deadline
    // was already set.
    FReplyLimit = FDataReplyTimeout;
    TIdScopeExit back([this] { FReplyLimit = 0; });
    return ReadReply(AAllowed);
}

void TIdSMTPBase::PipelinedTransaction(const std::string& AMailFrom,
                                       const std::vector<std::string>& ARecipients,
                                       const std::vector<std::string>& ARcptTo,
                                       const std::function<void()>& AWriteData) {
    CheckConnected();
    ApplySendLimit();
    TIdIOHandler& handler = *IOHandler();
    // All commands up to DATA leave in one write, so the server can answer them in a row.
    handler.OpenWriteBuffer();
    {
        auto cancel = Id::OnFailure([&handler] { handler.CancelWriteBuffer(); });
        handler.WriteLine("RSET");
        handler.WriteLine(AMailFrom);
        for (const std::string& line : ARcptTo) handler.WriteLine(line);
        handler.WriteLine("DATA");
    }
    handler.CloseWriteBuffer();

    std::unique_ptr<TIdReplySMTP> error;  // the first refusal, raised at the end
    // Only the first refusal is kept; later replies are still read to keep the stream in step.
    auto keep = [&] {
        if (!error) error = CopyReply(LastCmdResult());
    };
    ReadReply();  // RSET: a refusal of it is no failure, as in the plain transaction
    // A refused MAIL is recorded but reading goes on, since its RCPT and DATA replies still
    // arrive.
    if (ReadReply() != 250) keep();
    std::size_t failed = 0;
    for (const std::string& address : ARecipients) {
        if (IsRecipientAccepted(ReadReply())) continue;
        ++failed;
        // Once a refusal is kept, the failed-recipient handler is no longer asked.
        if (!error && !ContinueAfterFailedRecipient(address)) keep();
    }
    // As in SendRecipients, all recipients refused counts as a failure even when the handler chose
    // to continue.
    if (!ARecipients.empty() && failed == ARecipients.size()) keep();
    if (ReadReply() == 354) {
        if (error) {
            // DATA was taken although the transaction failed: the only end of
            // the text that cannot deliver a message is the connection's end
            // (a "." would deliver it to the recipients that were accepted).
            Disconnect(false);
            error->RaiseReplyError();
        }
        WriteData(AWriteData);
        // No codes are required here: anything but 250 is kept as the error and raised after the
        // cleanup RSET.
        if (SendEndOfData({}) == 250)
            FMessageAccepted = true;
        else
            keep();
    } else {
        keep();
    }
    if (error) {
        // Errors of this RSET go to FLastCleanupError, so the kept refusal is the one raised.
        CleanupCommand("RSET");
        error->RaiseReplyError();
    }
}
