#include "Protocols/IdSMTPServer.h"

#include "Core/IdSSLOpenSSL.h"
#include "Platform/IdGlobal.h"
#include "Platform/IdPrefixedStream.h"
#include "Platform/IdReverseLookup.h"
#include "Platform/IdSpillStream.h"
#include "Protocols/IdCoderMIME.h"
#include "Protocols/IdSMTPReplies.h"

namespace {

// Collected replies are sent once this many bytes have gathered.
constexpr int ReplyFlushThreshold = 65536;

namespace R = IdSMTPReplies;

// Base64 as RFC 4648 writes it; only the padding may be left out.
bool IsBase64(std::string_view AText) {
    std::size_t n = AText.size();
    std::size_t pad = 0;
    while (pad < 2 && n > 0 && AText[n - 1] == '=') {
        --n;
        ++pad;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const char c = AText[i];
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!letter && c != '+' && c != '/') return false;
    }
    return pad > 0 ? (n + pad) % 4 == 0 : n % 4 != 1;
}

// The raw line with its first word in capitals; a line without blank or tab,
// or one starting with one, unchanged.
std::string QuoteUnknownLine(std::string_view ALine) {
    auto p = ALine.find_first_of(" \t");
    if (p == std::string_view::npos || p == 0) return std::string(ALine);
    return Id::UpperCase(ALine.substr(0, p)) + std::string(ALine.substr(p));
}

// The message capture's target. When the capture stream fails (disk full),
// the rest of the message is still read and dropped, so that none of its
// lines is taken for a command; the failure is answered after the end line.
class TCaptureTarget : public TStream {
public:
    explicit TCaptureTarget(TStream& ATarget) : FTarget(ATarget) {}
    std::size_t Read(void*, std::size_t) override { return 0; }
    std::size_t Write(const void* ABuffer, std::size_t ACount) override {
        if (!FFailed) {
            try {
                FTarget.WriteBuffer(ABuffer, ACount);
            } catch (const EIdStreamError&) {
                FFailed = true;
            }
        }
        return ACount;
    }
    int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) override { return FTarget.Seek(AOffset, AOrigin); }
    bool Failed() const { return FFailed; }

private:
    TStream& FTarget;
    bool FFailed = false;
};

TIdSMTPServerContext& SMTPContext(TIdCommand& ACommand) {
    return static_cast<TIdSMTPServerContext&>(ACommand.Context());
}

TIdReplySMTP& SMTPReply(TIdCommand& ACommand) {
    return static_cast<TIdReplySMTP&>(ACommand.Reply());
}

// Names the entry for ACommand's reply, in the session's enhanced-code form.
void Say(TIdCommand& ACommand, const TIdSMTPReplyText& AEntry, std::string_view A1 = {},
         std::string_view A2 = {}) {
    R::Set(SMTPReply(ACommand), SMTPContext(ACommand).EhloUsed(), AEntry, A1, A2);
}

// A whole reply outside a command handler.
void WriteReply(TIdSMTPServerContext& AContext, TIdReplies& ATexts, const TIdSMTPReplyText& AEntry,
                bool AEhlo, std::string_view A1 = {}) {
    TIdReplySMTP reply(&ATexts);
    R::Set(reply, AEhlo, AEntry, A1);
    AContext.Connection()->IOHandler()->WriteLines(reply.FormatReply());
}

// The reply of each TIdDataReply, in its order; values outside it get the last.
constexpr const TIdSMTPReplyText* kDataReplies[] = {
    &R::Ok,
    &R::MailboxFull,
    &R::StorageFull,
    &R::LocalProcessingError,
    &R::TransactionFailed,
    &R::SizeLimitExceeded,
};

const TIdSMTPReplyText& DataReply(TIdDataReply AAction) {
    const int i = static_cast<int>(AAction);
    return i >= 0 && i < int(std::size(kDataReplies)) ? *kDataReplies[i] : R::LocalProcessingError;
}

}  // namespace

