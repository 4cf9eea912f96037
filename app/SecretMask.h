#pragma once
// Passwords kept out of what the program reports. Text that comes from
// outside (an upstream server's reply, a tool's message) goes to the status
// console and back to the submitting client; a peer that echoes what it was
// sent would otherwise put a password there.
#include <string>
#include <vector>

class TSecretMask {
public:
    static constexpr const char* Mask = "********";

    // Adds APassword and the forms it takes on the wire: its base64 form (the
    // AUTH LOGIN answer) and the AUTH PLAIN and XOAUTH2 answers with AUser.
    // An empty password adds nothing.
    void AddPassword(const std::string& APassword, const std::string& AUser = {});
    // AText with every occurrence of every form replaced by Mask, longest
    // forms first.
    std::string Apply(std::string AText) const;

private:
    std::vector<std::string> FForms;
};
