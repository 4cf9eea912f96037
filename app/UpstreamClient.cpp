/*
 * Builds an upstream SMTP session from the settings in two steps: Prepare validates the port, the
 * TLS mode and SMTPAuth, wires the TLS handler and the SASL mechanisms, and fetches the secret;
 * Connect then opens the connection and Login authenticates. FConnecting, FConnected and the
 * recorded mechanism names are the state that Login and Explain read afterwards to tie an error to
 * a setting. The free functions flatten upstream replies and refusals into one-line text.
 */
#include "app/UpstreamClient.h"

#include <algorithm>

#include "Core/IdReplySMTP.h"
#include "Platform/IdException.h"
#include "Platform/IdGlobal.h"
#include "app/ExternalPrograms.h"

std::string UpstreamReplyCode(const TIdReply& AReply) {
    std::string code = AReply.Code();
    // The enhanced code is added only for an SMTP reply that carries one; other replies give the
    // bare code.
    if (auto* smtp = dynamic_cast<const TIdReplySMTP*>(&AReply); smtp && smtp->EnhancedCode().Available())
        code += " " + smtp->EnhancedCode().ReplyAsStr();
    return code;
}

std::string UpstreamReplyCode(const EIdSMTPReplyError& AError) {
    std::string code = std::to_string(AError.ErrorCode());
    if (AError.EnhancedCode().Available()) code += " " + AError.EnhancedCode().ReplyAsStr();
    return code;
}

std::string UpstreamReplyText(const TIdReply& AReply) {
    std::string text = UpstreamReplyCode(AReply);
    // Each text line is trimmed and joined with a single blank, so a multi-line reply reads as one
    // line.
    for (const std::string& line : AReply.Text()) text += " " + Id::Trim(line);
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    return text;
}

TUpstreamClient::TUpstreamClient(const TAppSettings& ASettings, std::string AProgramFolder,
                                 TSecretMask& AMask)
    : FSettings(ASettings), FProgramFolder(std::move(AProgramFolder)), FMask(AMask) {}

std::string TUpstreamClient::Server() const {
    return FSMTP.Host() + ":" + Id::IntToStr(FSMTP.Port());
}

bool TUpstreamClient::TLSActive() const {
    return FTLS && FTLSHandler.TLSActive();
}

void TUpstreamClient::Prepare(const std::string& AHost, const std::string& APortText) {
    const TAppSettings& s = FSettings;
    const auto inFolder = [this](const std::string& APath) {
        // Relative paths are taken from the program folder; an empty path stays empty, so an unset
        // SMTPCAFile is passed on as empty.
        return APath.empty() || APath[0] == '/' ? APath : FProgramFolder + APath;
    };
    int64_t port = 0;
    // Trimmed before parsing, so " 587 " passes; 0 and 65536 fail, and the message quotes the text
    // as given.
    if (!Id::TryStrToInt(Id::Trim(APortText), port) || port < 1 || port > 65535)
        throw EIdException("'" + APortText + "' is not a valid port number");
    FSMTP.SetHost(Id::Trim(AHost));
    // The values are compared exactly, so "STARTTLS" in capitals is refused.
    if (s.SMTPTLS != "none" && s.SMTPTLS != "starttls" && s.SMTPTLS != "implicit")
        throw EIdException("SMTPTLS must be none, starttls or implicit, not '" + s.SMTPTLS + "'");
    if (s.SMTPTLS != "none") {
        FTLSHandler.SetCAFile(inFolder(s.SMTPCAFile));
        FSMTP.SetIOHandler(&FTLSHandler);
        FSMTP.SetUseTLS(s.SMTPTLS == "implicit" ? utUseImplicitTLS : utUseRequireTLS);
        FTLS = true;
    }
    // After the TLS mode: implicit TLS moves the port.
    FSMTP.SetPort(static_cast<int>(port));
    // Whatever the settings hold is masked, also when the login is not used.
    FMask.AddPassword(s.SMTPPassword, s.SMTPUser);
    // Without a user nothing is recorded, so on a fresh client FMechanismNames stays empty, which
    // Login reads as no login.
    if (s.SMTPUser.empty()) return;
    std::vector<TIdSASLUserPass*> mechanisms;
    if (s.SMTPAuth.empty())
        mechanisms = {&FPlain, &FLogin};  // tried from the last: LOGIN when offered
    else if (s.SMTPAuth == "login")
        mechanisms = {&FLogin};
    else if (s.SMTPAuth == "plain")
        mechanisms = {&FPlain};
    else if (s.SMTPAuth == "xoauth2")
        mechanisms = {&FXOAuth2};
    else
        throw EIdException("SMTPAuth must be login, plain or xoauth2, not '" + s.SMTPAuth + "'");
    // The command's output line replaces SMTPPassword, which is then only masked; the command gets
    // a 10-second limit, and its failure is rethrown with the setting's name in front.
    std::string secret = s.SMTPPassword;
    if (!s.SMTPPasswordCommand.empty()) {
        try {
            secret = ProgramOutputLine(inFolder(s.SMTPPasswordCommand), PasswordCommandLimitMs);
        } catch (const std::exception& e) {
            throw EIdException(std::string("SMTPPasswordCommand: ") + e.what());
        }
        FMask.AddPassword(secret, s.SMTPUser);
    }
    FSMTP.SASLMechanisms().Clear();
    for (TIdSASLUserPass* m : mechanisms) {
        m->SetUsername(s.SMTPUser);
        m->SetPassword(secret);
        FSMTP.SASLMechanisms().Add(*m);
    }
    FSMTP.SetAuthType(atSASL);
    FMechanismNames.clear();
    for (TIdSASLUserPass* m : mechanisms) FMechanismNames.push_back(m->ServiceName());
}