// --- TIdSMTPServerContext --------------------------------------------------

TIdSMTPServerContext::TIdSMTPServerContext(std::unique_ptr<TIdTCPConnection> AConnection, TIdYarn* AYarn,
                                           TIdContextThreadList* AList)
    : TIdContext(std::move(AConnection), AYarn, AList) {}

void TIdSMTPServerContext::ResetSession(bool ATLSReset) {
    if (ATLSReset || (!FHelo && !FEhlo)) {
        FState = ssStart;
        FHelo = false;
        FEhlo = false;
    } else {
        FState = ssGreeted;
    }
    FSender.clear();
    FGreetingName.clear();
    FRecipients.Clear();
    FUserName.clear();
    FPassword.clear();
    FLoggedIn = false;
    CheckReplyBuffering();
}

void TIdSMTPServerContext::CheckReplyBuffering() {
    if (Connection()->IOHandler()->InputLineWaiting()) SetReplyBuffering(true);
}

void TIdSMTPServerContext::SetReplyBuffering(bool AValue) {
    if (AValue == FReplyBuffering) return;
    auto& io = *Connection()->IOHandler();
    FReplyBuffering = AValue;
    if (AValue) {
        // Collected replies leave whenever this much has gathered, so a
        // client that pipelines without reading cannot grow the buffer; the
        // send limit then cuts it off.
        io.OpenWriteBuffer(ReplyFlushThreshold);
    } else {
        io.CloseWriteBuffer();
    }
}

// --- TIdSMTPServer ---------------------------------------------------------

TIdSMTPServer::TIdSMTPServer() {
    SetDefaultPort(25);
    auto set = [](TIdReply& AReply, const TIdSMTPReplyText& AEntry) {
        static_cast<TIdReplySMTP&>(AReply).SetEnhReply(AEntry.Code, AEntry.Enhanced, AEntry.Text);
    };
    set(Greeting(), R::Greeting);
    set(ReplyUnknownCommand(), R::UnknownCommandDefault);
    set(MaxConnectionReply(), R::TooManyConnections);
    set(ExceptionReply(), R::ServerFailed);
    HelpReply().SetCode("");
}

TIdSMTPServer::~TIdSMTPServer() {
    // Connection threads call this server's hooks: they must end before its
    // members go.
    try {
        SetActive(false);
    } catch (...) {
    }
}

std::unique_ptr<TIdReply> TIdSMTPServer::CreateReply() const {
    return std::make_unique<TIdReplySMTP>();
}

std::unique_ptr<TIdReplies> TIdSMTPServer::CreateReplyTexts() const {
    return std::make_unique<TIdRepliesSMTP>();
}

std::unique_ptr<TIdContext> TIdSMTPServer::NewContext(std::unique_ptr<TIdTCPConnection> AConnection,
                                                      TIdYarn* AYarn, TIdContextThreadList* AList) {
    return std::make_unique<TIdSMTPServerContext>(std::move(AConnection), AYarn, AList);
}

