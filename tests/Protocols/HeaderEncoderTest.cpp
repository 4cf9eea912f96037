/*
 * Checks how header values and mailboxes are written. EncodeHeaderValue leaves words that can stay
 * plain and turns the rest into encoded words, folded with CR LF and a blank. FormatMailbox and
 * FormatMailboxList quote or encode display names around addresses. HeaderCodingForLocale and
 * ChooseHeaderCoding pick charset, encoding letter and transfer from a locale and then a message
 * hook, and ShiftJisToJis converts Shift_JIS for ISO-2022-JP headers. Results are compared with
 * tables, the project's DecodeHeaderWords, python3's email package and iconv.
 */
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "Platform/IdCharset.h"
#include "Platform/IdLocale.h"
#include "Protocols/IdCoderHeader.h"
#include "Protocols/IdMessage.h"
#include "PythonEmail.h"

namespace {

// An empty set: no character beyond those the encoder always treats specially forces a word to be
// encoded.
constexpr std::string_view kNoSpecials;
// Passed where a value becomes a display name; a word holding any of these is encoded, as "Smith,"
// is below.
constexpr std::string_view kAddressSpecials = "()[]<>:;.,@\\\"";

struct EncodeRow {
    std::string in;
    char encoding;
    std::string charset;
    std::string out;
    // encoding is 'B', 'Q' or '8', where '8' leaves the value unencoded in these tables.
    std::string_view specials = kNoSpecials;
    TTransfer transfer = trEightBit;
};

void ExpectRows(const std::vector<EncodeRow>& ARows) {
    for (const auto& r : ARows)
        EXPECT_EQ(EncodeHeaderValue(r.in, r.specials, r.encoding, r.transfer, r.charset), r.out)
            << "in: " << r.in << " (" << r.encoding << ")";
}

// The words of an encoded value: the CR LF + blank folds split a run.
std::vector<std::string> Folds(const std::string& AText) {
    // Splits at CR LF followed by a blank, the fold put between encoded words. Text without a fold
    // gives one element, so empty text gives {""}.
    std::vector<std::string> r;
    std::size_t start = 0, pos;
    while ((pos = AText.find("\r\n ", start)) != std::string::npos) {
        r.push_back(AText.substr(start, pos - start));
        start = pos + 3;
    }
    r.push_back(AText.substr(start));
    return r;
}

// Runs a python3 script that reads one hex-encoded input per line and prints
// one hex-encoded answer per line; returns the answers.
std::vector<std::string> AskPython(const std::string& AScript, const std::vector<std::string>& AInputs) {
    char dir[] = "/tmp/tarvix-header-XXXXXX";
    if (!mkdtemp(dir)) {
        ADD_FAILURE() << "mkdtemp";
        return {};
    }
    const std::string script = std::string(dir) + "/ask.py", input = std::string(dir) + "/in.txt";
    std::ofstream(script) << "import sys\n" << AScript;
    {
        std::ofstream in(input);
        // Hex lines let any bytes, newlines included, pass through the line-based pipe; the script
        // gets "import sys" put before it.
        for (const auto& s : AInputs) in << pyemail::Hex(s) << '\n';
    }
    std::vector<std::string> answers;
    const std::string cmd = "python3 " + script + " < " + input;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        // Each line is cut at its newline with strcspn before it is unhexed.
        while (std::fgets(buf, sizeof buf, p))
            answers.push_back(pyemail::Unhex(std::string(buf, strcspn(buf, "\n"))));
        EXPECT_EQ(pclose(p), 0) << "python3 failed";
    }
    std::remove(script.c_str());
    std::remove(input.c_str());
    rmdir(dir);
    // A count mismatch fails the test, and resize then pads or trims so callers can index answers
    // by input position.
    EXPECT_EQ(answers.size(), AInputs.size());
    answers.resize(AInputs.size());
    return answers;
}

