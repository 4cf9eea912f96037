// The AllowedNetworks and ListenAddress settings: which client addresses each
// value lets in, the default from the interfaces, and the entries refused.
#include <gtest/gtest.h>

#include "app/AllowedNetworks.h"

namespace {

// Builds one interface network for the default test. A parse failure is recorded against the
// address through EXPECT_TRUE, but the function still returns, with the prefix set on whatever
// Base then holds.
Id::TIPNetwork Net(const std::string& AAddress, int APrefix) {
    Id::TIPNetwork n;
    EXPECT_TRUE(Id::ParseIPAddress(AAddress, n.Base)) << AAddress;
    n.PrefixLength = APrefix;
    return n;
}

// One row of the tables below: the setting text, the peer address as text, and whether Allows must
// let that peer in.
struct TAllowCase {
    const char* Setting;
    const char* Peer;  // as the socket layer writes it
    bool Allowed;
};

TEST(AllowedNetworks, MatchesAddressesAndBlocksOfBothFamilies) {
    const TAllowCase cases[] = {
        {"127.0.0.1/32 192.168.1.0/24 ::1", "192.168.1.77", true},
        {"127.0.0.1/32 192.168.1.0/24 ::1", "192.168.2.77", false},
        {"127.0.0.1/32 192.168.1.0/24 ::1", "127.0.0.2", false},
        {"127.0.0.1/32 192.168.1.0/24 ::1", "127.0.0.1", true},
        {"127.0.0.1/32 192.168.1.0/24 ::1", "0:0:0:0:0:0:0:1", true},
        {"127.0.0.1/32 192.168.1.0/24 ::1", "0:0:0:0:0:0:0:2", false},
        // commas, tabs and runs of separators
        {"10.0.0.1,,\t10.0.0.2 , 10.0.0.3", "10.0.0.2", true},
        {"10.0.0.1,,\t10.0.0.2 , 10.0.0.3", "10.0.0.4", false},
        // a bare address is a block of one
        {"10.1.2.3", "10.1.2.3", true},
        {"10.1.2.3", "10.1.2.4", false},
        // prefixes that do not end on a byte
        {"172.16.0.0/12", "172.31.255.255", true},
        {"172.16.0.0/12", "172.32.0.0", false},
        {"172.16.0.0/12", "172.15.255.255", false},
        {"192.168.1.128/25", "192.168.1.127", false},
        {"192.168.1.128/25", "192.168.1.200", true},
        // host bits in the entry are ignored
        {"192.168.1.77/24", "192.168.1.3", true},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "0:0:0:0:0:0:0:1", false},
        // IPv6 blocks, peers in the server's uncompressed upper-case form
        {"fd00::/8", "FD12:3456:0:0:0:0:0:1", true},
        {"fd00::/8", "FE80:0:0:0:0:0:0:1", false},
        {"2001:db8::/33", "2001:DB8:7FFF:0:0:0:0:1", true},
        {"2001:db8::/33", "2001:DB8:8000:0:0:0:0:1", false},
        {"::/0", "2001:DB8:0:0:0:0:0:1", true},
        {"::/0", "10.0.0.1", false},
        // an IPv4-mapped peer counts as its IPv4 address, both ways round
        {"192.168.1.0/24", "0:0:0:0:0:FFFF:C0A8:105", true},
        {"192.168.1.0/24", "::ffff:192.168.1.5", true},
        {"192.168.1.0/24", "::ffff:192.168.2.5", false},
        {"::ffff:192.168.1.0/120", "192.168.1.5", true},
        {"::ffff:192.168.1.0/120", "192.168.2.5", false},
        // a peer that is no address (a connection without a socket)
        {"0.0.0.0/0", "", false},
    };
    // SCOPED_TRACE adds the setting and peer to every failure in the row, since the rows have no
    // names of their own.
    for (const TAllowCase& c : cases) {
        SCOPED_TRACE(std::string(c.Setting) + " | " + c.Peer);
        EXPECT_EQ(TAllowedNetworks::Parse(c.Setting, {}).Allows(c.Peer), c.Allowed);
    }
}

TEST(AllowedNetworks, EmptyMeansLoopbackAndTheInterfaceNetworks) {
    const std::vector<Id::TIPNetwork> interfaces = {Net("192.168.1.20", 24), Net("fd00:1:2:3::20", 64),
                                                    Net("10.9.8.7", 32)};
    const TAllowCase cases[] = {
        {"", "127.0.0.1", true},
        {"", "127.255.0.9", true},
        {"", "0:0:0:0:0:0:0:1", true},
        {"", "192.168.1.200", true},
        {"", "192.168.0.200", false},
        {"", "FD00:1:2:3:0:0:0:99", true},
        {"", "FD00:1:2:4:0:0:0:99", false},
        {"", "10.9.8.7", true},
        {"", "10.9.8.6", false},
        {"", "203.0.113.9", false},
        {" , \t", "192.168.1.1", true},
        // a value replaces the default
        {"203.0.113.0/24", "127.0.0.1", false},
        {"203.0.113.0/24", "192.168.1.200", false},
    };
    for (const TAllowCase& c : cases) {
        SCOPED_TRACE(std::string("'") + c.Setting + "' | " + c.Peer);
        // Unlike the table above, Parse gets the interface list here. Only an empty setting uses
        // that list; the last two rows show that any entry drops both the list and loopback.
        EXPECT_EQ(TAllowedNetworks::Parse(c.Setting, interfaces).Allows(c.Peer), c.Allowed);
    }
}