void TIdSMTPServer::InitializeCommandHandlers() {
    // The session states a command is taken in; in any other it is answered
    // 503 without running its handler. kGreetingFirst: before HELO or EHLO
    // the answer is 501 "Polite people say HELO" instead.
    constexpr unsigned kAny = 0xF;
    constexpr unsigned kStart = 1u << ssStart;
    constexpr unsigned kGreeted = 1u << ssGreeted;
    constexpr unsigned kTransaction = 1u << ssSenderGiven | 1u << ssRecipientGiven;
    constexpr unsigned kRecipients = 1u << ssRecipientGiven;
    constexpr unsigned kGreetingFirst = 1u << 4;
    constexpr TIdSMTPReplyText kNone = R::Plain(0);
    struct Entry {
        const char* Command;
        void (TIdSMTPServer::*Handler)(TIdCommand&);
        unsigned AllowedStates;
        TIdSMTPReplyText Normal;
        TIdSMTPReplyText Exception;  // code 0: the server's
        bool Disconnect;
    };
    static const Entry entries[] = {
        {"EHLO", &TIdSMTPServer::CommandEHLO, kAny, R::Plain(250), R::HandlerFailed, false},
        {"HELO", &TIdSMTPServer::CommandHELO, kStart, R::Plain(250), R::HandlerFailed, false},
        {"AUTH", &TIdSMTPServer::CommandAUTH, kAny, R::Plain(200), R::HandlerFailed, false},
        {"NOOP", &TIdSMTPServer::CommandNOOP, kAny, R::NoopOk, R::HandlerFailed, false},
        {"QUIT", &TIdSMTPServer::CommandQUIT, kAny, R::SigningOff, kNone, true},
        {"RCPT", &TIdSMTPServer::CommandRCPT, kTransaction, R::Plain(250), R::RcptFailed, false},
        {"MAIL", &TIdSMTPServer::CommandMAIL, kGreeted | kTransaction | kGreetingFirst, R::Ok, R::MailFailed,
         false},
        {"DATA", &TIdSMTPServer::CommandDATA, kRecipients, R::StartMailInput, R::HandlerFailed, false},
        {"RSET", &TIdSMTPServer::CommandRSET, kAny, R::Ok, kNone, false},
        {"STARTTLS", &TIdSMTPServer::CommandSTARTTLS, kAny, R::Plain(220), kNone, false},
    };
    for (const Entry& e : entries) {
        TIdCommandHandler& h = CommandHandlers().Add();
        h.SetCommand(e.Command);
        auto& normal = static_cast<TIdReplySMTP&>(h.NormalReply());
        normal.SetEnhReply(e.Normal.Code, e.Normal.Enhanced, e.Normal.Text);
        if (e.Exception.Code != 0) h.ExceptionReply().SetReply(e.Exception.Code, e.Exception.Text);
        h.SetDisconnect(e.Disconnect);
        auto fn = e.Handler;
        const unsigned allowed = e.AllowedStates;
        h.OnCommand = [this, fn, allowed](TIdCommand& ASender) {
            const TIdSMTPState state = SMTPContext(ASender).State();
            if (!(allowed & 1u << state)) {
                Say(ASender, state == ssStart && (allowed & kGreetingFirst) ? R::Polite : R::BadSequence);
                return;
            }
            (this->*fn)(ASender);
        };
    }
}

void TIdSMTPServer::ResetSession(TIdSMTPServerContext& AContext, bool ATLSReset) {
    AContext.ResetSession(ATLSReset);
    if (OnReset) OnReset(AContext);
}

void TIdSMTPServer::CommandEHLO(TIdCommand& ASender) {
    auto& ctx = SMTPContext(ASender);
    auto& reply = SMTPReply(ASender);
    const std::string& p = ASender.UnparsedParams();
    reply.SetReply(R::Hello.Code, R::Hello.Format(p));
    const bool encrypted = Encrypted(ctx);
    // Require-TLS mode: no login offered over clear text.
    if (OnUserLogin && (UseTLS() != utUseRequireTLS || encrypted)) reply.Text().Add("AUTH LOGIN");
    reply.Text().Add("ENHANCEDSTATUSCODES");
    if (FAllowPipelining) reply.Text().Add("PIPELINING");
    if ((UseTLS() == utUseRequireTLS || UseTLS() == utUseExplicitTLS) && !encrypted)
        reply.Text().Add("STARTTLS");
    ResetSession(ctx, false);
    ctx.FEhlo = true;
    ctx.FState = ssGreeted;
    ctx.FGreetingName = p;
}

void TIdSMTPServer::CommandHELO(TIdCommand& ASender) {
    auto& ctx = SMTPContext(ASender);
    const std::string& p = ASender.UnparsedParams();
    if (p.empty()) {
        Say(ASender, R::HeloWithoutName);
        return;
    }
    Say(ASender, R::Hello, p);
    ResetSession(ctx, false);
    ctx.FHelo = true;
    ctx.FState = ssGreeted;
    ctx.FGreetingName = p;
}