TEST(EncodeHeaderValue, OnlyWordsThatNeedItAreEncoded) {
    // Latin-1 bytes go out in the given charset, while valid UTF-8 is labelled UTF-8 even when
    // KOI8-R is asked for. In Q a blank inside a run becomes "_", and "_", "?", "=" and TAB are
    // escaped. For "é  " the run reaches the end of the value, so both blanks fall inside it as
    // "__". Control bytes such as 0x01 and DEL force encoding; a plain "=", "_" or "?" does not.
    ExpectRows({
        {"Gr\xFC\xDF"
         "e Welt",
         'Q', "ISO-8859-1", "=?ISO-8859-1?Q?Gr=FC=DFe?= Welt"},
        {"Grüße Welt", 'Q', "ISO-8859-1", "=?UTF-8?Q?Gr=C3=BC=C3=9Fe?= Welt"},
        {"Grüße Welt", 'B', "KOI8-R", "=?UTF-8?B?R3LDvMOfZQ==?= Welt"},
        // Neighbours share one run, the blank between them encoded.
        {"Gr\xFC\xDF"
         "e W\xE4lt",
         'Q', "ISO-8859-1", "=?ISO-8859-1?Q?Gr=FC=DFe_W=E4lt?="},
        {"a é b é", 'Q', "ISO-8859-1", "a =?UTF-8?Q?=C3=A9?= b =?UTF-8?Q?=C3=A9?="},
        {"  é", 'B', "ISO-8859-1", "  =?UTF-8?B?w6k=?="},
        {"é  ", 'Q', "ISO-8859-1", "=?UTF-8?Q?=C3=A9__?="},  // the run closes at the end of the value
        {"é\té", 'Q', "ISO-8859-1", "=?UTF-8?Q?=C3=A9=09=C3=A9?="},
        {"é_a?b=c", 'Q', "ISO-8859-1", "=?UTF-8?Q?=C3=A9=5Fa=3Fb=3Dc?="},
        {"a\x01"
         "b c",
         'Q', "ISO-8859-1", "=?ISO-8859-1?Q?a=01b?= c"},
        {"del\x7F", 'B', "ISO-8859-1", "=?ISO-8859-1?B?ZGVsfw==?="},
        {"", 'Q', "ISO-8859-1", ""},
        {"a=b c_d e?f", 'Q', "ISO-8859-1", "a=b c_d e?f"},  // no encoded word in it: "=" is harmless
    });
}

TEST(EncodeHeaderValue, SpecialsNeedEncoding) {
    // A word holding a passed special is encoded, so "a.b" with "." gives "=2E". The same text
    // with no specials stays plain.
    ExpectRows({
        {"a.b c", 'Q', "ISO-8859-1", "=?ISO-8859-1?Q?a=2Eb?= c", "."},
        {"a.b c", 'Q', "ISO-8859-1", "a.b c", kNoSpecials},
        {"Smith, John", 'Q', "ISO-8859-1", "=?ISO-8859-1?Q?Smith=2C?= John", kAddressSpecials},
        {"<x@y>", 'B', "ISO-8859-1", "=?ISO-8859-1?B?PHhAeT4=?=", kAddressSpecials},
    });
}

// Text that the reader would take for encoded words is itself encoded, so that
// it arrives as written; "=" counts only when decoding would change the value.
TEST(EncodeHeaderValue, TextThatReadsAsEncodedWords) {
    ExpectRows({
        {"Re: =?iso-8859-1?q?caf=E9?= ok", 'Q', "ISO-8859-1",
         "Re: =?ISO-8859-1?Q?=3D=3Fiso-8859-1=3Fq=3Fcaf=3DE9=3F=3D?= ok"},
        // Then every word with an "=" is encoded, the run spanning both.
        {"a=b =?utf-8?B?w6k=?=", 'B', "ISO-8859-1", "=?ISO-8859-1?B?YT1iID0/dXRmLTg/Qj93Nms9Pz0=?="},
        {"=?x-unknown?q?abc?= stays", 'Q', "ISO-8859-1", "=?x-unknown?q?abc?= stays"},
    });
    // DecodeHeaderWords must give each value back, including look-alikes glued to other
    // characters.
    for (const std::string v : {"Re: =?iso-8859-1?q?caf=E9?= ok", "x=?utf-8?q?a?=y =?utf-8?q?b?="})
        EXPECT_EQ(DecodeHeaderWords(EncodeHeaderValue(v, "", 'Q', trEightBit, "ISO-8859-1")), v);
}

TEST(EncodeHeaderValue, PlainAsciiComesBackAsItIsHoweverLong) {
    std::string subject;
    // 300 short words and one 2000-character word of plain ASCII stay as they are with every
    // letter and with the ISO-2022-JP transfer when no word limit is passed.
    for (int i = 0; i < 300; ++i) subject += "word" + std::to_string(i) + " ";
    subject += std::string(2000, 'x');
    for (char e : {'B', 'Q', '8'})
        EXPECT_EQ(EncodeHeaderValue(subject, "", e, trEightBit, "ISO-8859-1"), subject) << e;
    EXPECT_EQ(EncodeHeaderValue(subject, "", 'B', trIso2022Jp, "ISO-2022-JP"), subject);
}

TEST(EncodeHeaderValue, EightBitHeadersAreNotEncoded) {
    const std::string latin1 =
        "Gr\xFC\xDF"
        "e =?iso-8859-1?q?x?=";
    // '8' leaves 8-bit bytes and encoded-word look-alikes as they are, and the limit of 5 does not
    // apply to it.
    EXPECT_EQ(EncodeHeaderValue(latin1, ".", '8', trEightBit, "ISO-8859-1", 5), latin1);
    EXPECT_EQ(EncodeHeaderValue("日本", "", '8', trIso2022Jp, "ISO-2022-JP"), "日本");
    // Shift_JIS still becomes ISO-2022-JP.
    EXPECT_EQ(EncodeHeaderValue("\x93\xFA\x96\x7B", "", '8', trIso2022Jp, "ISO-2022-JP"),
              "\x1b$BF|K\\\x1b(B");
}

