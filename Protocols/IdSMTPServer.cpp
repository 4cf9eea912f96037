#include "Protocols/IdSMTPServer.h"

#include "Core/IdSSLOpenSSL.h"
#include "Platform/IdGlobal.h"
#include "Platform/IdPrefixedStream.h"
#include "Platform/IdReverseLookup.h"
#include "Platform/IdSpillStream.h"
#include "Protocols/IdCoderMIME.h"

namespace {

// Collected replies are sent once this many bytes have gathered.
constexpr int ReplyFlushThreshold = 65536;

// Base64 of "Username:" and "Password:", the AUTH LOGIN prompts.
constexpr const char* UserNamePrompt = "VXNlcm5hbWU6";
constexpr const char* PasswordPrompt = "UGFzc3dvcmQ6";

constexpr const char* JunkCommandsText = "Too many commands without a message";

// The enhanced-code rule: an EHLO session gets code, text and enhanced code
// (empty = unavailable); otherwise the reply keeps the enhanced code it has.
void SetEnhReply(TIdReplySMTP& AReply, bool AEhlo, int ACode, std::string_view AEnhanced,
                 std::string_view AText) {
    if (AEhlo) {
        AReply.SetEnhReply(ACode, AEnhanced, AText);
    } else {
        AReply.SetReply(ACode, AText);
    }
}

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

void BadSequence(TIdCommand& ACommand) {
    SetEnhReply(SMTPReply(ACommand), SMTPContext(ACommand).EhloUsed(), 503, "5.5.0",
                "Bad sequence of commands");
}

void Polite(TIdCommand& ACommand) {
    SetEnhReply(SMTPReply(ACommand), SMTPContext(ACommand).EhloUsed(), 501, "5.5.0",
                "Polite people say HELO");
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

// --- TIdExplicitTLSServer --------------------------------------------------

void TIdExplicitTLSServer::SetUseTLS(TIdUseTLS AValue) {
    const bool capable = dynamic_cast<TIdServerIOHandlerSSLOpenSSL*>(IOHandler()) != nullptr;
    FUseTLS = capable && (AValue == utUseRequireTLS || AValue == utUseExplicitTLS) ? AValue : utNoTLSSupport;
}

bool TIdExplicitTLSServer::Encrypted(const TIdContext& AContext) {
    auto* tls = dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(AContext.Connection()->IOHandler());
    return tls && tls->TLSActive();
}

// --- TIdSMTPServer ---------------------------------------------------------

TIdSMTPServer::TIdSMTPServer() {
    SetDefaultPort(25);
    Greeting().SetReply(220, "Welcome to the SMTP Server");
    auto& unknown = static_cast<TIdReplySMTP&>(ReplyUnknownCommand());
    unknown.SetEnhReply(500, "5.5.2", "Syntax Error");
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
    // 503 without running its handler.
    constexpr unsigned kAny = 0xF;
    constexpr unsigned kStart = 1u << ssStart;
    constexpr unsigned kTransaction = 1u << ssSenderGiven | 1u << ssRecipientGiven;
    constexpr unsigned kRecipients = 1u << ssRecipientGiven;
    struct Entry {
        const char* Command;
        void (TIdSMTPServer::*Handler)(TIdCommand&);
        unsigned AllowedStates;
        int NormalCode;
        const char* NormalEnhanced;
        const char* NormalText;
        int ExceptionCode;  // 0: none
        const char* ExceptionText;
        bool Disconnect;
    };
    static const Entry entries[] = {
        {"EHLO", &TIdSMTPServer::CommandEHLO, kAny, 250, "", "", 451, "Internal Error", false},
        {"HELO", &TIdSMTPServer::CommandHELO, kStart, 250, "", "", 451, "Internal Error", false},
        {"AUTH", &TIdSMTPServer::CommandAUTH, kAny, 200, "", "", 451, "Internal Error", false},
        {"NOOP", &TIdSMTPServer::CommandNOOP, kAny, 250, "2.0.0", "Ok", 451, "Internal Error", false},
        {"QUIT", &TIdSMTPServer::CommandQUIT, kAny, 221, "", "Signing Off", 0, "", true},
        {"RCPT", &TIdSMTPServer::CommandRCPT, kTransaction, 250, "", "", 550, "", false},
        {"MAIL", &TIdSMTPServer::CommandMAIL, kAny, 250, "", "", 451, "", false},
        {"DATA", &TIdSMTPServer::CommandDATA, kRecipients, 354, "",
         "Start mail input; end with <CRLF>.<CRLF>", 451, "Internal Error", false},
        {"RSET", &TIdSMTPServer::CommandRSET, kAny, 250, "", "Ok", 0, "", false},
        {"STARTTLS", &TIdSMTPServer::CommandSTARTTLS, kAny, 220, "", "Ready to start TLS", 0, "", false},
    };
    for (const Entry& e : entries) {
        TIdCommandHandler& h = CommandHandlers().Add();
        h.SetCommand(e.Command);
        auto& normal = static_cast<TIdReplySMTP&>(h.NormalReply());
        normal.SetEnhReply(e.NormalCode, e.NormalEnhanced, e.NormalText);
        if (e.ExceptionCode != 0) h.ExceptionReply().SetReply(e.ExceptionCode, e.ExceptionText);
        h.SetDisconnect(e.Disconnect);
        auto fn = e.Handler;
        const unsigned allowed = e.AllowedStates;
        h.OnCommand = [this, fn, allowed](TIdCommand& ASender) {
            if (!(allowed & 1u << SMTPContext(ASender).State())) {
                BadSequence(ASender);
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
    reply.SetReply(250, "Hello " + p);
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
        SMTPReply(ASender).SetReply(501, "Syntax error in parameters or arguments");
        return;
    }
    SMTPReply(ASender).SetReply(250, "Hello " + p);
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
        reply.SetReply(334, UserNamePrompt);
        ASender.SendReply();
        r = ReadAuthLine(ctx, AUser);
    } else {
        r = DecodeAuthText(AInitial, AUser);
    }
    if (r == arRead) {
        reply.SetReply(334, PasswordPrompt);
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
        reply.SetReply(334, "");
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
        BadSequence(ASender);
        return;
    }
    if (UseTLS() == utUseRequireTLS && !Encrypted(ctx)) {
        SetEnhReply(reply, true, 530, "5.7.0", "Must issue a STARTTLS command first");
        return;
    }
    if (!OnUserLogin) {
        SetEnhReply(reply, true, 535, "5.7.0", "Authentication Failed");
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
        SetEnhReply(reply, true, 504, "5.5.4", "Unrecognized authentication type");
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
            if (read == arCancelled)
                SetEnhReply(reply, true, 501, "5.0.0", "Authentication cancelled");
            else
                SetEnhReply(reply, true, 501, "5.5.2", "Cannot decode the response");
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
            SetEnhReply(reply, true, 235, "2.7.0", " welcome " + Id::Trim(user));
            ASender.SendReply();
            return;
        }
    }
    SetEnhReply(reply, true, 535, "5.7.0", "Authentication Failed");
    ASender.SendReply();
}

bool TIdSMTPServer::CountJunkCommand(TIdSMTPServerContext& AContext) {
    return ++AContext.FJunkCommands > JunkCommandLimit;
}

void TIdSMTPServer::ReplyTooManyJunkCommands(TIdCommand& ASender) {
    SMTPContext(ASender).SetReplyBuffering(false);
    SMTPReply(ASender).SetEnhReply(421, "4.7.0", JunkCommandsText);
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
    auto& reply = SMTPReply(ASender);
    if (!ctx.FHelo && !ctx.FEhlo) {
        Polite(ASender);
        return;
    }
    // A new MAIL ends the old transaction even when it fails, so that DATA
    // cannot deliver to recipients of a transaction that is gone.
    ctx.FSender.clear();
    ctx.FRecipients.Clear();
    ctx.FState = ssGreeted;
    const std::string& p = ASender.UnparsedParams();
    if (!Id::TextStartsWith(p, "FROM:")) {
        SetEnhReply(reply, ctx.FEhlo, 501, "5.5.4", "Invalid Syntax");
        return;
    }
    TIdEMailAddressItem address;
    try {
        address.SetText(Id::Trim(std::string_view(p).substr(5)));
    } catch (const EIdEmailParseError& e) {
        // The client's error, and one a retry cannot mend: not a local 451.
        SetEnhReply(reply, ctx.FEhlo, 501, "5.1.7", e.what());
        ctx.CheckReplyBuffering();
        return;
    }
    TIdMailFromReply action = mfAccept;
    if (OnMailFrom) OnMailFrom(ctx, address.Address(), action);
    switch (action) {
        case mfAccept:
            SetEnhReply(reply, ctx.FEhlo, 250, "2.1.0", address.Address() + " Address Okay");
            ctx.FSender = address.Address();
            ctx.FState = ssSenderGiven;
            break;
        case mfReject:
            SetEnhReply(reply, ctx.FEhlo, 550, "5.7.1", address.Text() + " Sender Not Permitted");
            break;
        default:
            break;
    }
    ctx.CheckReplyBuffering();
}

void TIdSMTPServer::CommandRCPT(TIdCommand& ASender) {
    auto& ctx = SMTPContext(ASender);
    auto& reply = SMTPReply(ASender);
    if (!ctx.FHelo && !ctx.FEhlo) {
        Polite(ASender);
        return;
    }
    const std::string& p = ASender.UnparsedParams();
    const bool ehlo = ctx.FEhlo;
    if (!Id::TextStartsWith(p, "TO:")) {
        SetEnhReply(reply, ehlo, 501, "5.5.2", "Command parameter error! Example: rcpt to:<a@b.c>");
        return;
    }
    TIdEMailAddressItem address;
    try {
        address.SetText(Id::Trim(std::string_view(p).substr(3)));
    } catch (const EIdEmailParseError& e) {
        SetEnhReply(reply, ehlo, 550, "5.1.3", e.what());
        ctx.CheckReplyBuffering();
        return;
    }
    if (!OnRcptTo) throw EIdSMTPServerNoRcptTo();
    TIdRCPToReply action = rtRelayDenied;
    std::string forward;
    const std::string& a = address.Address();
    OnRcptTo(ctx, a, action, forward);
    bool added = false;
    switch (action) {
        case rtAccept:
            SetEnhReply(reply, ehlo, 250, "2.1.5", a + " Address Okay");
            added = true;
            break;
        case rtRelayDenied:
            SetEnhReply(reply, ehlo, 550, "5.7.1", "We do not relay " + a);
            break;
        case rtAcceptNotLocal:
            SetEnhReply(reply, ehlo, 251, "2.1.5", "User " + a + " not local; no forwarding address");
            added = true;
            break;
        case rtNotLocalForward:
            SetEnhReply(reply, ehlo, 521, "5.7.1", "User " + a + " not local; please try <" + forward + ">");
            break;
        case rtTooManyRecipients:
            // A refused recipient must not read as accepted: 452 (RFC 5321
            // 4.5.3.1.10) instead of a 250 success code.
            SetEnhReply(reply, ehlo, 452, "4.5.3", "Too Many recipients.");
            break;
        case rtDisabledPermanently:
            SetEnhReply(reply, ehlo, 550, "5.2.1", a + " Account Disabled");
            break;
        case rtDisabledTemporarily:
            SetEnhReply(reply, ehlo, 550, "4.2.1", a + " Account Disabled");
            break;
        case rtBadAddress:
            SetEnhReply(reply, ehlo, 550, "5.1.3", forward.empty() ? a + " Address Error" : forward);
            break;
        default:
            SetEnhReply(reply, ehlo, 500, "5.1.1", a + " Address Error");
            break;
    }
    if (added) {
        ctx.FRecipients.Add().Assign(address);
        ctx.FState = ssRecipientGiven;
    }
    ctx.CheckReplyBuffering();
}

void TIdSMTPServer::CommandDATA(TIdCommand& ASender) {
    auto& ctx = SMTPContext(ASender);
    auto& reply = SMTPReply(ASender);
    if (!ctx.FHelo && !ctx.FEhlo) {
        Polite(ASender);
        return;
    }
    const bool ehlo = ctx.FEhlo;
    SetEnhReply(reply, ehlo, 354, "", "Start mail input; end with <CRLF>.<CRLF>");
    ASender.SendReply();
    ctx.SetReplyBuffering(false);

    auto& io = *ctx.Connection()->IOHandler();
    // A large message goes to an unnamed temporary file instead of memory.
    TSpillStream captured;
    TCaptureTarget target(captured);
    try {
        io.CaptureLines(target, ".", true);
    } catch (const EIdReadTimeout&) {
        ReplyIdleTimeout(ctx);
        return;
    }
    ctx.FJunkCommands = 0;  // a completed message
    if (target.Failed()) {
        SetEnhReply(reply, ehlo, 452, "4.3.1", "Requested action not taken: insufficient system storage ");
        ASender.SendReply();
        ctx.SetReplyBuffering(false);
        return;
    }

    std::string trace = TraceTemplate;
    if (OnReceived) OnReceived(ctx, trace);
    captured.SetPosition(0);
    // The trace header goes in front through a view, not a second copy of the message.
    std::unique_ptr<TPrefixedStream> withTrace;
    TStream* msg = &captured;
    if (!trace.empty()) {
        withTrace = std::make_unique<TPrefixedStream>(ExpandTrace(ctx, trace) + "\r\n", captured);
        msg = withTrace.get();
    }
    TIdDataReply action = drAccepted;
    ctx.FDataReplyCode.clear();
    ctx.FDataReplyText.clear();
    if (OnMsgReceive) OnMsgReceive(ctx, *msg, action);
    struct TDataReplyText {
        int Code;
        const char* Enhanced;
        const char* Text;
    };
    TDataReplyText fixed;
    switch (action) {
        case drAccepted:
            fixed = {250, "", "Ok"};
            break;
        case drMailboxFull:
            fixed = {552, "4.2.2", "Requested mail action aborted: exceeded storage allocation"};
            break;
        case drSystemFull:
            fixed = {452, "4.3.1", "Requested action not taken: insufficient system storage "};
            break;
        case drTransactionFailed:
            // A permanent reply: its enhanced code must be of class 5 too (RFC 3463).
            fixed = {554, "5.0.0", " Transaction failed"};
            break;
        case drSizeLimitExceeded:
            fixed = {552, "5.2.3", "Message length exceeds administrative limit"};
            break;
        default:  // drLocalProcessingError, and values no one defined
            fixed = {451, "4.3.0", "Local Processing Error"};
            break;
    }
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
    SetEnhReply(reply, ehlo, fixed.Code, enhanced, text);
    ASender.SendReply();
    ctx.SetReplyBuffering(false);
}

void TIdSMTPServer::CommandSTARTTLS(TIdCommand& ASender) {
    auto& ctx = SMTPContext(ASender);
    if (!ctx.FEhlo) {
        BadSequence(ASender);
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
        BadSequence(ASender);
        return;
    }
    ctx.SetReplyBuffering(false);
    SetEnhReply(SMTPReply(ASender), true, 220, "2.0.0", "Ready to start TLS");
    ASender.SendReply();
    // StartTLS throws away what the client sent after STARTTLS in clear
    // text (RFC 3207: such commands must not be run). A failed handshake
    // ends the session: nothing can be answered on that connection.
    tls->StartTLS();
    ResetSession(ctx, true);
}

void TIdSMTPServer::CloseForJunkCommands(TIdSMTPServerContext& AContext) {
    TIdReplySMTP reply(&ReplyTexts());
    AContext.SetReplyBuffering(false);
    reply.SetEnhReply(421, "4.7.0", JunkCommandsText);
    AContext.Connection()->IOHandler()->WriteLines(reply.FormatReply());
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
    SetEnhReply(reply, smtp && smtp->FEhlo, 500, "5.0.0",
                "'" + QuoteUnknownLine(ALine) + "': command not understood.");
    AContext.Connection()->IOHandler()->WriteLines(reply.FormatReply());
}

void TIdSMTPServer::ReplyIdleTimeout(TIdSMTPServerContext& AContext) {
    TIdReplySMTP reply(&ReplyTexts());
    SetEnhReply(reply, AContext.FEhlo, 421, "4.4.2", "Idle timeout");
    AContext.SetReplyBuffering(false);
    AContext.Connection()->IOHandler()->WriteLines(reply.FormatReply());
    AContext.Connection()->Disconnect();
}

std::string TIdSMTPServer::ExpandTrace(TIdSMTPServerContext& AContext, const std::string& ATemplate) const {
    auto& binding = *AContext.Connection()->Socket()->Binding();
    auto lookup = [](const std::string& AIP) {
        std::string name;
        return Id::HostByAddress(AIP, name) ? name : std::string("unknown");
    };
    // Longer names first, so that $svrhostname is not taken for $hostname.
    const std::pair<const char*, std::function<std::string()>> vars[] = {
        {"$svrhostname", [&] { return lookup(binding.IP()); }},
        {"$svripaddress", [&] { return binding.IP(); }},
        {"$servername", [&] { return FServerName; }},
        {"$ipaddress", [&] { return binding.PeerIP(); }},
        {"$hostname", [&] { return lookup(binding.PeerIP()); }},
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
    reply.SetEnhReply(421, "4.3.2", ServiceUnavailableText);
    AIOHandler.WriteLines(reply.FormatReply());
}

void TIdSMTPServer::RejectPeer(TIdIOHandler& AIOHandler) {
    TIdReplySMTP reply(&ReplyTexts());
    reply.SetEnhReply(554, "5.7.1", AccessDeniedText);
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