TIdSMTPServer::TAuthRead TIdSMTPServer::ReadAuthLine(TIdSMTPServerContext& AContext, std::string& AValue) {
    auto& io = *AContext.Connection()->IOHandler();
    std::string line = Id::Trim(io.ReadLine());
    if (io.ReadLnTimedOut()) return arTimedOut;
    return DecodeAuthText(line, AValue);
}

TIdSMTPServer::TAuthRead TIdSMTPServer::DecodeAuthText(const std::string& AText, std::string& AValue) {
    if (AText.empty()) return arFailed;
    // RFC 4954: "*" cancels the exchange; "=" is an empty initial response.
    if (AText == "*") return arCancelled;
    if (AText != "=" && !IsBase64(AText)) return arUndecodable;
    TIdDecoderMIME decoder;
    AValue = decoder.DecodeToText(AText);
    return arRead;
}

TIdSMTPServer::TAuthRead TIdSMTPServer::ReadLoginCredentials(TIdCommand& ASender, const std::string& AInitial,
                                                             std::string& AUser, std::string& APassword) {
    auto& ctx = SMTPContext(ASender);
    auto& reply = SMTPReply(ASender);
    TAuthRead r;
    if (AInitial.empty()) {
        R::Set(reply, false, R::UserNamePrompt);
        ASender.SendReply();
        r = ReadAuthLine(ctx, AUser);
    } else {
        r = DecodeAuthText(AInitial, AUser);
    }
    if (r == arRead) {
        R::Set(reply, false, R::PasswordPrompt);
        ASender.SendReply();
        r = ReadAuthLine(ctx, APassword);
    }
    return r;
}

TIdSMTPServer::TAuthRead TIdSMTPServer::ReadPlainCredentials(TIdCommand& ASender, const std::string& AInitial,
                                                             std::string& AUser, std::string& APassword) {
    std::string response;
    TAuthRead r;
    if (AInitial.empty()) {
        // An empty challenge asks for the response on a line of its own.
        auto& reply = SMTPReply(ASender);
        R::Set(reply, false, R::PlainPrompt);
        reply.Text().Add("");  // an empty line, not the code's default text
        ASender.SendReply();
        r = ReadAuthLine(SMTPContext(ASender), response);
    } else {
        r = DecodeAuthText(AInitial, response);
    }
    if (r != arRead) return r;
    // authorisation identity NUL user name NUL password
    const std::size_t first = response.find('\0');
    const std::size_t second = first == std::string::npos ? first : response.find('\0', first + 1);
    if (second == std::string::npos) return arFailed;
    AUser = response.substr(first + 1, second - first - 1);
    APassword = response.substr(second + 1);
    // As on the LOGIN exchange's password line: no password, no login.
    return APassword.empty() ? arFailed : arRead;
}