TEST(EncodeHeaderValue, JapaneseText) {
    // Shift_JIS "日本" goes out as ISO-2022-JP; the reader brings it back as UTF-8.
    const std::string sjis = "\x93\xFA\x96\x7B";
    // The B word carries the converted bytes labelled ISO-2022-JP, and the plain "x" stays outside
    // it.
    const std::string out = EncodeHeaderValue(sjis + " x", "", 'B', trIso2022Jp, "ISO-2022-JP");
    EXPECT_EQ(out, "=?ISO-2022-JP?B?GyRCRnxLXBsoQg==?= x");
    EXPECT_EQ(DecodeHeaderWords(out), "日本 x");
    // UTF-8 text is labelled as such and left unconverted.
    EXPECT_EQ(EncodeHeaderValue("日本 x", "", 'B', trIso2022Jp, "ISO-2022-JP"), "=?UTF-8?B?5pel5pys?= x");
}

// A run longer than AMaxWord cannot be folded, so it is encoded (and folded as words).
TEST(EncodeHeaderValue, OverlongRunsAreEncodedWhenAsked) {
    const std::string url = "see https://example.com/" + std::string(1200, 'a') + " ok";
    // A limit of 0 leaves even a 1200-character run plain.
    EXPECT_EQ(EncodeHeaderValue(url, "", 'Q', trEightBit, "ISO-8859-1", 0), url);
    // "abcde" has 5 characters and stays plain at a limit of 5. "abcdef" has 6 and is encoded,
    // while "gh" stays plain.
    EXPECT_EQ(EncodeHeaderValue("abcde fgh", "", 'Q', trEightBit, "ISO-8859-1", 5), "abcde fgh");
    EXPECT_EQ(EncodeHeaderValue("abcdef gh", "", 'Q', trEightBit, "ISO-8859-1", 5),
              "=?ISO-8859-1?Q?abcdef?= gh");
    for (char e : {'B', 'Q'}) {
        const std::string out = EncodeHeaderValue(url, "", e, trEightBit, "ISO-8859-1", 78);
        EXPECT_TRUE(out.starts_with("see =?ISO-8859-1?")) << out.substr(0, 40);
        EXPECT_TRUE(out.ends_with("?= ok"));
        // 998 characters is the line limit the test holds each folded line to.
        for (const auto& line : Folds(out)) EXPECT_LE(line.size(), 998u);
        EXPECT_EQ(DecodeHeaderWords(out), url) << e;
    }
}

TEST(EncodeHeaderValue, FoldsAt75Characters) {
    // Latin-1: 14 groups of 4 fit between "=?ISO-8859-1?B?" and "?=" (73 characters).
    const std::string latin1(100, '\xE9');
    const std::string b = EncodeHeaderValue(latin1, "", 'B', trEightBit, "ISO-8859-1");
    std::string word1 = "=?ISO-8859-1?B?";
    for (int i = 0; i < 14; ++i) word1 += "6enp";
    word1 += "?=";
    EXPECT_TRUE(b.starts_with(word1 + "\r\n =?ISO-8859-1?B?6enp")) << b;
    EXPECT_EQ(Folds(b).size(), 3u);
    // Q: "=E9" pieces of 3; 19 fit beside the 17 characters of word start and end (74).
    const std::string q = EncodeHeaderValue(latin1, "", 'Q', trEightBit, "ISO-8859-1");
    std::string qword1 = "=?ISO-8859-1?Q?";
    for (int i = 0; i < 19; ++i) qword1 += "=E9";
    EXPECT_TRUE(q.starts_with(qword1 + "?=\r\n =?ISO-8859-1?Q?=E9")) << q;
    // A twentieth Q piece would make 77 characters, so each word must close with "?=" within 75.
    for (const std::string& out : {b, q}) {
        for (const auto& word : Folds(out)) {
            EXPECT_LE(word.size(), 75u) << word;
            EXPECT_TRUE(word.ends_with("?=")) << word;
        }
        // Decoding gives the UTF-8 form of the Latin-1 text, not the original bytes.
        EXPECT_EQ(DecodeHeaderWords(out), Id::BytesToUtf8(latin1, "ISO-8859-1"));
    }
}

