#include <gtest/gtest.h>

#include <string>

#include "Platform/IdSysUtils.h"
#include "Protocols/IdCoderHeader.h"

namespace {

struct Row {
    std::string in;
    std::string out;
};

TEST(DecodeHeaderWords, Table) {
    const Row rows[] = {
        {"=?iso-8859-1?q?caf=E9?=", "caf\xE9"},
        {"=?utf-8?Q?caf=C3=A9?=", "=?utf-8?Q?caf=C3=A9?="},
        {"=?UTF-8?B?Y2Fmw6k=?=", "=?UTF-8?B?Y2Fmw6k=?="},
        {"=?ISO-8859-1?Q?a?= =?ISO-8859-1?Q?b?=", "ab"},
        {"=?ISO-8859-1?Q?a?=\r\n\t=?ISO-8859-15?B?Yg==?=", "ab"},
        {"=?iso-8859-1?q?a?= and =?iso-8859-1?q?b?=", "a and b"},
        {"=?ISO-8859-1?Q?a b?=", "=?ISO-8859-1?Q?a b?="},  // a blank inside: not a word
        {"=?iso-8859-1?q?x y?= =?iso-8859-1?q?b?=", "=?iso-8859-1?q?x y?= b"},
        {"=?utf-8?q?a?= =?iso-8859-1?q?b?=", "=?utf-8?q?a?= b"},
        {"=?windows-1252?q?a?= =?iso-8859-1?q?b?=", "ab"},
        {"Re: =?ISO-8859-1?B?Y2Fm6Q==?= x", "Re: caf\xE9 x"},
        {"=?windows-1252?Q?Gr=FC=DFe?=",
         "Gr\xFC\xDF"
         "e"},
        {"=?KOI8-R?B?8NLJ18XU?=", "\xF0\xD2\xC9\xD7\xC5\xD4"},
        {"=?iso-8859-1?q?under_score?=", "under score"},
        {"=?iso-8859-1?q?a=00b?=", "ab"},  // NUL bytes are removed
        {"=?iso-8859-1?q?a=4?=", "a=4"},   // "=" without two characters before the end stays
        {"x =?iso-8859-1?q?"
         "?= y",
         "x  y"},  // empty text
        {"=?ISO-8859-1?Q?unterminated", "=?ISO-8859-1?Q?unterminated"},
        {"=?ISO", "=?ISO"},
        {"=?iso-8859-1?q?=3D?iso-8859-1?q?x?=?=", "=?iso-8859-1?q?x?="},  // decoded text is not decoded again
        {"=?ISO-2022-JP?B?GyRCMCEbKEI=?=", "\x88\x9F"},
        {"plain text, no words", "plain text, no words"},
        {"", ""},
    };
    for (const auto& r : rows) EXPECT_EQ(DecodeHeaderWords(r.in), r.out) << r.in;
}

TEST(DecodeHeaderWords, BadEncodedTextFails) {
    try {
        DecodeHeaderWords("=?iso-8859-1?q?=ZZ?=");
        FAIL() << "no error";
    } catch (const EConvertError& e) {
        EXPECT_STREQ(e.what(), "'$ZZ' is not a valid integer value");
    }
    EXPECT_THROW(DecodeHeaderWords("=?iso-8859-1?b?QU\x80"
                                   "D?="),
                 ERangeError);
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