void TIdSMTPServer::CommandAUTH(TIdCommand& ASender) {
    auto& ctx = SMTPContext(ASender);
    auto& reply = SMTPReply(ASender);
    ctx.SetReplyBuffering(false);
    if (!ctx.FEhlo) {
        Say(ASender, R::BadSequence);
        return;
    }
    if (UseTLS() == utUseRequireTLS && !Encrypted(ctx)) {
        R::Set(reply, true, R::AuthNeedsTLS);
        return;
    }
    if (!OnUserLogin) {
        R::Set(reply, true, R::AuthFailed);
        ASender.SendReply();
        return;
    }
    const std::string& p = ASender.UnparsedParams();
    if (p.empty()) {
        ASender.SetPerformReply(false);
        DoReplyUnknownCommand(ctx, ASender.RawLine());
        return;
    }
    TAuthRead read = arRead;
    std::string user, password;
    const std::size_t blank = p.find(' ');
    const std::string mechanism = p.substr(0, blank);
    // A client may send its first answer with the command (an initial
    // response); dropping it would log the client in without its password,
    // which the relay locks its documents with.
    const std::string initial = blank == std::string::npos ? std::string() : Id::Trim(p.substr(blank + 1));
    const bool login = Id::TextIsSame(mechanism, "LOGIN");
    if (!login && !Id::TextIsSame(mechanism, "PLAIN")) {
        // A mechanism we cannot read yields no password; taking it as a
        // login would relay the client's documents unlocked.
        R::Set(reply, true, R::AuthMechanismUnknown);
        ASender.SendReply();
        return;
    }
    try {
        read = login ? ReadLoginCredentials(ASender, initial, user, password)
                     : ReadPlainCredentials(ASender, initial, user, password);
    } catch (const std::exception&) {
        read = arFailed;  // a read error
    }
    switch (read) {
        case arTimedOut:
            ReplyIdleTimeout(ctx);
            return;
        case arCancelled:
        case arUndecodable:
            // RFC 4954: the exchange is over and the client is not logged
            // in; the answers it sent are not taken for anything.
            ctx.FLoggedIn = false;
            ctx.FUserName.clear();
            ctx.FPassword.clear();
            R::Set(reply, true, read == arCancelled ? R::AuthCancelled : R::AuthUndecodable);
            ASender.SendReply();
            return;
        default:
            break;
    }
    if (read == arRead) {
        bool authenticated = false;
        OnUserLogin(ctx, user, password, authenticated);
        ctx.FLoggedIn = authenticated;
        ctx.FUserName = user;
        if (authenticated) {
            R::Set(reply, true, R::AuthSucceeded, Id::Trim(user));
            ASender.SendReply();
            return;
        }
    }
    R::Set(reply, true, R::AuthFailed);
    ASender.SendReply();
}

bool TIdSMTPServer::CountJunkCommand(TIdSMTPServerContext& AContext) {
    return ++AContext.FJunkCommands > JunkCommandLimit;
}

void TIdSMTPServer::ReplyTooManyJunkCommands(TIdCommand& ASender) {
    SMTPContext(ASender).SetReplyBuffering(false);
    R::Set(SMTPReply(ASender), true, R::TooManyJunkCommands);
    ASender.SetDisconnect(true);
}

void TIdSMTPServer::CommandNOOP(TIdCommand& ASender) {
    SMTPContext(ASender).SetReplyBuffering(false);
    if (CountJunkCommand(SMTPContext(ASender))) ReplyTooManyJunkCommands(ASender);
}

void TIdSMTPServer::CommandQUIT(TIdCommand& ASender) {
    SMTPContext(ASender).SetReplyBuffering(false);
}

void TIdSMTPServer::CommandRSET(TIdCommand& ASender) {
    if (CountJunkCommand(SMTPContext(ASender))) {
        ReplyTooManyJunkCommands(ASender);
        return;
    }
    ResetSession(SMTPContext(ASender), false);
}

void TIdSMTPServer::CommandMAIL(TIdCommand& ASender) {
    auto& ctx = SMTPContext(ASender);
    // A new MAIL ends the old transaction even when it fails, so that DATA
    // cannot deliver to recipients of a transaction that is gone.
    ctx.FSender.clear();
    ctx.FRecipients.Clear();
    ctx.FState = ssGreeted;
    const std::string& p = ASender.UnparsedParams();
    if (!Id::TextStartsWith(p, "FROM:")) {
        Say(ASender, R::MailSyntax);
        return;
    }
    TIdEMailAddressItem address;
    try {
        address.SetText(Id::Trim(std::string_view(p).substr(5)));
    } catch (const EIdEmailParseError& e) {
        // The client's error, and one a retry cannot mend: not a local 451.
        Say(ASender, R::MailBadAddress, e.what());
        ctx.CheckReplyBuffering();
        return;
    }
    TIdMailFromReply action = mfAccept;
    if (OnMailFrom) OnMailFrom(ctx, address.Address(), action);
    switch (action) {
        case mfAccept:
            Say(ASender, R::SenderOk, address.Address());
            ctx.FSender = address.Address();
            ctx.FState = ssSenderGiven;
            break;
        case mfReject:
            Say(ASender, R::SenderRefused, address.Text());
            break;
        default:
            break;
    }
    ctx.CheckReplyBuffering();
}