// No encoded word ends inside a UTF-8 character: each one decodes on its own.
TEST(EncodeHeaderValue, Utf8WordsHoldWholeCharacters) {
    const std::string samples[] = {"é", "€", "😀", "aé€😀"};
    for (const auto& sample : samples) {
        // Counts from 1 to 40 move the fold point through every offset of two-, three- and
        // four-byte characters.
        for (int count = 1; count <= 40; ++count) {
            std::string text;
            for (int i = 0; i < count; ++i) text += sample;
            for (char e : {'B', 'Q'}) {
                const std::string out = EncodeHeaderValue(text, "", e, trEightBit, "ISO-8859-1");
                for (const auto& word : Folds(out)) {
                    EXPECT_LE(word.size(), 75u) << word;
                    const std::string decoded = DecodeHeaderWords(word);
                    // A word cut inside a character would either decode to invalid UTF-8 or be
                    // left undecoded, still starting with "=?"; both cases fail here.
                    EXPECT_TRUE(!decoded.starts_with("=?") && Id::IsUtf8(decoded)) << word;
                }
                EXPECT_EQ(DecodeHeaderWords(out), text) << e << " " << count;
            }
        }
    }
    // 15 euro signs fill a B word exactly (45 bytes, 60 characters of base64).
    const std::string euros = EncodeHeaderValue(std::string("€€€€€€€€€€€€€€€€"), "", 'B', trEightBit, "");
    EXPECT_EQ(Folds(euros).size(), 2u);
    EXPECT_EQ(Folds(euros)[0].size(), 72u);
    EXPECT_EQ(Folds(euros)[1], "=?UTF-8?B?4oKs?=");
}

// What the reader decodes is what was encoded, at every fold point.
TEST(EncodeHeaderValue, RoundTripsThroughTheReader) {
    const std::string pieces[] = {"a", " ", "é", "€", "Zoë", "日本語", "x_y", "a?b", "=", "\t", "Ω.", "\x01"};
    const std::string charsets[] = {"ISO-8859-1", "KOI8-R", "csEUCKR", "ISO-2022-JP", "windows-1251"};
    int checked = 0;
    for (int length = 0; length < 160; ++length) {
        std::string text;
        // (i * 7 + length) modulo the 12 pieces changes the mix with the length, so encoded and
        // plain pieces meet at many positions.
        for (int i = 0; i < length; ++i) text += pieces[(i * 7 + length) % std::size(pieces)];
        std::string ascii;
        // Printable ASCII from "!" with a blank every eleventh character, so the text forms words
        // of up to ten characters.
        for (int i = 0; i < length; ++i) ascii += (i % 11 == 10) ? ' ' : char('!' + (i * 13 + length) % 94);
        // Besides the mixed text and plain ASCII, a look-alike encoded word and a leading control
        // byte force encoding of ASCII text.
        for (const std::string& value : {text, ascii, ascii + " =?utf-8?q?x?=", "\x02" + ascii}) {
            for (char e : {'B', 'Q'}) {
                const std::string& charset = charsets[(length + e) % std::size(charsets)];
                // Specials ".," on every third length and a word limit of 40 on even lengths vary
                // the rules. The charset cycles with length and encoding letter.
                const std::string out = EncodeHeaderValue(value, length % 3 ? "" : ".,", e, trEightBit,
                                                          charset, length % 2 ? 0 : 40);
                EXPECT_EQ(DecodeHeaderWords(out), value) << e << " " << charset << " [" << value << "]";
                ++checked;
            }
        }
    }
    // 160 lengths, four values and two letters make 1280 checks.
    EXPECT_GT(checked, 1000);
}

TEST(EncodeHeaderValue, SubjectsAsPythonReadsThem) {
    struct Case {
        std::string value, text;  // text: what a reader should show, in UTF-8
        char encoding;
        std::string charset;
    };
    std::string longText;
    for (int i = 0; i < 12; ++i) longText += "Größenänderung 日本語 ";
    longText += "Ende";
    const Case cases[] = {
        {"Gr\xFC\xDF"
         "e Welt",
         "Grüße Welt", 'Q', "ISO-8859-1"},
        {"Grüße Welt", "Grüße Welt", 'Q', "ISO-8859-1"},
        {longText, longText, 'Q', "ISO-8859-1"},
        {longText, longText, 'B', "KOI8-R"},
        {"Re: =?iso-8859-1?q?caf=E9?= ok", "Re: =?iso-8859-1?q?caf=E9?= ok", 'Q', "ISO-8859-1"},
        {"\x93\xFA\x96\x7B\x8C\xEA", "日本語", 'B', "ISO-2022-JP"},
    };
    std::vector<std::string> messages;
    // Each value becomes a one-line Subject header. The ISO-2022-JP row also gets the ISO-2022-JP
    // transfer, so its Shift_JIS bytes are converted.
    for (const auto& c : cases)
        messages.push_back("Subject: " +
                           EncodeHeaderValue(c.value, "", c.encoding,
                                             c.charset == "ISO-2022-JP" ? trIso2022Jp : trEightBit,
                                             c.charset) +
                           "\r\n");
    const auto python = pyemail::Ask("subject", messages);
    // Each answer is compared with the UTF-8 text a reader should show for that subject.
    for (std::size_t i = 0; i < python.size(); ++i) EXPECT_EQ(python[i], cases[i].text) << messages[i];
}

