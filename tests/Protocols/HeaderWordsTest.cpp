#include <gtest/gtest.h>

#include <string>

#include "Protocols/IdCoderHeader.h"
#include "PythonEmail.h"

namespace {

struct Row {
    std::string in;
    std::string out;
};

// Known answers: every charset decodes into UTF-8.
TEST(DecodeHeaderWords, CharsetsDecodeToUtf8) {
    const Row rows[] = {
        {"=?iso-8859-1?q?caf=E9?=", "café"},
        {"=?utf-8?Q?caf=C3=A9?=", "café"},
        {"=?UTF-8?B?Y2Fmw6k=?=", "café"},
        {"=?utf-8?b?Y2Fmw6k?=", "café"},  // base64 without its padding
        {"=?KOI8-R?B?8NLJ18XU?=", "Привет"},
        {"=?windows-1251?q?=CF=F0=E8=E2=E5=F2?=", "Привет"},
        {"=?windows-1252?Q?Gr=FC=DFe_=80?=", "Grüße €"},
        {"=?ISO-8859-15?Q?=A4?=", "€"},
        {"=?iso-8859-2?B?o/NkvA==?=", "Łódź"},
        {"=?gb2312?B?xOO6ww==?=", "你好"},
        {"=?big5?B?pKSk5Q==?=", "中文"},
        {"=?Shift_JIS?B?k/qWew==?=", "日本"},
        {"=?euc-kr?B?x9GxuQ==?=", "한국"},
        {"=?ISO-2022-JP?B?GyRCRnxLXDhsGyhC?=", "日本語"},
        {"=?utf-8*en?q?lang?=", "lang"},  // RFC 2231 language suffix
    };
    for (const auto& r : rows) EXPECT_EQ(DecodeHeaderWords(r.in), r.out) << r.in;
}

TEST(DecodeHeaderWords, WordsAndTheTextAroundThem) {
    const Row rows[] = {
        {"=?ISO-8859-1?Q?a?= =?ISO-8859-1?Q?b?=", "ab"},
        {"=?ISO-8859-1?Q?a?=\r\n\t=?ISO-8859-15?B?Yg==?=", "ab"},  // a folded line between two words
        {"=?utf-8?q?a?= =?iso-8859-1?q?b?=", "ab"},                // any two charsets join
        {"=?utf-8?q?x?==?utf-8?q?y?=", "xy"},
        {"=?utf-8?q?=E2=82?= =?utf-8?q?=AC?=", "€"},  // one character split over two words
        {"=?iso-8859-1?q?a?= and =?iso-8859-1?q?b?=", "a and b"},
        {"Re: =?ISO-8859-1?B?Y2Fm6Q==?= x", "Re: café x"},
        {"foo=?utf-8?q?bar?=baz", "foobarbaz"},
        {"=?iso-8859-1?q?under_score?=", "under score"},
        {"=?iso-8859-1?q?a=00b?=", "ab"},  // NUL bytes are removed
        {"x =?iso-8859-1?q?"
         "?= y",
         "x  y"},                                                         // empty text
        {"=?iso-8859-1?q?=3D?iso-8859-1?q?x?=?=", "=?iso-8859-1?q?x?="},  // decoded text is not decoded again
        {"=?utf-8?q?a?b?=", "a?b"},
        {"plain text, caf\xC3\xA9, no words", "plain text, caf\xC3\xA9, no words"},
        {"=?=?utf-8?q?x?=", "=?x"},
        {"", ""},
    };
    for (const auto& r : rows) EXPECT_EQ(DecodeHeaderWords(r.in), r.out) << r.in;
}

// A word that cannot be decoded stays as it was written, the white space
// around it too; the words beside it still decode. Nothing throws.
TEST(DecodeHeaderWords, UndecodableWordsStayAsWritten) {
    const Row rows[] = {
        {"=?iso-8859-1?q?a=ZZ?=", "=?iso-8859-1?q?a=ZZ?="},
        {"=?iso-8859-1?q?a=4?=", "=?iso-8859-1?q?a=4?="},
        {"=?iso-8859-1?q?a=?=", "=?iso-8859-1?q?a=?="},
        {"=?utf-8?b?Y2Fmw\xE9k=?=", "=?utf-8?b?Y2Fmw\xE9k=?="},  // an 8-bit byte in base64
        {"=?utf-8?b?Y2Fm!w6k=?=", "=?utf-8?b?Y2Fm!w6k=?="},
        {"=?utf-8?b?Y2Fmw?=", "=?utf-8?b?Y2Fmw?="},    // one character alone in the last group
        {"=?utf-8?b?Y2==Fm?=", "=?utf-8?b?Y2==Fm?="},  // padding in the middle
        {"=?x-unknown?q?abc?=", "=?x-unknown?q?abc?="},
        {"=?utf-8?q?caf=E9?=", "=?utf-8?q?caf=E9?="},  // not UTF-8
        {"=?us-ascii?q?=E9?=", "=?us-ascii?q?=E9?="},
        {"=?UTF-8//IGNORE?q?a=E9?=", "=?UTF-8//IGNORE?q?a=E9?="},  // no suffixes handed to the converter
        {"=?utf-8?x?abc?=", "=?utf-8?x?abc?="},
        {"=??q?abc?=", "=??q?abc?="},
        {"=?ISO-8859-1?Q?a b?=", "=?ISO-8859-1?Q?a b?="},  // a blank inside: not a word
        {"=?ISO-8859-1?Q?unterminated", "=?ISO-8859-1?Q?unterminated"},
        {"=?utf-8?q?a?= =?utf-8?q?=ZZ?= =?utf-8?q?b?=", "a =?utf-8?q?=ZZ?= b"},
        {"=?utf-8?q?=C3?= =?utf-8?q?a?=", "=?utf-8?q?=C3?= a"},  // the pair fails, each word is tried alone
        {"=?iso-8859-1?q?x y?= =?iso-8859-1?q?b?=", "=?iso-8859-1?q?x y?= b"},
    };
    for (const auto& r : rows) {
        std::string out;
        EXPECT_NO_THROW(out = DecodeHeaderWords(r.in)) << r.in;
        EXPECT_EQ(out, r.out) << r.in;
    }
}

// The reference parser reads the same Subject the same way.
TEST(DecodeHeaderWords, SubjectsAsPythonReadsThem) {
    const std::string subjects[] = {
        "=?iso-8859-1?q?caf=E9?=",
        "=?UTF-8?B?Y2Fmw6k=?=",
        "=?KOI8-R?B?8NLJ18XU?=",
        "=?gb2312?B?xOO6ww==?=",
        "=?ISO-2022-JP?B?GyRCRnxLXDhsGyhC?=",
        "=?windows-1252?Q?Gr=FC=DFe_=80?=",
        "=?utf-8?q?a?= =?utf-8?q?b?=",
        "=?utf-8?q?=E2=82?= =?utf-8?q?=AC?=",
        "=?utf-8?q?a?=  x =?utf-8?q?b?=",
        "Re: =?ISO-8859-1?B?Y2Fm6Q==?= x",
        "=?utf-8?q?a=ZZb?=",
        "plain subject",
    };
    std::vector<std::string> messages;
    for (const auto& s : subjects) messages.push_back("Subject: " + s + "\r\n");
    const auto python = pyemail::Ask("subject", messages);
    for (std::size_t i = 0; i < messages.size() && i < python.size(); ++i) {
        ASSERT_TRUE(python[i].has_value()) << subjects[i];
        // python reads an undecodable word as its text; ours keeps the word whole.
        if (subjects[i].find("=ZZ") != std::string::npos) {
            EXPECT_EQ(DecodeHeaderWords(subjects[i]), subjects[i]);
            continue;
        }
        EXPECT_EQ(DecodeHeaderWords(subjects[i]), *python[i]) << subjects[i];
    }
}

TEST(JisToShiftJis, Table) {
    const Row rows[] = {
        {"\x1b$B0!\x1b(BA",
         "\x88\x9F"
         "A"},
        {"\x1b$B!!", "\x81\x40"},
        {"\x1b$B~~", "\xEF\xFC"},
        {"\x1b$B0", ""},  // half a pair at the end
        {"\x1b(Jab", "ab"},
        {"plain", "plain"},
        {"a\x1b$", "a\x1b$"},  // too short for an escape sequence
    };
    for (const auto& r : rows) EXPECT_EQ(JisToShiftJis(r.in), r.out) << r.in;
}

}  // namespace
