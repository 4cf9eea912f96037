#pragma once
// SASL mechanisms for the SMTP client's atSASL login: LOGIN, PLAIN (RFC 4616)
// and XOAUTH2 (the bearer-token form mail providers use). Each holds the
// user name and the secret (a password, or the token for XOAUTH2) it logs
// in with. Used on the thread that sends the mail.
#include <string>

#include "Protocols/IdSMTP.h"

// A mechanism that logs in with a user name and a secret.
class TIdSASLUserPass : public TIdSASL {
public:
    const std::string& Username() const { return FUsername; }
    void SetUsername(const std::string& AValue) { FUsername = AValue; }
    const std::string& Password() const { return FPassword; }
    void SetPassword(const std::string& AValue) { FPassword = AValue; }

private:
    std::string FUsername;
    std::string FPassword;
};

// AUTH LOGIN: the user name answers the first challenge, the password every
// later one.
class TIdSASLLogin : public TIdSASLUserPass {
public:
    std::string ServiceName() const override { return "LOGIN"; }
    void Start() override { FStep = 0; }
    std::string Answer(const std::string& AChallenge) override;

private:
    int FStep = 0;
};

// AUTH PLAIN with the initial response NUL user NUL password (no separate
// authorisation identity).
class TIdSASLPlain : public TIdSASLUserPass {
public:
    std::string ServiceName() const override { return "PLAIN"; }
    bool HasInitialResponse() const override { return true; }
    std::string InitialResponse() override;
    // A server that asks again gets the same response.
    std::string Answer(const std::string& AChallenge) override { return InitialResponse(); }
};

// AUTH XOAUTH2 with the initial response "user=" user ^A "auth=Bearer "
// token ^A ^A. A 334 challenge carries the server's error (JSON); it is
// answered with an empty line, after which the server refuses.
class TIdSASLXOAuth2 : public TIdSASLUserPass {
public:
    std::string ServiceName() const override { return "XOAUTH2"; }
    bool HasInitialResponse() const override { return true; }
    std::string InitialResponse() override;
    std::string Answer(const std::string& AChallenge) override { return {}; }
};
