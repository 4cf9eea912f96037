/*
 * Logs the SMTP client in and hands mail to the base class's transactions. Authenticate runs at
 * most once per connection, after any STARTTLS upgrade, and picks AUTH LOGIN or a SASL exchange
 * from AuthType and the AUTH names parsed out of the EHLO capabilities. The SASL list borrows its
 * mechanisms and drops each one through free notification when it is destroyed. Each SendMail
 * variant and SendMailText logs in through BeforeTransaction before its transaction starts, and
 * Disconnect clears the logged-in flag so the next connection logs in again.
 */
#include "Protocols/IdSMTP.h"

#include <algorithm>
#include <set>

#include "Platform/IdGlobal.h"
#include "Platform/IdScopeExit.h"
#include "Protocols/IdCoderMIME.h"

namespace {

// SMTP AUTH carries every response base64-encoded on one line.
std::string Base64(const std::string& AText) {
    return TIdEncoderMIME().EncodeText(AText);
}

std::string UnBase64(const std::string& AText) {
    return TIdDecoderMIME().DecodeToText(AText);
}

}  // namespace

// --- TIdSASLEntries ---------------------------------------------------------

TIdSASLListEntry& TIdSASLEntries::Add(TIdSASL& AMechanism) {
    // Registering for free notification makes Notification remove this entry if the mechanism is
    // destroyed while still listed.
    FOwner.FreeNotification(AMechanism);
    FItems.push_back(TIdSASLListEntry{&AMechanism});
    return FItems.back();
}

void TIdSASLEntries::Clear() {
    // Each entry's notification is unregistered before the list is emptied.
    for (const TIdSASLListEntry& entry : FItems) FOwner.RemoveFreeNotification(*entry.SASL);
    FItems.clear();
}

void TIdSASLEntries::Remove(const TIdComponent& AMechanism) {
    // Every entry pointing at that object is erased, so a mechanism added twice leaves no dangling
    // entry.
    std::erase_if(FItems, [&](const TIdSASLListEntry& AEntry) { return AEntry.SASL == &AMechanism; });
}

// --- TIdSMTP -----------------------------------------------------------------

TIdSMTP::TIdSMTP() = default;

// Runs for each registered component being destroyed; entries for other components are left alone.
void TIdSMTP::Notification(TIdComponent& AComponent) {
    FSASLMechanisms.Remove(AComponent);
    TIdSMTPBase::Notification(AComponent);
}

void TIdSMTP::SetUseEhlo(bool AValue) {
    TIdSMTPBase::SetUseEhlo(AValue);
    // Without EHLO there are no capabilities, so no offered mechanism can be found; any AuthType,
    // atNone included, falls back to atDefault.
    if (!AValue) FAuthType = atDefault;
}

void TIdSMTP::Disconnect(bool ANotifyPeer) {
    // Cleared first, so a failing QUIT or close still leaves the client counted as logged out.
    FAuthenticated = false;
    // Bytes of a reply cut short (a time-out, a reply over the caps) would
    // keep a closed handler counting as connected, and every later Connect of
    // this long-lived client would fail as already connected.
    TIdScopeExit dropUnread([this] {
        if (IOHandler() && !IOHandler()->Opened()) IOHandler()->InputBuffer().Clear();
    });
    TIdSMTPBase::Disconnect(ANotifyPeer);
}

void TIdSMTP::BeforeTransaction() {
    Authenticate();
}

bool TIdSMTP::Authenticate() {
    // The flag stays true until Disconnect, so later transactions on the same connection skip the
    // AUTH exchange.
    if (FAuthenticated) return true;
    // The upgrade comes first so that credentials never go over the plain connection when TLS is
    // asked for.
    StartTLSIfAsked();
    // A false result leaves FAuthenticated false, so the next transaction on this connection tries
    // to log in again.
    switch (FAuthType) {
        case atNone:
            FAuthenticated = true;
            break;
        case atDefault:
            FAuthenticated = LoginDefault();
            break;
        case atSASL:
            FAuthenticated = LoginSASL();
            break;
    }
    return FAuthenticated;
}

