/*
 * Tests TIdEMailAddressItem, which parses address text into an address and a display name and
 * prints the pair back, and TIdEMailAddressList, which splits comma-separated text either strictly
 * with ParseList, stopping at the first error, or tolerantly with ParseHeaderList, which can also
 * decode encoded-word names. The printed text is often not the input: comments are dropped,
 * quoting is redone, and the local part is quoted where needed. One test checks header parsing
 * against a reference parser reached through pyemail::Ask, and the last one covers indexing,
 * copying and deleting list items.
 */
#include <gtest/gtest.h>

#include "Protocols/IdEMailAddress.h"
#include "PythonEmail.h"

namespace {

// The text is given to SetText, address and name are the expected fields, and printed is the
// expected Text() output, which for "user@domain (Comment)" drops the comment and for "Dr.\"Who\""
// re-quotes the whole name.
struct ParseCase {
    const char* text;
    const char* address;
    const char* name;
    const char* printed;
};

TEST(EMailAddressItem, ParsesAndPrintsTable) {
    const ParseCase cases[] = {
        {"Name <user@domain>", "user@domain", "Name", "Name <user@domain>"},
        {"user@domain", "user@domain", "", "user@domain"},
        {"<user@domain>", "user@domain", "", "user@domain"},
        {"  John Q Public  <john.q@mail.example.org> ", "john.q@mail.example.org", "John Q Public",
         "John Q Public <john.q@mail.example.org>"},
        {"\"Doe, John\" <a@b.c>", "a@b.c", "Doe, John", "\"Doe, John\" <a@b.c>"},
        {"\"Say \\\"hi\\\"\" <a@b.c>", "a@b.c", "Say \"hi\"", "\"Say \\\"hi\\\"\" <a@b.c>"},
        {"user@domain (Comment)", "user@domain", "", "user@domain"},
        {"Name (comment, with comma) <x@y>", "x@y", "Name", "Name <x@y>"},
        {"<first.last@ example . com>", "first.last@example.com", "", "first.last@example.com"},
        {"a@b@c", "a@b@c", "", "<\"a@b\"@c>"},
        {"user", "user", "", "user"},
        {"<\"j doe\"@example.com>", "j doe@example.com", "", "<\"j doe\"@example.com>"},
        {"Jo <\"j doe\"@example.com>", "j doe@example.com", "Jo", "Jo <\"j doe\"@example.com>"},
        {"Name <>", "", "Name", "Name <>"},
        {"Dr.\"Who\" <w@x>", "w@x", "Dr.Who", "\"Dr.Who\" <w@x>"},
        {"", "", "", ""},
        {"   ", "", "", ""},
    };
    // Each case gets a fresh item, so no field from an earlier case can leak into the expected
    // values.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TIdEMailAddressItem item;
        item.SetText(c.text);
        EXPECT_EQ(item.Address(), c.address);
        EXPECT_EQ(item.Name(), c.name);
        EXPECT_EQ(item.Text(), c.printed);
    }
}

// Text() is built only from the fields here: a local part holding a blank, quote or backslash is
// quoted with escapes, and then the address is always put in angle brackets, even with no name.
TEST(EMailAddressItem, PrintsFromFieldsTable) {
    struct Row {
        const char* address;
        const char* name;
        const char* printed;
    };
    const Row rows[] = {
        {"j doe@example.com", "", "<\"j doe\"@example.com>"},
        {"j doe@example.com", "Jo", "Jo <\"j doe\"@example.com>"},
        {"first.last@x", "", "first.last@x"},
        // The dot comes first, so the later blank is not quoted.
        {"first.l ast@x", "", "first.l ast@x"},
        {"a\"b\\c@x", "", "<\"a\\\"b\\\\c\"@x>"},
        {"", "Someone", "Someone <>"},
        {"", "", ""},
        {"a@b", "A@B", "<a@b>"},          // name equal to the upper-cased address is left out
        {"a@b", "a@b", "\"a@b\" <a@b>"},  // ...but only with case
        {"a@b", "O'Brien, Pat", "\"O'Brien, Pat\" <a@b>"},
        {"a@b", "Müller", "\"Müller\" <a@b>"},
        {"nodomain", "N", "N <nodomain>"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.address) + " / " + r.name);
        TIdEMailAddressItem item;
        item.SetAddress(r.address);
        item.SetName(r.name);
        EXPECT_EQ(item.Text(), r.printed);
    }
    // FormattedAddress gives only the bracketed address part, so a set name with an empty address
    // yields "<>" where Text() gives "Someone <>".
    TIdEMailAddressItem named;
    named.SetName("Someone");
    EXPECT_EQ(named.FormattedAddress(), "<>");
}

// Text() fed back to SetText must give the same fields, so the printer's quoting of commas, quotes
// and backslashes in names and of blanks in local parts must match what the parser undoes.
TEST(EMailAddressItem, PrintedTextParsesBackToSameFields) {
    const std::pair<const char*, const char*> items[] = {{"a@b.c", "Doe, John"},
                                                         {"a@b.c", "Say \"hi\" \\o/"},
                                                         {"j doe@example.com", "Jo"},
                                                         {"x@y", "Plain Name"}};
    for (const auto& [address, name] : items) {
        TIdEMailAddressItem item, back;
        item.SetAddress(address);
        item.SetName(name);
        back.SetText(item.Text());
        EXPECT_EQ(back.Address(), address) << item.Text();
        EXPECT_EQ(back.Name(), name) << item.Text();
    }
}