// Each bad entry must raise EIdInvalidSetting whose text quotes that entry alone, even when a
// valid entry comes first. The prefix limit follows the family: 32 for IPv4 and 128 for IPv6. An
// empty, signed or second prefix gets the prefix message, while names, ranges, semicolons and zone
// suffixes get the address message.
TEST(AllowedNetworks, BadEntryIsNamed) {
    const struct {
        const char* Setting;
        const char* Message;
    } cases[] = {
        {"192.168.1.0/24 192.168.1.300",
         "AllowedNetworks: \"192.168.1.300\" is not an address or an address block such as 192.168.1.0/24 or "
         "fd00::/8"},
        {"10.0.0.0/33",
         "AllowedNetworks: \"10.0.0.0/33\" is not an address block: the prefix length must be 0 "
         "to 32"},
        {"fd00::/129",
         "AllowedNetworks: \"fd00::/129\" is not an address block: the prefix length must be 0 "
         "to 128"},
        {"10.0.0.0/",
         "AllowedNetworks: \"10.0.0.0/\" is not an address block: the prefix length must be 0 "
         "to 32"},
        {"10.0.0.0/+8",
         "AllowedNetworks: \"10.0.0.0/+8\" is not an address block: the prefix length must be "
         "0 to 32"},
        {"10.0.0.0/8/8",
         "AllowedNetworks: \"10.0.0.0/8/8\" is not an address block: the prefix length must "
         "be 0 to 32"},
        {"localhost",
         "AllowedNetworks: \"localhost\" is not an address or an address block such as "
         "192.168.1.0/24 or fd00::/8"},
        {"10.0.0.0-10.0.0.9",
         "AllowedNetworks: \"10.0.0.0-10.0.0.9\" is not an address or an address block "
         "such as 192.168.1.0/24 or fd00::/8"},
        {"10.0.0.0;10.0.0.1",
         "AllowedNetworks: \"10.0.0.0;10.0.0.1\" is not an address or an address block "
         "such as 192.168.1.0/24 or fd00::/8"},
        {"fe80::1%eth0",
         "AllowedNetworks: \"fe80::1%eth0\" is not an address or an address block such as "
         "192.168.1.0/24 or fd00::/8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Setting);
        try {
            TAllowedNetworks::Parse(c.Setting, {});
            // Reached only if Parse returned; ADD_FAILURE marks the row and the loop goes on. An
            // exception of another type would end the test.
            ADD_FAILURE() << "accepted";
        } catch (const EIdInvalidSetting& e) {
            EXPECT_STREQ(e.what(), c.Message);
        }
    }
}

TEST(ListenAddress, ReadsAddressesOfBothFamilies) {
    const struct {
        const char* Setting;
        std::vector<std::string> Expected;  // "4 " or "6 " + address
    } cases[] = {
        {"", {}},
        {" \t, ", {}},
        {"127.0.0.1", {"4 127.0.0.1"}},
        {"127.0.0.1 ::1", {"4 127.0.0.1", "6 ::1"}},
        {"192.168.1.20,fd00:0:0:0::20", {"4 192.168.1.20", "6 fd00::20"}},
        {"127.0.0.1 127.0.0.1 ::ffff:127.0.0.1", {"4 127.0.0.1"}},
        {"0:0:0:0:0:0:0:1 ::1", {"6 ::1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Setting);
        std::vector<std::string> got;
        for (const TListenAddress& a : ParseListenAddresses(c.Setting))
            got.push_back(std::string(a.IPv6 ? "6 " : "4 ") + a.IP);
        EXPECT_EQ(got, c.Expected);
    }
    // Names, prefixes, brackets, the shorthand 127.1 and a bad entry after a good one all throw.
    for (const char* bad : {"localhost", "127.0.0.1/32", "[::1]", "127.1", "::1 10.0.0.256"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(ParseListenAddresses(bad), EIdInvalidSetting);
    }
    try {
        ParseListenAddresses("127.0.0.1 10.0.0.256");
        ADD_FAILURE() << "accepted";
    } catch (const EIdInvalidSetting& e) {
        // The message quotes only the bad entry, not the whole setting.
        EXPECT_STREQ(e.what(), "ListenAddress: \"10.0.0.256\" is not an IPv4 or IPv6 address");
    }
}

TEST(InterfaceNetworks, IncludeLoopbackWithItsMask) {
    // Every Linux machine has lo with 127.0.0.1/8.
    bool loopback = false;
    // Only the first and last bytes and the prefix are checked, so any 127.x.y.1/8 network sets
    // the flag.
    for (const Id::TIPNetwork& n : Id::InterfaceNetworks())
        if (!n.Base.IPv6 && n.Base.Bytes[0] == 127 && n.Base.Bytes[3] == 1 && n.PrefixLength == 8)
            loopback = true;
    EXPECT_TRUE(loopback);
}

}  // namespace