// Both the "AUTH " and "AUTH=" forms are read, and '=' inside the rest also separates names; "AUTH
// LOGIN PLAIN" plus "AUTH=LOGIN XOAUTH2" yields LOGIN, PLAIN, XOAUTH2, the second LOGIN dropped as
// a duplicate.
std::vector<std::string> TIdSMTP::ServerMechanisms() const {
    std::vector<std::string> names;
    for (const std::string& line : Capabilities()) {
        if (line.size() < 5 || !Id::TextIsSame(line.substr(0, 4), "AUTH") ||
            (line[4] != ' ' && line[4] != '='))
            continue;
        std::string rest = line.substr(5);
        std::replace(rest.begin(), rest.end(), '=', ' ');
        std::size_t pos = 0;
        while (pos < rest.size()) {
            const std::size_t start = rest.find_first_not_of(' ', pos);
            if (start == std::string::npos) break;
            std::size_t end = rest.find(' ', start);
            if (end == std::string::npos) end = rest.size();
            std::string name = Id::UpperCase(rest.substr(start, end - start));
            if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
            pos = end;
        }
    }
    return names;
}

// Returns false without sending anything when there is no user name or LOGIN is not offered; after
// that, each step's SendCommand requires its code, so a refusal throws rather than returning
// false.
bool TIdSMTP::LoginDefault() {
    if (FUsername.empty()) return false;
    const std::vector<std::string> offered = ServerMechanisms();
    if (std::find(offered.begin(), offered.end(), "LOGIN") == offered.end()) return false;
    SendCommand("AUTH LOGIN", 334);
    SendCommand(Base64(FUsername), 334);
    SendCommand(Base64(FPassword), 235);
    return true;
}

// Walks the list from last to first, skipping mechanisms the server does not offer and any whose
// upper-cased name was already tried, so two entries named PLAIN produce only one exchange.
bool TIdSMTP::LoginSASL() {
    if (FSASLMechanisms.Count() == 0) throw EIdSASLMechNeeded();
    const std::vector<std::string> offered = ServerMechanisms();
    std::set<std::string> tried;
    for (int i = FSASLMechanisms.Count() - 1; i >= 0; --i) {
        TIdSASL* mechanism = FSASLMechanisms[i].SASL;
        const std::string name = Id::UpperCase(mechanism->ServiceName());
        if (std::find(offered.begin(), offered.end(), name) == offered.end()) continue;
        if (!tried.insert(name).second) continue;
        if (RunMechanism(*mechanism)) return true;
        // Credentials refused: another mechanism would only send the same
        // secret again.
        if (LastCmdResult().NumericCode() == 535) return false;
    }
    return false;
}

// The exchange ends on 235 (success) or any code other than 334; a reply other than 235 or 334 to
// the AUTH command itself returns before Finish is called.
bool TIdSMTP::RunMechanism(TIdSASL& AMechanism) {
    AMechanism.Start();
    std::string command = "AUTH " + AMechanism.ServiceName();
    if (AMechanism.HasInitialResponse()) {
        // RFC 4954: an empty initial response is sent as "=".
        const std::string initial = Base64(AMechanism.InitialResponse());
        // Example: InitialResponse "" gives an empty base64 text, so the command becomes "AUTH
        // XOAUTH2 =".
        command += " " + (initial.empty() ? std::string("=") : initial);
    }
    int code = SendCommand(command);
    if (code == 235) return true;
    if (code != 334) return false;
    while (code == 334) {
        // The challenge is the reply's text with trailing whitespace trimmed, base64-decoded
        // before the mechanism sees it.
        const std::string challenge = UnBase64(Id::TrimRight(LastCmdResult().Text().Text()));
        code = SendCommand(Base64(AMechanism.Answer(challenge)));
    }
    AMechanism.Finish();
    return code == 235;
}

void TIdSMTP::SendMail(TIdMessage& AMsg) {
    TIdSMTPBase::SendMail(AMsg);
}

void TIdSMTP::SendMail(TIdMessage& AMsg, const std::string& AFrom,
                       const std::vector<std::string>& ARecipients) {
    // Authenticate's result is not checked here; the transaction follows either way.
    BeforeTransaction();
    SetMailer(AMsg);
    SendMessageTransaction(AMsg, AFrom, ARecipients);
}

void TIdSMTP::SendMailText(TStream& AText, const std::string& AFrom,
                           const std::vector<std::string>& ARecipients) {
    BeforeTransaction();
    // Stored text is sent as it is (a signature must hold), labelled 8-bit
    // when it is and the server takes that.
    const bool eightBit = TextHasEightBit(AText);
    SendTransaction(
        AFrom, ARecipients, [&] { WriteStoredText(AText); }, eightBit);
}

std::string TIdSMTP::Verify(const std::string& AUserName) {
    SendCommand("VRFY " + AUserName, {250, 251});
    const TStrings& text = LastCmdResult().Text();
    // A reply with no text lines gives an empty string instead of indexing past the end.
    return text.Empty() ? std::string() : text[0];
}

void TIdSMTP::Expand(const std::string& AUserName) {
    SendCommand("EXPN " + AUserName, {250, 251});
}
