/*
 * Checks the pipeline's naming and routing rules as functions of plain values. These rules cover
 * message numbers and their hex form, the time text that begins stored names, address splitting,
 * folder names from local parts, and names for detached attachments with their collision counter
 * and byte limit. They also cover the detach decision and domain list, recipient routing, what the
 * message display shows, and which names count as the pipeline's own work files. Most tests are
 * tables of cases run through one function, with the input echoed on failure.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <set>

#include "Platform/IdDateTime.h"
#include "Platform/IdStrings.h"
#include "app/PipelineRules.h"

namespace {

// Whole days plus the fraction of the day. A failed encode is reported, and the sum goes on with 0
// for that part. 1899-12-30 is day 0, so noon on that day is 0.5.
double EncodeDateTime(int AYear, int AMonth, int ADay, int AHour, int AMinute, int ASecond, int AMilli) {
    TDateTime d = 0, t = 0;
    EXPECT_TRUE(Id::TryEncodeDate(AYear, AMonth, ADay, d));
    EXPECT_TRUE(Id::TryEncodeTime(AHour, AMinute, ASecond, AMilli, t));
    return d + t;
}

// The value is the draw plus one, kept to its low 32 bits and read as signed. So 2147483647 wraps
// to -2147483648, and 4294967287 (0xFFFFFFF7) becomes 0xFFFFFFF8, which is -8. HexForm pads
// non-negative values to 12 digits and writes negative ones as 16-digit two's complement.
TEST(MessageNumber, DrawIsWidenedAsSigned32BitAndHexFormPadsOrTakesTwosComplement) {
    struct Case {
        uint64_t draw;
        int64_t v;
        std::string hex;
    } cases[] = {
        {0, 1, "000000000001"},
        {0x4A3F19C1, 0x4A3F19C2, "00004A3F19C2"},
        {2147483646, 2147483647, "00007FFFFFFF"},
        {2147483647, -2147483648LL, "FFFFFFFF80000000"},
        {0x9A3C00D0, int64_t(int32_t(0x9A3C00D1u)), "FFFFFFFF9A3C00D1"},
        {4294967287ULL, -8, "FFFFFFFFFFFFFFF8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.draw);
        EXPECT_EQ(MessageNumberFromDraw(c.draw), c.v);
        EXPECT_EQ(HexForm(c.v), c.hex);
    }
    // Collision counters and wider values keep growing past 12 digits.
    EXPECT_EQ(HexForm(0x123456789ABCDLL), "123456789ABCD");
    for (int i = 0; i < 20; ++i) {
        // Drawn values lie in 1..2147483647 or -2147483648..-8, so 0 and -7..-1 never come out of
        // a draw.
        int64_t v = DrawMessageNumber();
        EXPECT_TRUE((v >= 1 && v <= 2147483647) || (v >= -2147483648LL && v <= -8)) << v;
    }
    // Seeds a millisecond apart (a second draw for a taken name) give
    // different numbers, spread over the whole range.
    EXPECT_EQ(MessageNumberFromSeed(0), 1);
    EXPECT_EQ(MessageNumberFromSeed(1), 134775814);
    std::set<int64_t> seen;
    int negative = 0;
    // 86400000 is the number of milliseconds in a day, walked in steps of 997 so that neighbouring
    // seeds differ.
    for (uint32_t seed = 0; seed < 86400000; seed += 997) {
        const int64_t v = MessageNumberFromSeed(seed);
        seen.insert(v);
        negative += v < 0;
    }
    // 86400000 / 997 is 86659 in integer division, and with seed 0 that makes 86660 seeds. An
    // equal set size therefore means every seed gave its own number.
    EXPECT_EQ(seen.size(), 86400000u / 997 + 1);
    // Between 45 and 55 percent negative shows the values cover both halves of the signed range.
    EXPECT_NEAR(double(negative) / double(seen.size()), 0.5, 0.05);
}

TEST(StoredName, TimeTextHas15DigitsAndAFourDigitExponent) {
    // 2024-03-15 14:30:15.123 is day 45366 plus 0.60434170139 of a day.
    const double t = EncodeDateTime(2024, 3, 15, 14, 30, 15, 123);
    EXPECT_NEAR(t, 45366.60434170139, 1e-9);
    // TimeText writes 15 significant digits, rounded, then an E, the exponent's sign and four
    // exponent digits. With blank set, a space goes before non-negative values, and a minus takes
    // that place for negative ones.
    struct Case {
        double value;
        bool blank;
        std::string text;
    } cases[] = {
        {t, false, "4.53666043417014E+0004"},
        {t, true, " 4.53666043417014E+0004"},
        {EncodeDateTime(1899, 12, 30, 12, 0, 0, 0), false, "5.00000000000000E-0001"},
        {EncodeDateTime(1899, 12, 30, 0, 0, 0, 0), true, " 0.00000000000000E+0000"},
        {1.234567890123456, false, "1.23456789012346E+0000"},  // rounded at the 15th digit
        {-0.5, true, "-5.00000000000000E-0001"},               // the sign takes the blank's place
        {EncodeDateTime(2000, 1, 1, 0, 0, 0, 0), false, "3.65260000000000E+0004"},
    };
    for (const auto& c : cases) EXPECT_EQ(TimeText(c.value, c.blank), c.text) << c.value;
    // A stored name is the unblanked 22-character time text, then HexForm with 12 or 16 digits,
    // then ".eml", with no separator.
    EXPECT_EQ(StoredName(t, 0x4A3F19C2), "4.53666043417014E+000400004A3F19C2.eml");
    EXPECT_EQ(StoredName(t, -8), "4.53666043417014E+0004FFFFFFFFFFFFFFF8.eml");
}

// Blanks around pieces are dropped, and blanks inside separate like the delimiter. Quotes hold a
// delimiter or blank, and a doubled quote inside quotes gives one quote. An unclosed quote runs to
// the end, and text after a NUL byte is dropped.
TEST(Split, PiecesAtDelimiterBlanksAndQuotes) {
    struct Case {
        std::string text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"scans@office.example", {"scans", "office.example"}},
        {"  scans@office.example \t", {"scans", "office.example"}},
        {"a @ b", {"a", "b"}},
        {"a@", {"a", ""}},
        {"@b", {"", "b"}},
        {"a@b@c", {"a", "b", "c"}},
        {"a b@c", {"a", "b", "c"}},
        {"\"x@y z\"@d", {"x@y z", "d"}},
        {"\"a\"\"b\"@d", {"a\"b", "d"}},
        {"\"open@d", {"open@d"}},
        {"nodomain", {"nodomain"}},
        {"", {}},
        {"   ", {}},
        {std::string("a@b\0c@d", 7), {"a", "b"}},
    };
    for (const auto& c : cases) {
        // The list starts non-empty, so the test also shows Split replaces what it held.
        TStrings list{"left over"};
        Split('@', c.text, list);
        EXPECT_EQ(list.Items(), c.pieces) << "[" << c.text << "]";
    }
}

TEST(FolderNameOf, LocalPartBecomesExactlyOneFolderName) {
    struct Case {
        std::string local;
        std::string folder;
    } cases[] = {
        {"scans", "scans"},
        {"Scans.Team-1", "Scans.Team-1"},
        {"", "_"},
        {".", "_"},
        {"..", "__"},
        {"...", "..."},
        {"../etc", ".._etc"},
        {"/abs", "_abs"},
        {"a\\b:c*d?e\"f<g>h|i", "a_b_c_d_e_f_g_h_i"},
        {std::string("a\0b", 3), "a_b"},
    };
    for (const auto& c : cases) EXPECT_EQ(FolderNameOf(c.local), c.folder) << "[" << c.local << "]";
}

// Runs the attachment names of one message into a folder that already holds
// AExisting; every saved name is added to the folder.
std::vector<std::string> SaveNames(int64_t V, const std::vector<std::string>& AFilenames,
                                   std::set<std::string>& AFolder) {
    std::vector<std::string> saved;
    for (const auto& f : AFilenames) {
        saved.push_back(
            DetachedAttachmentName(f, V, [&](const std::string& n) { return AFolder.count(n) > 0; }));
        AFolder.insert(saved.back());
    }
    return saved;
}

// Names are stem, HexForm(V), any (k) mark, then the extension. A candidate is also taken when its
// .pdf twin exists. After each name V is one above its mark, so report00004A3F19C2.pdf, with no
// mark, leaves V at 1 for the next attachment.
TEST(DetachedAttachmentName, NameRulesWithCollisionsAndThePdfTwin) {
    struct Case {
        const char* what;
        int64_t v;
        std::vector<std::string> existing;
        std::vector<std::string> filenames;
        std::vector<std::string> saved;
    } cases[] = {
        {"three equal names into an empty folder",
         0x4A3F19C2,
         {},
         {"report.pdf", "report.pdf", "report.pdf"},
         {"report00004A3F19C2.pdf", "report000000000001.pdf", "report000000000001(1).pdf"}},
        {"the counter of the previous search names the next attachment",
         0x4A3F19C2,
         {},
         {"invoice.pdf", "notes.txt"},
         {"invoice00004A3F19C2.pdf", "notes000000000001.txt"}},
        {"a second, equal message into the same folder",
         0xB1F00,
         {"invoice00004A3F19C2.pdf", "notes000000000001.txt"},
         {"invoice.pdf", "notes.txt"},
         {"invoice0000000B1F00.pdf", "notes000000000001(1).txt"}},
        {"an existing .pdf twin makes the candidate taken",
         0x4A3F19C2,
         {"invoice00004A3F19C2.pdf"},
         {"invoice.doc"},
         {"invoice00004A3F19C2(1).doc"}},
        {"the twin of a name without extension",
         0x4A3F19C2,
         {"README00004A3F19C2.pdf", "README00004A3F19C2(1)"},
         {"README"},
         {"README00004A3F19C2(2)"}},
        {"encoded-word residue is removed",
         0x4A3F19C2,
         {},
         {"=_utf-8_Q_Rechnung_=.pdf", "=_UTF-8_B_abc_=.PDF"},
         {"-8_Q_Rechnung00004A3F19C2.pdf", "-8_B_abc000000000001.PDF"}},
        {"names stay inside the folder",
         -8,
         {},
         {"a/../b.txt", "..", ""},
         {"a_.._bFFFFFFFFFFFFFFF8.txt", ".000000000001.", "000000000001"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from its own folder, holding only its existing names.
        std::set<std::string> folder(c.existing.begin(), c.existing.end());
        EXPECT_EQ(SaveNames(c.v, c.filenames, folder), c.saved);
    }
}

// The bare candidate and marks (1) and (2) are taken, so (3) is chosen and V is left at 3 + 1 = 4.
TEST(DetachedAttachmentName, CounterEndsOneAboveTheTakenNames) {
    std::set<std::string> folder{"x00004A3F19C2.txt", "x00004A3F19C2(1).txt", "x00004A3F19C2(2).txt"};
    int64_t v = 0x4A3F19C2;
    EXPECT_EQ(DetachedAttachmentName("x.txt", v, [&](const std::string& n) { return folder.count(n) > 0; }),
              "x00004A3F19C2(3).txt");
    EXPECT_EQ(v, 4);
}

// Checks byte structure only. The lead byte sets how many continuation bytes follow: none below
// 0x80, one from 0xC2, two from 0xE0, three from 0xF0. Bytes 0x80 to 0xC1 cannot lead, and each
// continuation byte must match 10xxxxxx.
bool IsUtf8(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        // 9 marks a byte that cannot start a character.
        const std::size_t n = c < 0x80 ? 0 : c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 ? 1 : 9;
        // i + n must stay below the size, so a character cut off at the end fails.
        if (n == 9 || i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n + 1;
    }
    return true;
}

std::string Repeat(const std::string& AText, int ACount) {
    std::string r;
    for (int i = 0; i < ACount; ++i) r += AText;
    return r;
}

// With a 12-digit hex part and ".pdf", 239 stem bytes make 255 in all, the most these cases let
// fit. Longer stems lose bytes from their end, whole characters at a time, and a (k) mark takes
// its room from the stem as well.
TEST(DetachedAttachmentName, LongNamesAreShortenedToFitWithTheirExtension) {
    const std::string hex = "00004A3F19C2";
    const std::string e2 = "\xC3\xA9", e4 = "\xF0\x9F\x93\x84";  // two- and four-byte characters
    const std::string a = "a";
    struct Case {
        const char* what;
        std::string filename;
        int taken;               // how many earlier candidates the folder holds
        std::string stem, tail;  // expected: stem + H(V) + tail
    } cases[] = {
        {"fits exactly", Repeat(a, 239) + ".pdf", 0, Repeat(a, 239), ".pdf"},
        {"one byte over", Repeat(a, 240) + ".pdf", 0, Repeat(a, 239), ".pdf"},
        {"the (k) mark takes room too", Repeat(a, 239) + ".pdf", 1, Repeat(a, 236), "(1).pdf"},
        {"two-byte characters are not split", "x" + Repeat(e2, 200) + ".docx", 0, "x" + Repeat(e2, 118),
         ".docx"},
        {"four-byte characters are not split", "ab" + Repeat(e4, 80) + ".txt", 0, "ab" + Repeat(e4, 59),
         ".txt"},
        {"an extension that leaves no room is part of the stem", "a." + Repeat("x", 300), 0,
         "a." + Repeat("x", 241), ""},
        {"a short name is untouched", "short.pdf", 0, "short", ".pdf"},
    };
    // In the two-byte case, x plus 118 characters is 237 bytes, and adding 12 and ".docx" makes
    // 254, while a 119th character would reach 256. In the four-byte case, 2 + 59*4 + 12 + 4 =
    // 254, and a 60th character gives 258. A 301-byte extension cannot fit, so it joins the stem:
    // "a." plus 241 x is 243, plus 12 is 255.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::set<std::string> folder;
        int64_t v = 0x4A3F19C2;
        std::string name;
        // Runs taken + 1 times, each name joining the folder, so the last call sees that many
        // earlier candidates taken. v is reset each time because every call moves it.
        for (int k = 0; k <= c.taken; ++k) {
            name = DetachedAttachmentName(c.filename, v,
                                          [&](const std::string& n) { return folder.count(n) > 0; });
            folder.insert(name);
            v = 0x4A3F19C2;
        }
        EXPECT_EQ(name, c.stem + hex + c.tail);
        EXPECT_LE(name.size(), MaxFileNameBytes);
        EXPECT_TRUE(IsUtf8(name));
    }
}

// Each call starts from V = 7 and must give a new name that ends in .pdf, fits the limit and
// leaves V at k + 1. The stem shrinks as the mark grows: 236 + 12 + 3 + 4 and 234 + 12 + 5 + 4 are
// both 255.
TEST(DetachedAttachmentName, CollisionsOfShortenedNamesStayWithinTheLimit) {
    std::set<std::string> folder;
    const std::string filename = std::string(300, 'r') + ".pdf";
    for (int k = 0; k < 120; ++k) {
        int64_t v = 7;
        const std::string name =
            DetachedAttachmentName(filename, v, [&](const std::string& n) { return folder.count(n) > 0; });
        ASSERT_LE(name.size(), MaxFileNameBytes) << name;
        ASSERT_EQ(name.substr(name.size() - 4), ".pdf");
        ASSERT_TRUE(folder.insert(name).second) << name;
        EXPECT_EQ(v, k + 1);
    }
    EXPECT_EQ(folder.count(std::string(236, 'r') + "000000000007(1).pdf"), 1u);
    EXPECT_EQ(folder.count(std::string(234, 'r') + "000000000007(119).pdf"), 1u);
}

// With no relay host, blank included, every message is detached. With a relay host, the recipient
// domain must equal a listed domain exactly, case included, and an empty domain matches only an
// empty setting.
TEST(DetachDecision, DetachWithoutRelayHostOrForTheDetachDomainExactly) {
    struct Case {
        std::string host, domain, detachDomain;
        bool detach;
    } cases[] = {
        {"", "anywhere.example", "office.example", true},
        {" \t ", "anywhere.example", "office.example", true},
        {"relay.example", "office.example", "office.example", true},
        {"relay.example", "Office.Example", "office.example", false},
        {"relay.example", "other.example", "office.example", false},
        {"relay.example", "", "", true},
        {"relay.example", "other.example", "", false},
        {"relay.example", "branch.example", "office.example, branch.example", true},
        {"relay.example", "branch.example", " office.example\tbranch.example ", true},
        {"relay.example", "office.example", "office.example,,branch.example", true},
        {"relay.example", "branch", "office.example, branch.example", false},
        {"relay.example", "", "office.example, branch.example", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DetachDecision(c.host, c.domain, c.detachDomain), c.detach)
            << "[" << c.host << "] " << c.domain << " vs " << c.detachDomain;
}

// Commas, blanks and tabs all separate, and empty pieces are dropped.
TEST(DetachDomainList, CommasAndBlanksSeparate) {
    struct Case {
        std::string setting;
        std::vector<std::string> domains;
    } cases[] = {
        {"", {}},
        {" , ", {}},
        {"office.example", {"office.example"}},
        {"a.example,b.example c.example\t d.example", {"a.example", "b.example", "c.example", "d.example"}},
        {",a.example,,", {"a.example"}},
    };
    for (const auto& c : cases) EXPECT_EQ(DetachDomainList(c.setting), c.domains) << c.setting;
}

// A quoted "a@b" is one piece under Split, so it has no domain.
TEST(AddressHasDomain, ASecondPieceThatIsNotEmpty) {
    struct Case {
        std::string address;
        bool has;
    } cases[] = {
        {"a@b.example", true}, {"postmaster", false}, {"a@", false}, {"", false}, {"\"a@b\"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(AddressHasDomain(c.address), c.has) << c.address;
}

// Every address once; local ones by folder (one folder per local part,
// its recipients in RCPT order), the others relayed in RCPT order.
TEST(RouteRecipients, EveryRecipientOnceLocalByFolderOthersRelayed) {
    using TFolderList = std::vector<std::pair<std::string, std::vector<std::string>>>;
    // Every case routes against the detach domains office.example and branch.example. Duplicates
    // are removed by exact text, so C@ and c@ differ. Local parts with the same FolderNameOf share
    // a folder, as a/b and a_b do.
    struct Case {
        const char* what;
        std::string host;
        std::vector<std::string> recipients;
        TFolderList folders;
        std::vector<std::string> outside, noDomain;
    } cases[] = {
        {"no relay host: all local",
         "",
         {"a@x.example", "b@y.example", "postmaster"},
         {{"a", {"a@x.example"}}, {"b", {"b@y.example"}}, {"postmaster", {"postmaster"}}},
         {},
         {}},
        {"mixed",
         "relay.example",
         {"carol@client.example", "alice@office.example", "dave@branch.example"},
         {{"alice", {"alice@office.example"}}, {"dave", {"dave@branch.example"}}},
         {"carol@client.example"},
         {}},
        {"one local part, two domains, a duplicate",
         "relay.example",
         {"alice@branch.example", "alice@office.example", "alice@branch.example"},
         {{"alice", {"alice@branch.example", "alice@office.example"}}},
         {},
         {}},
        {"duplicates relayed once",
         "relay.example",
         {"c@client.example", "c@client.example", "C@client.example"},
         {},
         {"c@client.example", "C@client.example"},
         {}},
        {"local parts that make one folder name",
         "",
         {"a/b@x", "a_b@y", ".@z"},
         {{"a_b", {"a/b@x", "a_b@y"}}, {"_", {".@z"}}},
         {},
         {}},
        {"no domain with a relay host",
         "relay.example",
         {"postmaster", "a@", "b@office.example"},
         {{"b", {"b@office.example"}}},
         {},
         {"postmaster", "a@"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TRecipientRoutes routes =
            RouteRecipients(c.recipients, c.host, "office.example branch.example");
        TFolderList folders;
        std::vector<std::string> local;
        for (const TRecipientFolder& f : routes.Folders) {
            folders.emplace_back(f.Name, f.Recipients);
            local.insert(local.end(), f.Recipients.begin(), f.Recipients.end());
        }
        EXPECT_EQ(folders, c.folders);
        // The same addresses, in RCPT order.
        EXPECT_TRUE(
            std::is_permutation(local.begin(), local.end(), routes.Local.begin(), routes.Local.end()));
        // Local itself keeps RCPT order: each address first appears in the recipient list after
        // the one before it.
        for (std::size_t i = 1; i < routes.Local.size(); ++i)
            EXPECT_LT(std::find(c.recipients.begin(), c.recipients.end(), routes.Local[i - 1]),
                      std::find(c.recipients.begin(), c.recipients.end(), routes.Local[i]));
        EXPECT_EQ(routes.Outside, c.outside);
        EXPECT_EQ(routes.NoDomain, c.noDomain);
    }
}

// The type is compared without regard to case, and a part not flagged as text is not shown, even
// as text/plain.
TEST(ShowsInMessageDisplay, OnlyTextPartsOfTypeTextPlain) {
    struct Case {
        std::string type;
        bool isText, shown;
    } cases[] = {
        {"text/plain", true, true},
        {"Text/PLAIN", true, true},
        {"text/plain", false, false},
        {"text/html", true, false},
        {"multipart/alternative", true, false},
    };
    for (const auto& c : cases) EXPECT_EQ(ShowsInMessageDisplay(c.type, c.isText), c.shown) << c.type;
}

}  // namespace

namespace {

// Start-up removes what a killed run left; a name of anyone else's must
// never match, or a user's file would go.
TEST(PipelineRules, WorkNamesAreOnlyThePipelinesOwn) {
    // A work name is time text followed by hex form, plus the given extension exactly. A wrong or
    // missing extension, a hex part of 5 or 17 digits, a trailing letter, or a time text one
    // character short all fail, while negative time and number forms match.
    const std::string t = TimeText(46000.5), h = HexForm(0x4A3F19C2);
    struct {
        std::string name, ext;
        bool match;
    } rows[] = {
        {t + h, "", true},
        {t + h + ".eml", ".eml", true},
        {TimeText(-1.25) + HexForm(-5), "", true},
        {t + h + ".eml", "", false},
        {t + h, ".eml", false},
        {"alice", "", false},
        {"report.eml", ".eml", false},
        {t + "12345", "", false},
        {t + h + "x", "", false},
        {t.substr(1) + h, "", false},
        {t + h + "00000", "", false},
    };
    for (const auto& row : rows) EXPECT_EQ(IsWorkName(row.name, row.ext), row.match) << row.name;
}

}  // namespace
