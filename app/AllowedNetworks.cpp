/*
 * Turns the AllowedNetworks and ListenAddress settings into address blocks and listen addresses.
 * IPv4-mapped IPv6 addresses are folded to IPv4 both when blocks are stored and when peers are
 * tested, so both sides compare in one form. Add clears host bits, so a membership test compares
 * only the prefix bits of a block against the peer. Bad entries raise EIdInvalidSetting naming the
 * setting and the entry.
 */
#include "app/AllowedNetworks.h"

#include <algorithm>
#include <cstring>

namespace {

std::vector<std::string> SplitEntries(std::string_view AText) {
    std::vector<std::string> r;
    std::string entry;
    for (char c : AText) {
        // Runs of separators collapse and no empty entries are produced; "a, ,b" gives "a" and
        // "b".
        if (c == ' ' || c == '\t' || c == ',') {
            if (!entry.empty()) r.push_back(std::move(entry));
            entry.clear();
        } else {
            entry += c;
        }
    }
    if (!entry.empty()) r.push_back(std::move(entry));
    return r;
}

bool IsV4Mapped(const Id::TIPAddress& A) {
    // The first twelve bytes of ::ffff:0:0/96.
    static constexpr uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return A.IPv6 && std::memcmp(A.Bytes.data(), prefix, 12) == 0;
}

Id::TIPAddress Unmapped(const Id::TIPAddress& A) {
    if (!IsV4Mapped(A)) return A;
    Id::TIPAddress v4;
    std::memcpy(v4.Bytes.data(), A.Bytes.data() + 12, 4);
    return v4;
}

bool SameBits(const Id::TIPAddress& A, const Id::TIPAddress& B, int ABits) {
    // Example with ABits=20: whole=2 bytes are compared directly, rest=4, and byte 2 is compared
    // under mask 0xF0.
    const int whole = ABits / 8;
    if (std::memcmp(A.Bytes.data(), B.Bytes.data(), std::size_t(whole)) != 0) return false;
    const int rest = ABits % 8;
    // Returning here avoids reading Bytes[whole] at a full prefix, where whole is one past the
    // last byte.
    if (rest == 0) return true;
    const uint8_t mask = uint8_t(0xFF << (8 - rest));
    return (A.Bytes[whole] & mask) == (B.Bytes[whole] & mask);
}

bool ParsePrefix(std::string_view AText, int AMax, int& APrefix) {
    // A limit of three digits keeps v small and rejects signs and blanks.
    if (AText.empty() || AText.size() > 3) return false;
    int v = 0;
    for (char c : AText) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    // Leading zeros pass, so "024" is read as 24.
    if (v > AMax) return false;
    APrefix = v;
    return true;
}

[[noreturn]] void Bad(const char* AKey, const std::string& AEntry, const char* AWhat) {
    throw EIdInvalidSetting(std::string(AKey) + ": \"" + AEntry + "\" is not " + AWhat);
}

}  // namespace

void TAllowedNetworks::Add(Id::TIPNetwork ANetwork) {
    if (IsV4Mapped(ANetwork.Base) && ANetwork.PrefixLength >= 96) {
        ANetwork.Base = Unmapped(ANetwork.Base);
        ANetwork.PrefixLength -= 96;
    }
    const int size = ANetwork.Base.IPv6 ? 16 : 4;
    for (int bit = ANetwork.PrefixLength; bit < size * 8; ++bit)
        ANetwork.Base.Bytes[std::size_t(bit / 8)] &= uint8_t(~(0x80 >> (bit % 8)));
    FNetworks.push_back(ANetwork);
}

TAllowedNetworks TAllowedNetworks::Default(const std::vector<Id::TIPNetwork>& AInterfaces) {
    TAllowedNetworks r;
    Id::TIPNetwork loopback4;
    loopback4.Base.Bytes[0] = 127;
    loopback4.PrefixLength = 8;
    r.Add(loopback4);
    Id::TIPNetwork loopback6;
    loopback6.Base.IPv6 = true;
    loopback6.Base.Bytes[15] = 1;
    loopback6.PrefixLength = 128;
    r.Add(loopback6);
    for (const Id::TIPNetwork& n : AInterfaces) r.Add(n);
    return r;
}

TAllowedNetworks TAllowedNetworks::Parse(std::string_view AText,
                                         const std::vector<Id::TIPNetwork>& AInterfaces) {
    const std::vector<std::string> entries = SplitEntries(AText);
    // Text made only of separators also yields the defaults; any explicit entry replaces them,
    // interfaces included.
    if (entries.empty()) return Default(AInterfaces);
    TAllowedNetworks r;
    for (const std::string& entry : entries) {
        const std::size_t slash = entry.find('/');
        Id::TIPNetwork n;
        // With no slash, substr takes the whole entry.
        if (!Id::ParseIPAddress(entry.substr(0, slash), n.Base))
            Bad("AllowedNetworks", entry,
                "an address or an address block such as 192.168.1.0/24 or fd00::/8");
        const int bits = n.Base.IPv6 ? 128 : 32;
        // With no slash, the entry is a block holding exactly that address.
        n.PrefixLength = bits;
        // A trailing "/" with no digits fails ParsePrefix and is rejected.
        if (slash != std::string::npos &&
            !ParsePrefix(std::string_view(entry).substr(slash + 1), bits, n.PrefixLength))
            Bad("AllowedNetworks", entry,
                n.Base.IPv6 ? "an address block: the prefix length must be 0 to 128"
                            : "an address block: the prefix length must be 0 to 32");
        r.Add(n);
    }
    return r;
}

bool TAllowedNetworks::Allows(const std::string& AIP) const {
    Id::TIPAddress a;
    return Id::ParseIPAddress(AIP, a) && Allows(a);
}

bool TAllowedNetworks::Allows(const Id::TIPAddress& AAddress) const {
    const Id::TIPAddress a = Unmapped(AAddress);
    return std::any_of(FNetworks.begin(), FNetworks.end(), [&](const Id::TIPNetwork& n) {
        // A block only matches peers of its own family; an IPv6 block never covers an IPv4 peer.
        return n.Base.IPv6 == a.IPv6 && SameBits(n.Base, a, n.PrefixLength);
    });
}

std::vector<TListenAddress> ParseListenAddresses(std::string_view AText) {
    std::vector<TListenAddress> r;
    std::vector<Id::TIPAddress> seen;
    for (const std::string& entry : SplitEntries(AText)) {
        Id::TIPAddress a;
        if (!Id::ParseIPAddress(entry, a)) Bad("ListenAddress", entry, "an IPv4 or IPv6 address");
        a = Unmapped(a);
        if (std::any_of(seen.begin(), seen.end(),
                        [&](const Id::TIPAddress& s) { return s.IPv6 == a.IPv6 && s.Bytes == a.Bytes; }))
            continue;
        seen.push_back(a);
        // The text is regenerated from the parsed address, so the stored form is canonical and not
        // what the user typed.
        r.push_back({Id::IPAddressText(a), a.IPv6});
    }
    return r;
}
