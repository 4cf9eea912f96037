#pragma once
// Reverse name lookup of a numeric IP address, for the trace header of
// received mail.
#include <string>

namespace Id {

// The host name the resolver gives for the numeric IPv4 or IPv6 address AIP.
// False (AHostName untouched) when AIP is not numeric or has no name. Blocks
// for as long as the resolver takes; any thread.
bool HostByAddress(const std::string& AIP, std::string& AHostName);

}  // namespace Id
