#pragma once
// The SMTP client: TIdSMTPBase with the login (AUTH LOGIN, or SASL through
// mechanism objects) and the entry points the relay uses: SendMail with the
// message's own envelope or a given one, SendMailText for stored message
// text, Verify and Expand. Used by one thread at a time.
#include <string>
#include <vector>

#include "Platform/IdStream.h"
#include "Protocols/IdSMTPBase.h"

enum TIdSMTPAuthenticationType { atNone, atDefault, atSASL };

// atSASL was chosen with an empty mechanism list.
class EIdSASLMechNeeded : public EIdException {
public:
    EIdSASLMechNeeded() : EIdException("Need SASL mechanisms to login with it!!") {}
};

// One SASL mechanism. The client drives the exchange: Answer gets each
// decoded 334 challenge and returns the (unencoded) response; Finish is
// called once the server stops answering 334.
class TIdSASL : public TIdComponent {
public:
    // The mechanism's name as offered in the server's AUTH capability ("PLAIN").
    virtual std::string ServiceName() const = 0;
    // Called before each exchange.
    virtual void Start() {}
    // Whether the first response goes with the AUTH command
    // ("AUTH PLAIN <base64>"), and that response (unencoded).
    virtual bool HasInitialResponse() const { return false; }
    virtual std::string InitialResponse() { return {}; }
    virtual std::string Answer(const std::string& AChallenge) = 0;
    virtual void Finish() {}
};

struct TIdSASLListEntry {
    TIdSASL* SASL = nullptr;  // borrowed; the entry is dropped when it is destroyed
};

// The mechanisms to try, in order of preference from last to first. Entries
// are dropped when their mechanism is destroyed.
class TIdSASLEntries {
public:
    explicit TIdSASLEntries(TIdComponent& AOwner) : FOwner(AOwner) {}
    TIdSASLListEntry& Add(TIdSASL& AMechanism);
    void Clear();
    int Count() const { return static_cast<int>(FItems.size()); }
    const TIdSASLListEntry& operator[](int AIndex) const {
        return FItems.at(static_cast<std::size_t>(AIndex));
    }
    // Drops every entry that refers to AMechanism.
    void Remove(const TIdComponent& AMechanism);

private:
    TIdComponent& FOwner;
    std::vector<TIdSASLListEntry> FItems;
};

class TIdSMTP : public TIdSMTPBase {
public:
    TIdSMTP();

    // ---- Settings -------------------------------------------------------
    TIdSMTPAuthenticationType AuthType() const { return FAuthType; }
    void SetAuthType(TIdSMTPAuthenticationType AValue) { FAuthType = AValue; }
    const std::string& Username() const { return FUsername; }
    void SetUsername(const std::string& AValue) { FUsername = AValue; }
    const std::string& Password() const { return FPassword; }
    void SetPassword(const std::string& AValue) { FPassword = AValue; }
    TIdSASLEntries& SASLMechanisms() { return FSASLMechanisms; }
    // False also sets AuthType to atDefault.
    void SetUseEhlo(bool AValue) override;

    // Logged in since the last Connect; false after every Disconnect.
    bool Authenticated() const { return FAuthenticated; }

    // Logs in as AuthType says unless already done, after the TLS upgrade
    // (StartTLSIfAsked): atNone counts as logged in; atDefault sends AUTH
    // LOGIN only with a Username and when the server offers LOGIN; atSASL
    // tries the listed mechanisms the server offers, but none after one was
    // answered 535 (the credentials are wrong: the next would send the same
    // secret again). Throws
    // EIdSMTPReplyError (a wrong code in AUTH LOGIN), EIdSASLMechNeeded, the
    // TLS upgrade's errors.
    virtual bool Authenticate();

    // Authenticate, "X-Mailer" from MailAgent, then the transaction with the
    // message's envelope.
    void SendMail(TIdMessage& AMsg) override;
    // The same, with the envelope MAIL FROM: <AFrom> (empty: "<>") and one
    // RCPT TO per entry of ARecipients in order instead of the message's.
    void SendMail(TIdMessage& AMsg, const std::string& AFrom, const std::vector<std::string>& ARecipients);
    // The same transaction (no "X-Mailer" change), the DATA text being
    // AText from its position to its end as it is: already dot-stuffed lines.
    // CR LF is added when the text does not end with it (an empty text adds
    // nothing). Read and sent in 64 KB steps; scanned once before MAIL, which
    // carries BODY=8BITMIME when the text holds 8-bit bytes and the server
    // offers it (without it the text still goes as it is).
    void SendMailText(TStream& AText, const std::string& AFrom, const std::vector<std::string>& ARecipients);

    // "VRFY name", allowed 250 and 251; the first text line of the reply.
    std::string Verify(const std::string& AUserName);
    // "EXPN name", allowed 250 and 251; the reply stays in LastCmdResult.
    void Expand(const std::string& AUserName);

    // QUIT when connected and notifying, then closed; not logged in
    // afterwards. Unread bytes of the closed connection are dropped, so the
    // client no longer counts as connected and can Connect again.
    void Disconnect(bool ANotifyPeer = true) override;

protected:
    void BeforeTransaction() override;
    void Notification(TIdComponent& AComponent) override;

public:
    // The upper-cased mechanism names of every "AUTH " or "AUTH=" capability line.
    std::vector<std::string> ServerMechanisms() const;

private:
    bool LoginDefault();
    bool LoginSASL();
    bool RunMechanism(TIdSASL& AMechanism);

    TIdSMTPAuthenticationType FAuthType = atDefault;
    std::string FUsername;
    std::string FPassword;
    TIdSASLEntries FSASLMechanisms{*this};
    bool FAuthenticated = false;
};