// Parsing stops with EIdEmailParseError at the "@" after the bracketed address, but the address
// already read stays in the item.
TEST(EMailAddressItem, AtOutsideAddressFailsKeepingWhatWasCollected) {
    TIdEMailAddressItem item;
    try {
        item.SetText("<a@b> x @ y");
        FAIL() << "no error";
    } catch (const EIdEmailParseError& e) {
        EXPECT_STREQ(e.what(), "@ Outside address");
    }
    EXPECT_EQ(item.Address(), "a@b");
}

// User and Domain split at the last "@", so "a@b@c" gives user "a@b"; with no "@", both are empty.
TEST(EMailAddressItem, UserAndDomain) {
    struct Row {
        const char* address;
        const char* user;
        const char* domain;
    };
    const Row rows[] = {
        {"user@domain", "user", "domain"}, {"a@b@c", "a@b", "c"}, {"user", "", ""}, {"", "", ""}};
    for (const auto& r : rows) {
        TIdEMailAddressItem item;
        item.SetAddress(r.address);
        EXPECT_EQ(item.User(), r.user) << r.address;
        EXPECT_EQ(item.Domain(), r.domain) << r.address;
    }

    TIdEMailAddressItem item;
    item.SetAddress("a@b");
    // SetDomain keeps the text before the first "@" and puts the new domain after it, adding the
    // "@" when the address has none, so "a@b@c" with domain "d" becomes "a@d".
    item.SetDomain("example");
    EXPECT_EQ(item.Address(), "a@example");
    item.SetAddress("a");
    item.SetDomain("example");
    EXPECT_EQ(item.Address(), "a@example");
    item.SetAddress("a@b@c");
    item.SetDomain("d");
    EXPECT_EQ(item.Address(), "a@d");
    item.SetUser("zz");
    EXPECT_EQ(item.Address(), "a@d");
}

// Flattens a list into (address, name) pairs so whole lists compare in one EXPECT_EQ; the loop
// reaches items through pointers.
std::vector<std::pair<std::string, std::string>> Entries(const TIdEMailAddressList& AList) {
    std::vector<std::pair<std::string, std::string>> r;
    for (const auto& item : AList) r.emplace_back(item->Address(), item->Name());
    return r;
}

// Group names, empty entries, "Name <>" entries with no address, and bare names without a mailbox
// all yield no item, while members inside "Team: ...;" are kept.
TEST(EMailAddressList, ParseListTable) {
    using V = std::vector<std::pair<std::string, std::string>>;
    const std::pair<const char*, V> cases[] = {
        {"a@b.c, d@e.f", {{"a@b.c", ""}, {"d@e.f", ""}}},
        {"\"Doe, John\" <a@b.c>, Jane <d@e.f>", {{"a@b.c", "Doe, John"}, {"d@e.f", "Jane"}}},
        {"x@y (Smith, J), z@w", {{"x@y", ""}, {"z@w", ""}}},
        {"Team: a@b, c@d;", {{"a@b", ""}, {"c@d", ""}}},
        {"Team: a@b, c@d; , e@f", {{"a@b", ""}, {"c@d", ""}, {"e@f", ""}}},
        {"Undisclosed recipients:;", {}},
        {"a@b, Name <>, c@d", {{"a@b", ""}, {"c@d", ""}}},
        {"a@b, Name <>", {{"a@b", ""}}},
        {"a@b,,  ,c@d", {{"a@b", ""}, {"c@d", ""}}},
        {"\"Back\\\"slash, x\" <q@r>", {{"q@r", "Back\"slash, x"}}},
        {"single@address", {{"single@address", ""}}},
        {"John Smith, a@b", {{"a@b", ""}}},  // a name without mailbox is no address
        {"   ", {}},
        {"", {}},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        TIdEMailAddressList list;
        // The stale entry is never in the expected vectors, so ParseList must replace the list's
        // contents rather than append to them.
        list.Add().SetAddress("stale@entry");
        list.ParseList(text);
        EXPECT_EQ(Entries(list), expected);
    }
}

// Items before the failing entry stay, and so does a@b read from the failing entry itself;
// never@seen after it is not reached, so the count is 2.
TEST(EMailAddressList, ParseErrorLeavesItemsAddedSoFar) {
    TIdEMailAddressList list;
    EXPECT_THROW(list.ParseList("ok@one, <a@b> x @ y, never@seen"), EIdEmailParseError);
    ASSERT_EQ(list.Count(), 2);
    EXPECT_EQ(list[0].Address(), "ok@one");
    EXPECT_EQ(list[1].Address(), "a@b");
}