void TIdSMTPServer::CommandRCPT(TIdCommand& ASender) {
    auto& ctx = SMTPContext(ASender);
    const std::string& p = ASender.UnparsedParams();
    if (!Id::TextStartsWith(p, "TO:")) {
        Say(ASender, R::RcptSyntax);
        return;
    }
    TIdEMailAddressItem address;
    try {
        address.SetText(Id::Trim(std::string_view(p).substr(3)));
    } catch (const EIdEmailParseError& e) {
        Say(ASender, R::RcptBadAddress, e.what());
        ctx.CheckReplyBuffering();
        return;
    }
    if (!OnRcptTo) throw EIdSMTPServerNoRcptTo();
    TIdRCPToReply action = rtRelayDenied;
    std::string forward;
    const std::string& a = address.Address();
    OnRcptTo(ctx, a, action, forward);
    static const struct {
        const TIdSMTPReplyText* Reply;
        bool Added;
    } kActions[] = {
        {&R::RcptOk, true},           {&R::RelayDenied, false},           {&R::UnknownRcptAction, false},
        {&R::NotLocal, true},         {&R::NotLocalForward, false},       {&R::TooManyRecipients, false},
        {&R::AccountDisabled, false}, {&R::AccountDisabledForNow, false},
    };
    // rtInvalid and values outside the list: "Address Error".
    bool added = false;
    if (action == rtBadAddress) {
        if (forward.empty())
            Say(ASender, R::AddressError, a);
        else
            Say(ASender, R::RcptBadAddress, forward);
    } else if (action >= 0 && action < int(std::size(kActions))) {
        Say(ASender, *kActions[action].Reply, a, forward);
        added = kActions[action].Added;
    } else {
        Say(ASender, R::UnknownRcptAction, a);
    }
    if (added) {
        ctx.FRecipients.Add().Assign(address);
        ctx.FState = ssRecipientGiven;
    }
    ctx.CheckReplyBuffering();
}

void TIdSMTPServer::CommandDATA(TIdCommand& ASender) {
    auto& ctx = SMTPContext(ASender);
    Say(ASender, R::StartMailInput);
    ASender.SendReply();
    ctx.SetReplyBuffering(false);
    // A large message goes to an unnamed temporary file instead of memory;
    // up to then it is held once, never copied to grow (pages not written
    // cost nothing).
    TSpillStream captured;
    captured.Reserve(TSpillStream::DefaultThreshold);
    if (!CaptureMessage(ASender, captured)) return;
    const TIdDataReply action = DeliverMessage(ctx, captured);
    ReplyToMessage(ASender, action);
    ASender.SendReply();
    ctx.SetReplyBuffering(false);
}

bool TIdSMTPServer::CaptureMessage(TIdCommand& ASender, TStream& ACaptured) {
    auto& ctx = SMTPContext(ASender);
    TCaptureTarget target(ACaptured);
    try {
        ctx.Connection()->IOHandler()->CaptureLines(target, ".", true);
    } catch (const EIdReadTimeout&) {
        ReplyIdleTimeout(ctx);
        return false;
    }
    ctx.FJunkCommands = 0;  // a completed message
    if (target.Failed()) {
        Say(ASender, R::StorageFull);
        ASender.SendReply();
        ctx.SetReplyBuffering(false);
        return false;
    }
    return true;
}

