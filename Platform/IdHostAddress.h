#pragma once
// The local computer's name and IPv4 addresses, for showing users an address
// that other devices can reach.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace Id {

using TIPv4Bytes = std::array<uint8_t, 4>;

// The host name, read into a buffer of ABufferSize bytes. False with AError
// set to the system's text when the name cannot be read.
bool LocalHostName(std::string& AName, std::string& AError, std::size_t ABufferSize = 101);
// The first IPv4 address AName resolves to. False with AError set when the
// name does not resolve.
bool ResolveIPv4(const std::string& AName, TIPv4Bytes& AAddress, std::string& AError);
// The IPv4 addresses of the interfaces that are up and not loopback, in the
// system's order. Empty when there are none or they cannot be listed.
std::vector<TIPv4Bytes> NonLoopbackIPv4Addresses();

}  // namespace Id