// useAddress makes the address the display name when the name is empty, and nameAfter is the name
// the item holds afterwards; maxWord 0 means no limit.
struct MailboxRow {
    std::string address, name;
    bool useAddress;
    char encoding;
    std::string out;
    std::string nameAfter;
    std::size_t maxWord = 0;
};

TEST(FormatMailbox, Table) {
    // ASCII names are quoted, with a backslash before quotes and backslashes. Names needing
    // encoding become encoded words, in one run when specials such as "," or "." occur. '8' leaves
    // the name plain. A run over the limit of 5 is encoded under 'Q' but only quoted under '8'.
    const MailboxRow rows[] = {
        {"a@b", "", true, 'Q', "\"a@b\" <a@b>", "a@b"},
        {"a@b", "", false, 'Q', "a@b", ""},
        {"a@b", "Joe", true, 'Q', "\"Joe\" <a@b>", "Joe"},
        {"a@b", "Joe \"X\" Bloggs", false, 'Q', "\"Joe \\\"X\\\" Bloggs\" <a@b>", "Joe \"X\" Bloggs"},
        {"a@b", "back\\slash", false, 'Q', "\"back\\\\slash\" <a@b>", "back\\slash"},
        {"a@b", "Jörg Müller", false, 'Q', "=?UTF-8?Q?J=C3=B6rg_M=C3=BCller?= <a@b>", "Jörg Müller"},
        {"a@b", "Jörg von Müller", false, 'Q', "=?UTF-8?Q?J=C3=B6rg?= von =?UTF-8?Q?M=C3=BCller?= <a@b>",
         "Jörg von Müller"},
        // Specials of an address may not stay plain beside an encoded word.
        {"a@b", "Müller, Dr. J.", false, 'Q', "=?UTF-8?Q?M=C3=BCller=2C_Dr=2E_J=2E?= <a@b>",
         "Müller, Dr. J."},
        {"a@b", "J\xF6rg", false, 'B', "=?ISO-8859-1?B?SvZyZw==?= <a@b>", "J\xF6rg"},
        {"a@b", "Jörg", false, '8', "Jörg <a@b>", "Jörg"},
        {"a@b", "tab\there", false, 'Q', "tab\there <a@b>", "tab\there"},  // TAB is white space
        {"a@b", "ab\x01", false, 'Q', "=?ISO-8859-1?Q?ab=01?= <a@b>", "ab\x01"},
        {"", "", true, 'Q', "", ""},
        {"a@b", "abcdef gh", false, 'Q', "=?ISO-8859-1?Q?abcdef?= gh <a@b>", "abcdef gh", 5},
        {"a@b", "abcdef gh", false, '8', "\"abcdef gh\" <a@b>", "abcdef gh", 5},
        {"a@b", "abcde gh", false, 'Q', "\"abcde gh\" <a@b>", "abcde gh", 5},
    };
    for (const auto& r : rows) {
        TIdEMailAddressItem item;
        item.SetAddress(r.address);
        item.SetName(r.name);
        EXPECT_EQ(FormatMailbox(item, r.encoding, trEightBit, "ISO-8859-1", r.useAddress, r.maxWord), r.out)
            << r.name;
        // Formatting can change the item: with useAddress and no name, it takes the address as its
        // name.
        EXPECT_EQ(item.Name(), r.nameAfter) << r.name;
        EXPECT_EQ(item.Address(), r.address);
    }
}

TEST(FormatMailbox, ListsJoinWithCommaAndBlank) {
    TIdEMailAddressList list;
    // An empty list gives empty text, and items are joined with a comma and a blank.
    EXPECT_EQ(FormatMailboxList(list, 'Q', trEightBit, "ISO-8859-1", true), "");
    list.Add().SetAddress("a@b");
    EXPECT_EQ(FormatMailboxList(list, 'Q', trEightBit, "ISO-8859-1", false), "a@b");
    auto& second = list.Add();
    second.SetAddress("c@d");
    second.SetName("Zoë");
    list.Add().SetAddress("e@f");
    EXPECT_EQ(FormatMailboxList(list, 'B', trEightBit, "ISO-8859-1", true),
              "\"a@b\" <a@b>, =?UTF-8?B?Wm/Dqw==?= <c@d>, \"e@f\" <e@f>");
    // The third item had no name, so useAddress filled it with its address.
    EXPECT_EQ(list[2].Name(), "e@f");
}

