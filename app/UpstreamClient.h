#pragma once
// The upstream SMTP client as the settings ask for it: TLS (SMTPTLS,
// SMTPCAFile) and the login (SMTPUser, SMTPPassword, SMTPPasswordCommand,
// SMTPAuth). The relay makes one per message; "--check" makes one to try
// the settings. Errors are explained with the host, the port and the
// setting that decides them.
#include <exception>
#include <string>
#include <vector>

#include "Core/IdSSLOpenSSL.h"
#include "Protocols/IdSASLMechanisms.h"
#include "Protocols/IdSMTP.h"
#include "app/SecretMask.h"
#include "app/Settings.h"

// "code [enhanced code]" of an upstream's reply or refusal.
std::string UpstreamReplyCode(const TIdReply& AReply);
std::string UpstreamReplyCode(const EIdSMTPReplyError& AError);
// The whole reply on one line: its code, then each text line trimmed;
// control characters become blanks.
std::string UpstreamReplyText(const TIdReply& AReply);

class TUpstreamClient {
public:
    // ASettings and AMask must outlive the client; AProgramFolder ends in "/".
    TUpstreamClient(const TAppSettings& ASettings, std::string AProgramFolder, TSecretMask& AMask);

    // Host, port (APortText, trimmed), the TLS handler and the login
    // mechanisms; the secret is fetched now (the password program run), so
    // that a slow one does not hold a connection. Every secret the settings
    // hold goes into the mask, also when no login is used. Throws
    // EIdException for a port that is no port, an SMTPTLS or SMTPAuth value
    // that is not allowed, or a failing password program.
    void Prepare(const std::string& AHost, const std::string& APortText);
    // Connects (the limits set on SMTP() beforehand), then STARTTLS (when
    // asked) and the login (when set). A login that does not succeed throws
    // EIdException naming what the server offers or its refusal.
    void Connect();

    TIdSMTP& SMTP() { return FSMTP; }
    // "host:port" as prepared.
    std::string Server() const;
    // TLS protects the connection now.
    bool TLSActive() const;
    // The login of the settings was done.
    bool LoggedIn() const { return FLoggedIn; }
    // AError's text with context in front (or after): where it failed and
    // which setting to look at. Not masked.
    std::string Explain(const std::exception& AError) const;

private:
    void Login();

    const TAppSettings& FSettings;
    std::string FProgramFolder;
    TSecretMask& FMask;
    bool FTLS = false;
    bool FConnecting = false;  // Connect was called
    bool FConnected = false;   // the connection itself was made
    bool FLoggedIn = false;
    // The login mechanisms and the TLS handler outlive the client that borrows them.
    TIdSASLLogin FLogin;
    TIdSASLPlain FPlain;
    TIdSASLXOAuth2 FXOAuth2;
    TIdSSLIOHandlerSocketOpenSSL FTLSHandler;
    std::vector<std::string> FMechanismNames;
    TIdSMTP FSMTP;
    static constexpr int PasswordCommandLimitMs = 10000;
};
