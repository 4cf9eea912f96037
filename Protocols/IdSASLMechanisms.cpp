/*
 * Builds the unencoded responses: LOGIN answers the user name first and the password after; PLAIN
 * and XOAUTH2 pack both into one initial response.
 */
#include "Protocols/IdSASLMechanisms.h"

std::string TIdSASLLogin::Answer(const std::string&) {
    return FStep++ == 0 ? Username() : Password();
}

std::string TIdSASLPlain::InitialResponse() {
    return std::string(1, '\0') + Username() + '\0' + Password();
}

std::string TIdSASLXOAuth2::InitialResponse() {
    return "user=" + Username() + "\x01" + "auth=Bearer " + Password() + "\x01\x01";
}