// The reference parser finds the same display name and address.
TEST(FormatMailbox, AddressesAsPythonReadsThem) {
    const std::string names[] = {
        "Müller, Jörg (JM)",
        "Joe \"X\" Bloggs",
        "back\\slash",
        "Jörg von Müller",
        "日本語 <x@y>",
        "plain",
        "Zoë " + std::string(80, 'z'),
    };
    std::vector<std::string> headers;
    for (const auto& name : names) {
        TIdEMailAddressList list;
        auto& item = list.Add();
        item.SetAddress("user@example.com");
        item.SetName(name);
        list.Add().SetAddress("other@example.com");
        // The limit of 40 makes the 80-character word of "z" too long to stay plain.
        headers.push_back(FormatMailboxList(list, 'Q', trEightBit, "ISO-8859-1", false, 40));
    }
    // email.policy's address parser puts a blank between two encoded words of a
    // display name where RFC 2047 drops the white space; the classic parser does not.
    const auto python = AskPython(R"(
from email.header import decode_header, make_header
from email.utils import getaddresses
for line in sys.stdin:
    value = bytes.fromhex(line.strip()).decode()
    pairs = getaddresses([value])
    print("\n".join(str(make_header(decode_header(n))) + "\t" + a for n, a in pairs).encode().hex())
)",
                                  headers);
    // The second item has no name and is formatted without useAddress, so Python finds an empty
    // name before its address.
    for (std::size_t i = 0; i < python.size(); ++i)
        EXPECT_EQ(python[i], names[i] + "\tuser@example.com\n\tother@example.com") << headers[i];
}

TEST(HeaderCodingForLocale, Table) {
    struct Row {
        std::string locale, charset;
        char encoding;
        TTransfer transfer;
    };
    // Only the part before "_" or "." counts, in any case. zh_CN gives GB2312 and the other zh
    // rows Big5, and ja gives ISO-2022-JP with its own transfer. ko, ru and uk have their own
    // charsets. Everything else, including "jam" and "zhx", gets ISO-8859-1 with 'Q'. A codeset
    // suffix such as UTF-8 or KOI8-U changes nothing.
    const Row rows[] = {
        {"zh_CN.GB2312", "GB2312", 'B', trEightBit},
        {"zh_CN.UTF-8", "GB2312", 'B', trEightBit},
        {"zh_TW", "Big5", 'B', trEightBit},
        {"zh_HK.UTF-8", "Big5", 'B', trEightBit},
        {"zh", "Big5", 'B', trEightBit},
        {"ja_JP.UTF-8", "ISO-2022-JP", 'B', trIso2022Jp},
        {"ja", "ISO-2022-JP", 'B', trIso2022Jp},
        {"ko_KR", "csEUCKR", 'B', trEightBit},
        {"ru_RU", "KOI8-R", 'B', trEightBit},
        {"ru_UA.KOI8-U", "KOI8-R", 'B', trEightBit},
        {"uk_UA", "windows-1251", 'B', trEightBit},
        {"de_DE@euro", "ISO-8859-1", 'Q', trEightBit},
        {"en_US.UTF-8", "ISO-8859-1", 'Q', trEightBit},
        {"C", "ISO-8859-1", 'Q', trEightBit},
        {"C.UTF-8", "ISO-8859-1", 'Q', trEightBit},
        {"POSIX", "ISO-8859-1", 'Q', trEightBit},
        {"", "ISO-8859-1", 'Q', trEightBit},
        {"JA_jp", "ISO-2022-JP", 'B', trIso2022Jp},
        {"zh_cn", "GB2312", 'B', trEightBit},
        {"jam_JM", "ISO-8859-1", 'Q', trEightBit},
        {"zhx", "ISO-8859-1", 'Q', trEightBit},
        {"ja.CN_x", "ISO-2022-JP", 'B', trIso2022Jp},
    };
    for (const auto& r : rows) {
        // Values left over from an earlier call must not survive.
        TTransfer transfer = trSevenBit;
        char encoding = '8';
        std::string charset = "stale";
        HeaderCodingForLocale(r.locale, transfer, encoding, charset);
        EXPECT_EQ(charset, r.charset) << r.locale;
        EXPECT_EQ(encoding, r.encoding) << r.locale;
        EXPECT_EQ(transfer, r.transfer) << r.locale;
    }
}

TEST(ChooseHeaderCoding, StartupLocaleThenTheMessageHook) {
    TTransfer localeTransfer = trSevenBit;
    char localeEncoding = '?';
    std::string localeCharset;
    // The reference is the locale rule applied to the startup locale.
    HeaderCodingForLocale(Id::StartupLocaleName(), localeTransfer, localeEncoding, localeCharset);

    TIdMessage msg;
    TTransfer transfer = trSevenBit;
    char encoding = '?';
    std::string charset;
    // Without a hook, the message's coding is the startup locale's.
    ChooseHeaderCoding(msg, transfer, encoding, charset);
    EXPECT_EQ(transfer, localeTransfer);
    EXPECT_EQ(encoding, localeEncoding);
    EXPECT_EQ(charset, localeCharset);

    int calls = 0;
    // The hook sees the locale's choice first and may replace all three values; it runs once per
    // ChooseHeaderCoding call.
    msg.OnInitializeISO = [&](TTransfer& VTransfer, char& VEncoding, std::string& VCharset) {
        ++calls;
        EXPECT_EQ(VTransfer, localeTransfer);
        EXPECT_EQ(VEncoding, localeEncoding);
        EXPECT_EQ(VCharset, localeCharset);
        VTransfer = trSevenBit;
        VEncoding = '8';
        VCharset = "UTF-8";
    };
    ChooseHeaderCoding(msg, transfer, encoding, charset);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(transfer, trSevenBit);
    EXPECT_EQ(encoding, '8');
    EXPECT_EQ(charset, "UTF-8");
}