// Headers of a stored message: an odd address keeps what can be read of it
// instead of failing the whole message; names come out decoded, and a decoded
// comma or bracket does not split or bend the address it belongs to.
TEST(EMailAddressList, HeaderListIsTolerantAndDecodesNames) {
    using V = std::vector<std::pair<std::string, std::string>>;
    // With true as the second argument, names are decoded: "=?utf-8?q?bad=ZZ?=" cannot be decoded
    // and is kept as written, and the decoded "<evil@x>" stays the name rather than becoming the
    // address.
    const std::pair<const char*, V> cases[] = {
        {"<a@example.com>@evil", {{"a@example.com", ""}}},
        {"ok@one, <a@b> x @ y, c@d", {{"ok@one", ""}, {"a@b", "x"}, {"c@d", ""}}},
        {"=?utf-8?q?M=C3=BCller=2C_Hans?= <hans@x.org>, b@c", {{"hans@x.org", "Müller, Hans"}, {"b@c", ""}}},
        {"=?iso-8859-1?q?Andr=E9?= =?iso-8859-1?q?_Scanner?= <s@o.example>",
         {{"s@o.example", "André Scanner"}}},
        {"=?utf-8?q?=3Cevil=40x=3E?= <real@example.com>", {{"real@example.com", "<evil@x>"}}},
        {"\"=?utf-8?b?SsO8cmdlbg==?=\" <j@x>", {{"j@x", "Jürgen"}}},
        {"=?utf-8?q?bad=ZZ?= <k@x>", {{"k@x", "=?utf-8?q?bad=ZZ?="}}},
        {"undisclosed-recipients:;", {}},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        TIdEMailAddressList list;
        EXPECT_NO_THROW(list.ParseHeaderList(text, true));
        EXPECT_EQ(Entries(list), expected);
    }
    // Reply-To keeps its names as written.
    TIdEMailAddressList raw;
    // With false, the encoded word is not decoded and stays the name exactly as written.
    raw.ParseHeaderList("=?utf-8?q?J=C3=BCrgen?= <j@x>", false);
    EXPECT_EQ(Entries(raw), (V{{"j@x", "=?utf-8?q?J=C3=BCrgen?="}}));

    TIdEMailAddressItem item;
    // SetHeaderText takes the same tolerant path for one item, ignoring the "@evil" after the
    // brackets.
    EXPECT_NO_THROW(item.SetHeaderText("Name <a@example.com>@evil"));
    EXPECT_EQ(item.Address(), "a@example.com");
    EXPECT_EQ(item.Name(), "Name");
}

// The reference parser reads the same display names and addresses.
TEST(EMailAddressList, HeaderListAsPythonReadsIt) {
    // Each value goes to the reference parser as a "To:" header, and its answer for each message
    // is a name, TAB, address line per address.
    const std::string values[] = {
        "=?utf-8?q?M=C3=BCller=2C_Hans?= <hans@x.org>, b@c",
        "\"Doe, Jane\" <jane@example.com>, =?KOI8-R?B?8NLJ18XU?= <p@r.example>",
        "<a@example.com>@evil",
    };
    std::vector<std::string> messages;
    for (const auto& v : values) messages.push_back("To: " + v + "\r\n");
    const auto python = pyemail::Ask("to", messages);
    // The loop stops at the shorter of the two lists, and a missing answer becomes "(none)", which
    // fails the comparison instead of reading past the results.
    for (std::size_t i = 0; i < messages.size() && i < python.size(); ++i) {
        TIdEMailAddressList list;
        list.ParseHeaderList(values[i], true);
        std::string ours;
        for (const auto& item : list)
            ours += (ours.empty() ? "" : "\n") + item->Name() + "\t" + item->Address();
        EXPECT_EQ(ours, python[i].value_or("(none)")) << values[i];
    }
}

// Reading index 0 of an empty list, index 2 of two items, or index -1 throws EIdException rather
// than returning an item.
TEST(EMailAddressList, IndexErrorsCopiesAndDelete) {
    TIdEMailAddressList list;
    EXPECT_THROW(list[0], EIdException);
    list.ParseList("a@b, N <c@d>");
    EXPECT_THROW(list[2], EIdException);
    EXPECT_THROW(list.Items(-1), EIdException);

    // AddItems appends copies: other holds first@x plus the two parsed items, and renaming
    // other[2] leaves list[1] as "N".
    TIdEMailAddressList other;
    other.Add().SetAddress("first@x");
    other.AddItems(list);
    ASSERT_EQ(other.Count(), 3);
    EXPECT_EQ(other[2].Name(), "N");
    other[2].SetName("changed");
    EXPECT_EQ(list[1].Name(), "N");  // copies, not shared items

    list.Assign(other);
    EXPECT_EQ(Entries(list), Entries(other));
    // Adding a list to itself doubles it, so the three items copied in by Assign become 6.
    list.AddItems(list);
    EXPECT_EQ(list.Count(), 6);
    // Delete(0) removes first@x, so a@b moves to the front; with five items left, index 5 is out
    // of range and throws.
    list.Delete(0);
    EXPECT_EQ(list[0].Address(), "a@b");
    EXPECT_THROW(list.Delete(5), EIdException);
}

}  // namespace