TIdDataReply TIdSMTPServer::DeliverMessage(TIdSMTPServerContext& AContext, TStream& ACaptured) {
    std::string trace = TraceTemplate;
    if (OnReceived) OnReceived(AContext, trace);
    ACaptured.SetPosition(0);
    // The trace header goes in front through a view, not a second copy of the message.
    std::unique_ptr<TPrefixedStream> withTrace;
    TStream* msg = &ACaptured;
    if (!trace.empty()) {
        withTrace = std::make_unique<TPrefixedStream>(ExpandTrace(AContext, trace) + "\r\n", ACaptured);
        msg = withTrace.get();
    }
    TIdDataReply action = drAccepted;
    AContext.FDataReplyCode.clear();
    AContext.FDataReplyText.clear();
    if (OnMsgReceive) OnMsgReceive(AContext, *msg, action);
    return action;
}

void TIdSMTPServer::ReplyToMessage(TIdCommand& ASender, TIdDataReply AAction) {
    const auto& ctx = SMTPContext(ASender);
    const TIdSMTPReplyText& fixed = DataReply(AAction);
    std::string enhanced = fixed.Enhanced;
    std::string text = fixed.Text;
    if (!ctx.FDataReplyText.empty()) {
        // The handler's text may quote the message: it must stay one reply
        // line within RFC 5321's 512 bytes.
        text = ctx.FDataReplyText.substr(0, 400);
        for (char& c : text)
            if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f') c = ' ';
    }
    if (!ctx.FDataReplyCode.empty() && ctx.FDataReplyCode[0] == char('0' + fixed.Code / 100))
        enhanced = ctx.FDataReplyCode;
    // The entry's code with the handler's words, taken as they are.
    auto& reply = SMTPReply(ASender);
    if (ctx.EhloUsed())
        reply.SetEnhReply(fixed.Code, enhanced, text);
    else
        reply.SetReply(fixed.Code, text);
}

void TIdSMTPServer::CommandSTARTTLS(TIdCommand& ASender) {
    auto& ctx = SMTPContext(ASender);
    if (!ctx.FEhlo) {
        Say(ASender, R::BadSequence);
        return;
    }
    auto* tls = dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(ctx.Connection()->IOHandler());
    if ((UseTLS() != utUseRequireTLS && UseTLS() != utUseExplicitTLS) || !tls) {
        ASender.SetPerformReply(false);
        DoReplyUnknownCommand(ctx, ASender.RawLine());
        ctx.SetReplyBuffering(false);
        return;
    }
    if (tls->TLSActive()) {
        Say(ASender, R::BadSequence);
        return;
    }
    ctx.SetReplyBuffering(false);
    R::Set(SMTPReply(ASender), true, R::ReadyToStartTLS);
    ASender.SendReply();
    // StartTLS throws away what the client sent after STARTTLS in clear
    // text (RFC 3207: such commands must not be run). A failed handshake
    // ends the session: nothing can be answered on that connection.
    tls->StartTLS();
    ResetSession(ctx, true);
}

void TIdSMTPServer::CloseForJunkCommands(TIdSMTPServerContext& AContext) {
    AContext.SetReplyBuffering(false);
    WriteReply(AContext, ReplyTexts(), R::TooManyJunkCommands, true);
    AContext.Connection()->Disconnect();
}

void TIdSMTPServer::DoEmptyLine(TIdContext& AContext) {
    auto* smtp = dynamic_cast<TIdSMTPServerContext*>(&AContext);
    if (smtp && CountJunkCommand(*smtp)) CloseForJunkCommands(*smtp);
}

void TIdSMTPServer::DoReplyUnknownCommand(TIdContext& AContext, const std::string& ALine) {
    TIdReplySMTP reply(&ReplyTexts());
    auto* smtp = dynamic_cast<TIdSMTPServerContext*>(&AContext);
    if (smtp && CountJunkCommand(*smtp)) {
        CloseForJunkCommands(*smtp);
        return;
    }
    reply.Assign(ReplyUnknownCommand());
    R::Set(reply, smtp && smtp->FEhlo, R::NotUnderstood, QuoteUnknownLine(ALine));
    AContext.Connection()->IOHandler()->WriteLines(reply.FormatReply());
}