// Each case runs in a fresh copy of this program, whose first call reads the
// environment set up just before it.
TEST(StartupLocaleNameDeathTest, FirstOfLcAllLcCtypeLangKeptForTheProcess) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    // The threadsafe style starts each death-test child as a fresh run of the test program, so the
    // locale name has not been read there yet. The old style is restored at the end.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Row {
        const char *all, *ctype, *lang, *expected;
    };
    // LC_ALL wins over LC_CTYPE, which wins over LANG. An empty value counts as unset, and with
    // none set the name is empty.
    const Row rows[] = {
        {"ja_JP.UTF-8", "ko_KR", "ru_RU", "ja_JP.UTF-8"},
        {"", "ko_KR", "ru_RU", "ko_KR"},
        {nullptr, "", "uk_UA", "uk_UA"},
        {nullptr, nullptr, nullptr, ""},
    };
    auto set = [](const char* AName, const char* AValue) {
        if (AValue)
            setenv(AName, AValue, 1);
        else
            unsetenv(AName);
    };
    for (const auto& r : rows) {
        // LC_ALL changes after the first call, and the second call must still give the first
        // answer, so the name is read once per process. _Exit ends the child at once, with 0 only
        // if both calls matched.
        EXPECT_EXIT(
            {
                set("LC_ALL", r.all);
                set("LC_CTYPE", r.ctype);
                set("LANG", r.lang);
                const bool first = Id::StartupLocaleName() == r.expected;
                setenv("LC_ALL", "zh_TW", 1);
                std::_Exit(first && Id::StartupLocaleName() == r.expected ? 0 : 1);
            },
            testing::ExitedWithCode(0), "")
            << r.expected;
    }
    GTEST_FLAG_SET(death_test_style, style);
}

