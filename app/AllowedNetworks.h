#pragma once
// Who may use the relay, and where it listens: the "AllowedNetworks" and
// "ListenAddress" settings read into addresses, and a client's address tested
// against the allowed blocks. Once upstream credentials are set, a relay
// reachable from anywhere would pass anyone's mail on; the default keeps it to
// this machine and the networks it sits on.
#include <string>
#include <string_view>
#include <vector>

#include "Platform/IdException.h"
#include "Platform/IdHostAddress.h"

// A setting whose value cannot be used; the message names the key and the entry.
class EIdInvalidSetting : public EIdException {
public:
    using EIdException::EIdException;
};

class TAllowedNetworks {
public:
    // Reads AText: addresses and blocks (address "/" prefix length) of either
    // family, separated by blanks, tabs or commas; host bits after the prefix
    // are ignored. An address is a block of one. Blank text gives Default.
    // Throws EIdInvalidSetting naming the first entry that is neither.
    static TAllowedNetworks Parse(std::string_view AText, const std::vector<Id::TIPNetwork>& AInterfaces);
    // 127.0.0.0/8, ::1 and the network of every interface in AInterfaces.
    static TAllowedNetworks Default(const std::vector<Id::TIPNetwork>& AInterfaces);

    // Whether AIP (the text the socket layer gives for a peer, either family)
    // lies in one of the blocks. An IPv4-mapped IPv6 address counts as its
    // IPv4 address. Text that is no address is not allowed. Any thread.
    bool Allows(const std::string& AIP) const;
    bool Allows(const Id::TIPAddress& AAddress) const;

    // The blocks, IPv4-mapped entries stored as IPv4, host bits cleared.
    const std::vector<Id::TIPNetwork>& Networks() const { return FNetworks; }

private:
    void Add(Id::TIPNetwork ANetwork);

    std::vector<Id::TIPNetwork> FNetworks;
};

// One address to listen on, as the socket layer takes it.
struct TListenAddress {
    std::string IP;  // numeric text
    bool IPv6 = false;
};
// Reads the "ListenAddress" setting: numeric addresses of either family,
// separated by blanks, tabs or commas; a repeated address is listed once and
// an IPv4-mapped one becomes IPv4. Blank text gives an empty list (listen on
// every address). Throws EIdInvalidSetting naming the first bad entry.
std::vector<TListenAddress> ParseListenAddresses(std::string_view AText);