void TIdSMTPServer::ReplyIdleTimeout(TIdSMTPServerContext& AContext) {
    AContext.SetReplyBuffering(false);
    WriteReply(AContext, ReplyTexts(), R::IdleTimeout, AContext.FEhlo);
    AContext.Connection()->Disconnect();
}

std::string TIdSMTPServer::ExpandTrace(TIdSMTPServerContext& AContext, const std::string& ATemplate) const {
    // A session without a socket (a test's scripted one) has no addresses.
    TIdSocketHandle* binding =
        AContext.Connection()->Socket() ? AContext.Connection()->Socket()->Binding() : nullptr;
    const std::string ip = binding ? binding->IP() : std::string();
    const std::string peerIP = binding ? binding->PeerIP() : std::string();
    auto lookup = [](const std::string& AIP) {
        std::string name;
        return !AIP.empty() && Id::HostByAddress(AIP, name) ? name : std::string("unknown");
    };
    // Longer names first, so that $svrhostname is not taken for $hostname.
    const std::pair<const char*, std::function<std::string()>> vars[] = {
        {"$svrhostname", [&] { return lookup(ip); }},
        {"$svripaddress", [&] { return ip; }},
        {"$servername", [&] { return FServerName; }},
        {"$ipaddress", [&] { return peerIP; }},
        {"$hostname", [&] { return lookup(peerIP); }},
        {"$protocol", [&] { return std::string(AContext.FEhlo ? "esmtp" : "smtp"); }},
        {"$helo", [&] { return AContext.FGreetingName; }},
    };
    // One pass: values (the client's greeting name among them) are never
    // searched for variables themselves.
    std::string out;
    std::size_t i = 0;
    while (i < ATemplate.size()) {
        bool matched = false;
        if (ATemplate[i] == '$') {
            for (const auto& [name, value] : vars) {
                std::string_view n(name);
                if (ATemplate.compare(i, n.size(), n) == 0) {
                    out += value();
                    i += n.size();
                    matched = true;
                    break;
                }
            }
        }
        if (!matched) out += ATemplate[i++];
    }
    return out;
}

void TIdSMTPServer::RejectNoThread(TIdIOHandler& AIOHandler) {
    TIdReplySMTP reply(&ReplyTexts());
    R::Set(reply, true, R::ServiceUnavailable);
    AIOHandler.WriteLines(reply.FormatReply());
}

void TIdSMTPServer::RejectPeer(TIdIOHandler& AIOHandler) {
    TIdReplySMTP reply(&ReplyTexts());
    R::Set(reply, true, R::AccessDenied);
    AIOHandler.WriteLines(reply.FormatReply());
}

void TIdSMTPServer::ContextMade(TIdContext& AContext) {
    TIdExplicitTLSServer::ContextMade(AContext);
    if (FIdleTimeout > 0) {
        // The limit covers each whole command or message line and each send
        // (RFC 5321 4.5.3.2), not each byte: a slow upload goes on while its
        // lines keep coming, a client that drips or stops reading is cut.
        auto& io = *AContext.Connection()->IOHandler();
        io.SetLineTimeout(FIdleTimeout);
        io.SetSendTimeout(FIdleTimeout);
    }
}

bool TIdSMTPServer::ExecuteContext(TIdContext& AContext) {
    auto& ctx = static_cast<TIdSMTPServerContext&>(AContext);
    // Collected replies go out before the server waits for the client, who
    // may be waiting for them (a pipelining client that stops sending, or
    // one whose next line is still on its way).
    if (ctx.FReplyBuffering && !ctx.Connection()->IOHandler()->InputLineWaiting())
        ctx.SetReplyBuffering(false);
    bool goOn = TIdExplicitTLSServer::ExecuteContext(AContext);
    if (goOn && ctx.Connection()->IOHandler()->ReadLnTimedOut()) {
        ReplyIdleTimeout(ctx);
        return false;
    }
    return goOn;
}