void TUpstreamClient::Connect() {
    // Set on both sides of the connect, so that Explain can tell an error while connecting
    // (FConnecting without FConnected) from one that comes later.
    FConnecting = true;
    FSMTP.Connect();
    FConnected = true;
    Login();
}

// STARTTLS (when asked) and the login (when set), before the transaction. A
// login that does not succeed ends the relay: the upstream would only
// refuse the mail afterwards.
void TUpstreamClient::Login() {
    const bool login = !FMechanismNames.empty();
    // With neither TLS nor a login, Authenticate is not called at all.
    if (!FTLS && !login) {
        FSMTP.SetAuthType(atNone);
        return;
    }
    // With TLS but no login, Authenticate still runs with atNone; its result is then ignored and
    // FLoggedIn stays false.
    if (!login) FSMTP.SetAuthType(atNone);
    if (FSMTP.Authenticate() || !login) {
        FLoggedIn = login;
        return;
    }
    // A failed login is explained in one of two ways: either none of our mechanisms is offered (we
    // want PLAIN and LOGIN, the server lists only XOAUTH2, giving "offers AUTH XOAUTH2"), or the
    // last reply holds the server's refusal.
    const std::vector<std::string> offered = FSMTP.ServerMechanisms();
    bool usable = false;
    for (const std::string& name : FMechanismNames)
        usable = usable || std::find(offered.begin(), offered.end(), name) != offered.end();
    if (!usable) {
        std::string list;
        for (const std::string& name : offered) list += " " + name;
        throw EIdException("Upstream login not possible: the server offers" +
                           (list.empty() ? std::string(" no AUTH") : " AUTH" + list));
    }
    const TIdReply& reply = FSMTP.LastCmdResult();
    throw EIdException("Upstream login refused: " + UpstreamReplyCode(reply) + " " +
                       Id::Trim(reply.Text().Text()));
}

std::string TUpstreamClient::Explain(const std::exception& AError) const {
    const std::string text = AError.what();
    const std::string server = Server();
    // The checks run from the most specific: TLS errors are tested before the connect state, so a
    // handshake that fails while connecting is reported as TLS.
    if (dynamic_cast<const EIdTLSClientTLSNotAvailable*>(&AError))
        return server + " offers no STARTTLS (SMTPTLS=" + FSettings.SMTPTLS + "): " + text;
    if (dynamic_cast<const EIdOSSLConnectError*>(&AError)) {
        std::string r = "TLS with " + server + " (SMTPTLS=" + FSettings.SMTPTLS + ") failed: " + text;
        // Only a message that names a certificate gets the SMTPCAFile hint.
        if (text.find("certificate") != std::string::npos)
            r += FSettings.SMTPCAFile.empty() ? " (set SMTPCAFile for a private CA)"
                                              : " (SMTPCAFile=" + FSettings.SMTPCAFile + ")";
        return r;
    }
    if (FConnecting && !FConnected) return "Relay to " + server + " (SMTPHost, SMTPPort) failed: " + text;
    // Login's own errors begin with "Upstream login"; they get the user and SMTPAuth added,
    // without "=" when SMTPAuth is empty.
    if (Id::TextStartsWith(text, "Upstream login"))
        return text + " (SMTPUser=" + FSettings.SMTPUser + ", SMTPAuth" +
               (FSettings.SMTPAuth.empty() ? std::string() : "=" + FSettings.SMTPAuth) + ")";
    return text;
}
