#pragma once
// The local computer's name and IPv4 addresses, for showing users an address
// that other devices can reach, and the networks its interfaces are on.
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

// A numeric address of either family; an IPv4 address keeps its four bytes
// at the front of Bytes.
struct TIPAddress {
    bool IPv6 = false;
    std::array<uint8_t, 16> Bytes{};
};
// Reads a numeric IPv4 (dotted quad) or IPv6 address, without zone or
// brackets. False when AText is none.
bool ParseIPAddress(const std::string& AText, TIPAddress& AAddress);
// The usual numeric text: dotted quad, or IPv6 with the longest zero run
// shortened ("::1").
std::string IPAddressText(const TIPAddress& AAddress);

// An address block: every address whose first PrefixLength bits equal Base's.
struct TIPNetwork {
    TIPAddress Base;
    int PrefixLength = 0;
};
// The network of every interface address that has a netmask (loopback
// included), in the system's order. Empty when they cannot be listed.
std::vector<TIPNetwork> InterfaceNetworks();

}  // namespace Id