// glibc's converters, as the independent reference for Shift_JIS.
std::optional<std::string> Iconv(const char* AFrom, const char* ATo, std::string_view AText) {
    // iconv_open takes the target charset first. The output buffer allows eight bytes per input
    // byte plus 16, leaving room for escape sequences.
    iconv_t h = iconv_open(ATo, AFrom);
    if (h == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string in(AText), out(AText.size() * 8 + 16, '\0');
    char* inPtr = in.data();
    char* outPtr = out.data();
    std::size_t inLeft = in.size(), outLeft = out.size();
    // The second call, with null input, flushes the converter's shift state and writes any closing
    // sequence. A failure of either call, such as a byte with no mapping, gives nullopt.
    bool ok = iconv(h, &inPtr, &inLeft, &outPtr, &outLeft) != std::size_t(-1) &&
              iconv(h, nullptr, nullptr, &outPtr, &outLeft) != std::size_t(-1);
    iconv_close(h);
    if (!ok) return std::nullopt;
    // Trims the buffer to what was written.
    out.resize(out.size() - outLeft);
    return out;
}

TEST(ShiftJisToJis, DoubleBytePairsAsIconvConvertsThem) {
    int compared = 0;
    for (int lead = 0x81; lead <= 0xEF; ++lead) {
        // Lead bytes 0xA0 to 0xDF are skipped here; the half-width kana test below covers 0xA1 to
        // 0xDF as single bytes.
        if (lead >= 0xA0 && lead <= 0xDF) continue;
        for (int trail = 0x40; trail <= 0xFC; ++trail) {
            if (trail == 0x7F) continue;
            const std::string pair{char(lead), char(trail)};
            const auto reference = Iconv("SHIFT_JIS", "ISO-2022-JP", pair);
            if (!reference) continue;  // no character at this code
            // A few characters iconv writes as ASCII (the backslash at 0x815F): check through EUC-JP.
            if (!reference->starts_with("\x1b$B")) {
                const auto euc = Iconv("SHIFT_JIS", "EUC-JP", pair);
                ASSERT_TRUE(euc && euc->size() == 2) << lead << " " << trail;
                EXPECT_EQ(ShiftJisToJis(pair),
                          std::string("\x1b$B") + char((*euc)[0] - 0x80) + char((*euc)[1] - 0x80) + "\x1b(B");
                ++compared;
                continue;
            }
            EXPECT_EQ(ShiftJisToJis(pair), *reference) << std::hex << lead << " " << trail;
            ++compared;
        }
    }
    EXPECT_GT(compared, 6800);  // JIS X 0208 holds 6879 characters
    const std::string text = "ab\x93\xFA\x96\x7B\x8C\xEA cd\x88\x9F";
    // The optional compares equal only when iconv succeeded and gave the same text.
    EXPECT_EQ(ShiftJisToJis(text), Iconv("SHIFT_JIS", "ISO-2022-JP", text));
}

// Half-width katakana against NFKC (python3's unicodedata) of iconv's Unicode
// form, written back with iconv to EUC-JP (JIS code = EUC byte - 0x80).
TEST(ShiftJisToJis, HalfWidthKatakanaAsNfkcGivesThem) {
    std::vector<std::string> inputs;
    // 63 kana, each alone and followed by each of the two marks, make 189 inputs.
    for (int kana = 0xA1; kana <= 0xDF; ++kana)
        for (const std::string mark : {"", "\xDE", "\xDF"}) inputs.push_back(char(kana) + mark);
    std::vector<std::string> unicode;
    for (const auto& in : inputs) {
        const auto text = Iconv("SHIFT_JIS", "UTF-8", in);
        ASSERT_TRUE(text.has_value());
        unicode.push_back(*text);
    }
    // Per input: NFKC of the whole text, a TAB, NFKC of each character on its
    // own. A mark NFKC cannot combine stays a combining one; JIS X 0208 has only
    // the spacing marks.
    const auto answers = AskPython(R"(
import unicodedata
def nfkc(t):
    return unicodedata.normalize("NFKC", t).replace("\u3099", "\u309b").replace("\u309a", "\u309c")
for line in sys.stdin:
    t = bytes.fromhex(line.strip()).decode()
    print((nfkc(t) + "\t" + "".join(nfkc(c) for c in t)).encode().hex())
)",
                                   unicode);
    std::vector<std::pair<std::string, std::string>> nfkc;
    // Each answer is split at the TAB into the whole-text form and the per-character form.
    for (const auto& a : answers) nfkc.emplace_back(a.substr(0, a.find('\t')), a.substr(a.find('\t') + 1));
    ASSERT_EQ(nfkc.size(), inputs.size());
    int combined = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        // A combination JIS X 0208 lacks (wa or wo with a voiced mark) stays two characters.
        auto euc = Iconv("UTF-8", "EUC-JP", nfkc[i].first);
        // When the combined character has no EUC-JP code, the per-character form is used, so the
        // mark stays a separate character.
        if (!euc) euc = Iconv("UTF-8", "EUC-JP", nfkc[i].second);
        ASSERT_TRUE(euc.has_value()) << pyemail::Hex(inputs[i]);
        // A two-byte input that became one two-byte EUC-JP character counts as combined.
        if (inputs[i].size() == 2 && euc->size() == 2) ++combined;
        std::string expected = "\x1b$B";
        // Each EUC-JP byte less 0x80 gives the JIS byte, wrapped in the same opening and closing
        // sequences as in the other tests.
        for (char c : *euc) expected += char(c - 0x80);
        expected += "\x1b(B";
        EXPECT_EQ(ShiftJisToJis(inputs[i]), expected) << pyemail::Hex(inputs[i]);
    }
    EXPECT_EQ(combined, 26);  // 21 voiced (vu among them) and 5 semi-voiced kana
}

TEST(ShiftJisToJis, ModesAndDroppedBytes) {
    struct Row {
        std::string in, out;
    };
    // ASCII passes through, and one double-byte stretch holds consecutive double-byte characters
    // and closes before ASCII. A byte that cannot start a valid pair is dropped, and so is a pair
    // with a bad second byte. A lead byte at the end is dropped too.
    const Row rows[] = {
        {"", ""},
        {"plain", "plain"},
        {"\x88\x9F", "\x1b$B0!\x1b(B"},
        {"a\x88\x9F\x88\x9F"
         "b",
         "a\x1b$B0!0!\x1b(Bb"},
        {"\xB6\xDE\x88\x9F", "\x1b$B%,0!\x1b(B"},  // kana and kanji share one double-byte stretch
        {"\xCA\xDF\xCA\xDE\xCA", "\x1b$B%Q%P%O\x1b(B"},
        {"\xB1\xDF", "\x1b$B%\"!,\x1b(B"},  // a has no semi-voiced form: two characters
        {"\x88", ""},                       // a lead byte at the end
        {"a\x88\x20"
         "b",
         "ab"},  // a bad trail byte drops the pair
        {"\x88\x7F"
         "a",
         "a"},
        {"\xF0\x40"
         "a\xFC",
         "a"},  // user-defined area
        {"\x80\xA0\xFD\xFE\xFF"
         "a",
         "a"},
    };
    for (const auto& r : rows) EXPECT_EQ(ShiftJisToJis(r.in), r.out) << pyemail::Hex(r.in);
}

}  // namespace
