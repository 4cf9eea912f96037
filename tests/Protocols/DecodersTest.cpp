#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "Platform/IdSysUtils.h"
#include "Protocols/IdCoderBinHex4.h"
#include "Protocols/IdCoderHeader.h"
#include "Protocols/IdCoderMIME.h"
#include "Protocols/IdCoderQuotedPrintable.h"
#include "Protocols/IdCoderUUE.h"
#include "Protocols/IdCoderXXE.h"

namespace {

// Independent six-bit encoder for the test inputs; AFill pads a last partial group.
std::string Encode6(const std::string& AData, std::string_view AAlphabet, char AFill = '=') {
    std::string r;
    for (std::size_t i = 0; i < AData.size(); i += 3) {
        uint32_t v = 0;
        std::size_t n = std::min<std::size_t>(3, AData.size() - i);
        for (std::size_t k = 0; k < 3; ++k)
            v = v << 8 | (k < n ? static_cast<unsigned char>(AData[i + k]) : 0u);
        for (std::size_t k = 0; k < 4; ++k) r += k <= n ? AAlphabet[(v >> (18 - 6 * k)) & 63] : AFill;
    }
    return r;
}

std::string RandomBytes(std::size_t ACount, unsigned ASeed) {
    std::mt19937 gen(ASeed);
    std::string r(ACount, '\0');
    for (char& c : r) c = static_cast<char>(gen() & 0xFF);
    return r;
}

struct Row {
    std::string in;
    std::string out;
};

TEST(DecoderMIME, WholeTextTable) {
    const Row rows[] = {
        {"QUJD", "ABC"},     {"QUI=", "AB"}, {"QQ==", "A"},
        {"QQ==QUJD", "A"},  // groups after the padded one are ignored
        {"QUJDRA", "ABC"},  // an incomplete group at the end is ignored
        {"QUJD\x80", "ABC"}, {"", ""},       {"/+/+", "\xff\xef\xfe"},
    };
    TIdDecoderMIME d;
    for (const auto& r : rows) EXPECT_EQ(d.DecodeToText(r.in), r.out) << r.in;
}

TEST(DecoderMIME, CodeZeroOrAbove127IsARangeError) {
    TIdDecoderMIME d;
    for (std::string bad : {std::string("QU\x80"
                                        "D"),
                            std::string("QU\0D", 4), std::string("QUJD\xffQUJ=")}) {
        try {
            d.DecodeToText(bad);
            ADD_FAILURE() << "no error";
        } catch (const ERangeError& e) {
            EXPECT_STREQ(e.what(), "Range check error");
        }
    }
    // Outside the alphabet but below 128: no error, the group still counts.
    EXPECT_EQ(d.DecodeToText("QU*DQUJD").size(), 6u);
}

TEST(DecoderMIME, LineByLineCarriesIncompleteGroups) {
    struct Case {
        std::vector<std::string> lines;
        std::string out;
        std::string kept;
    };
    const Case cases[] = {
        {{"QUJDRE", "VG"}, "ABCDEF", ""},
        {{"QUJD", "RE"}, "ABC", "RE"},  // the last line's carry is never decoded
        {{"Q", "U", "J", "D"}, "ABC", ""},
        {{"QQ==", "QUJD"}, "AABC", ""},  // each call stops at its own fill
        {{"Q", "Q==QUJD"}, "A", ""},     // a fill in the group made from the carry
        {{"QU", "", "I=QU"}, "AB", "QU"},
    };
    for (const auto& c : cases) {
        TIdDecoderMIMELineByLine d;
        TMemoryStream out;
        d.BeginDecode(out);
        for (const auto& line : c.lines) d.Decode(line);
        d.EndDecode();
        EXPECT_EQ(out.DataString(), c.out) << c.lines[0] << "...";
        EXPECT_EQ(d.Kept(), c.kept);
    }
}

// Part content: what lies outside the alphabet is skipped, the data ends at
// its fill, and a last group without fill still gives its bytes.
TEST(DecoderMIME, LenientLineByLineTable) {
    struct Case {
        std::vector<std::string> lines;
        std::string out;
    };
    const Case cases[] = {
        {{"QUJD  ", "REVG\t"}, "ABCDEF"},                        // blanks and TABs at line ends
        {{"QU!JD", "\tRE VG"}, "ABCDEF"},                        // "!", TAB and a blank inside
        {{"QU\xE9JD\xFF", std::string("RE\0VG", 5)}, "ABCDEF"},  // 8-bit bytes and code 0
        {{"QQ"}, "A"},                                           // last group of 2, no fill
        {{"QUJ"}, "AB"},                                         // last group of 3, no fill
        {{"QUJDR"}, "ABC"},                                      // a single character gives nothing
        {{"QU", "J"}, "AB"},                                     // an unfilled group across lines
        {{"QQ==", "QUJD"}, "A"},                                 // the data ends at the fill
        {{"QUJ=QUJD"}, "AB"},
        {{"QQ=", "=QUJD"}, "A"},
        {{"=QUJD", "Q=UJD"}, "ABCABC"},  // a fill that cannot end a group is skipped
        {{"", "  ", "QUJD"}, "ABC"},
    };
    for (const auto& c : cases) {
        for (bool byLine : {false, true}) {
            TIdDecoderMIMELineByLine d;
            d.SetLenient(true);
            d.SetCollectOutput(byLine);
            TMemoryStream out;
            d.BeginDecode(out);
            for (const auto& line : c.lines) byLine ? d.DecodeLine(line) : d.Decode(line);
            d.EndDecode();
            EXPECT_EQ(out.DataString(), c.out) << c.lines[0] << "...";
            EXPECT_EQ(d.Kept(), "");
        }
    }
    // A new decoding starts afresh after one that ended at its fill.
    TIdDecoderMIMELineByLine d;
    d.SetLenient(true);
    TMemoryStream first, second;
    d.BeginDecode(first);
    d.Decode("QQ==QUJD");
    d.EndDecode();
    d.BeginDecode(second);
    d.Decode("QUJD");
    d.EndDecode();
    EXPECT_EQ(first.DataString(), "A");
    EXPECT_EQ(second.DataString(), "ABC");
}

TEST(DecoderMIME, LineByLineGivesTheSameBytesForEveryLineLength) {
    const std::string data = RandomBytes(20000, 7);  // more than one output block
    const std::string text = Encode6(data, TIdDecoderMIME::kCodingTable);
    for (std::size_t width : {1u, 2u, 3u, 5u, 7u, 76u, 77u, 4096u, 40000u}) {
        TIdDecoderMIMELineByLine d;
        TMemoryStream out;
        d.BeginDecode(out);
        for (std::size_t i = 0; i < text.size(); i += width)
            d.Decode(std::string_view(text).substr(i, width));
        ASSERT_EQ(out.DataString(), data) << "width " << width;
    }
    TIdDecoderMIMELineByLine d;
    d.Decode("QU");
    d.Clear();
    EXPECT_EQ(d.DecodeToText("QUJD"), "ABC");
}

// Every byte value at every position of texts long enough for the vector
// path, against a plain reading of the rules: alphabet characters give
// their value, others below 128 zero bits, code 0 and 128..255 fail, and a
// fill in a group's third or fourth place ends the text.
TEST(DecoderMIME, EveryCharacterAtEveryPositionOfALongText) {
    auto reference = [](std::string_view AText, std::string& AOut) {
        std::string_view alphabet = TIdDecoderMIME::kCodingTable;
        for (std::size_t i = 0; i + 4 <= AText.size(); i += 4) {
            uint32_t v = 0;
            for (std::size_t k = 0; k < 4; ++k) {
                unsigned char c = static_cast<unsigned char>(AText[i + k]);
                if (c == 0 || c > 127) return false;
                std::size_t pos = alphabet.find(static_cast<char>(c));
                v = v << 6 | (pos == std::string_view::npos ? 0u : uint32_t(pos));
            }
            const char bytes[3] = {char(v >> 16), char(v >> 8), char(v)};
            if (AText[i + 2] == '=' || AText[i + 3] == '=') {
                AOut.append(bytes, AText[i + 2] == '=' ? 1 : 2);
                break;
            }
            AOut.append(bytes, 3);
        }
        return true;
    };
    const std::string valid = Encode6(RandomBytes(75, 3), TIdDecoderMIME::kCodingTable);  // 100 characters
    for (int c = 0; c < 256; ++c) {
        for (std::size_t at = 0; at < valid.size(); ++at) {
            std::string text = valid;
            text[at] = static_cast<char>(c);
            const std::string where = std::to_string(c) + " at " + std::to_string(at);
            std::string expected;
            const bool ok = reference(text, expected);
            TIdDecoderMIME whole;
            try {
                EXPECT_EQ(whole.DecodeToText(text), expected) << where;
                EXPECT_TRUE(ok) << "no range error for " << where;
            } catch (const ERangeError&) {
                EXPECT_FALSE(ok) << "range error for " << where;
            }
            // Collecting, in a line of 76 and one of 24 characters: a failing
            // call adds nothing, the calls before it keep their bytes.
            std::string first, second;
            const bool firstOk = reference(std::string_view(text).substr(0, 76), first);
            const bool secondOk = reference(std::string_view(text).substr(76), second);
            TIdDecoderMIMELineByLine lines;
            lines.SetCollectOutput(true);
            TMemoryStream out;
            lines.BeginDecode(out);
            bool failed = false;
            try {
                lines.Decode(std::string_view(text).substr(0, 76));
                lines.Decode(std::string_view(text).substr(76));
            } catch (const ERangeError&) {
                failed = true;
            }
            lines.EndDecode();
            EXPECT_EQ(failed, !(firstOk && secondOk)) << where;
            EXPECT_EQ(out.DataString(), !firstOk ? "" : secondOk ? first + second : first) << where;
            if (HasFailure()) return;
        }
    }
}

TEST(DecoderMIME, CollectedOutputReachesTheStreamInBlocksAndAtTheEnd) {
    const std::string data = RandomBytes(400000, 5);
    const std::string text = Encode6(data, TIdDecoderMIME::kCodingTable);
    TIdDecoderMIMELineByLine d;
    d.SetCollectOutput(true);
    TMemoryStream out;
    d.BeginDecode(out);
    d.Decode(std::string_view(text).substr(0, 76));
    EXPECT_EQ(out.Size(), 0);  // one line stays in the block
    for (std::size_t i = 76; i < text.size(); i += 76) d.Decode(std::string_view(text).substr(i, 76));
    EXPECT_GT(out.Size(), 0);  // full blocks were written on the way
    EXPECT_LT(out.Size(), int64_t(data.size()));
    d.EndDecode();
    EXPECT_EQ(out.DataString(), data);
    // A new decoding starts without the bytes an unfinished one held.
    TMemoryStream second;
    d.BeginDecode(out);
    d.Decode("QUJD");
    d.BeginDecode(second);
    d.Decode("RA==");
    d.EndDecode();
    EXPECT_EQ(second.DataString(), "D");
}

TEST(DecoderQuotedPrintable, LineTable) {
    const Row rows[] = {
        {"abc=\r\n", "abc"},  // soft break
        {"a=3Db\r\n", "a=b\r\n"},
        {"=41=42\r\n", "AB\r\n"},
        {"low=e9\r\n", "low\xe9\r\n"},
        {"trail   \t\r\n", "trail\r\n"},
        {"trail \t \r \n", "trail\r\n"},
        {"keep=20\r\n", "keep \r\n"},
        {"keep=20 \t\r\n", "keep \r\n"},
        {"keep=20\n", "keep \r\n"},
        {"keep=20", "keep "},
        {"=A-", "\n-"},  // one digit gives its own value
        {"=4", "\x04"},
        {"end=", "end"},
        {"end=   ", "end"},
        {"=G1\r\n", "G1\r\n"},  // no digit: the "=" is dropped, nothing else
        {"=\n\nx", "x"},
        {"=\r\n\r\nx", "\r\nx"},  // at most two line-end characters are skipped
        {"no line end", "no line end"},
        {"", ""},
    };
    TIdDecoderQuotedPrintable d;
    for (const auto& r : rows) EXPECT_EQ(d.DecodeToText(r.in), r.out) << r.in;
}

TEST(DecoderQuotedPrintable, LinesInOneStreamAndLongLines) {
    TIdDecoderQuotedPrintable d;
    TMemoryStream out;
    d.BeginDecode(out);
    for (const char* line : {"first half=\r\n", "second half\r\n", "tab\t=09\r\n"}) d.Decode(line);
    EXPECT_EQ(out.DataString(), "first halfsecond half\r\ntab\t\t\r\n");

    // Every byte escaped or literal, in one text longer than the output block.
    const std::string data = RandomBytes(30000, 3);
    std::string text;
    const char* hex = "0123456789ABCDEF";
    for (std::size_t i = 0; i < data.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (c >= 33 && c <= 126 && c != '=' && i % 5)
            text += static_cast<char>(c);
        else
            (text += '=') += std::string{hex[c >> 4], hex[c & 15]};
    }
    EXPECT_EQ(d.DecodeToText(text), data);
}

// The line break that ends a decoded line is held back (it may belong to a
// delimiter) only when it is a hard break of that line.
TEST(DecoderQuotedPrintable, HoldingTheLastLineBreak) {
    struct Case {
        std::string in, out;
        bool held;
    } cases[] = {
        {"abc\r\n", "abc", true},
        {"abc  \t\r\n", "abc", true},
        {"abc=\r\n", "abc", false},            // soft break: nothing to hold
        {"abc=0D=0A=\r\n", "abc\r\n", false},  // encoded line ends are content
        {"keep=20\r\n", "keep ", true},
        {"\r\n", "", true},
        {"no line end", "no line end", false},
    };
    for (const auto& c : cases) {
        TIdDecoderQuotedPrintable d;
        TMemoryStream out;
        d.BeginDecode(out);
        EXPECT_EQ(d.DecodeHoldingBreak(c.in), c.held) << c.in;
        EXPECT_EQ(out.DataString(), c.out) << c.in;
        EXPECT_EQ(d.DecodeToText(c.in), c.out + (c.held ? "\r\n" : "")) << "Decode writes it: " << c.in;
    }
}

TEST(Decoder00E, UUEAndXXELineTable) {
    const std::string quick = "The quick brown fox jumps over the lazy dog!!";  // 45 bytes
    ASSERT_EQ(quick.size(), 45u);
    const Row uue[] = {
        {"#0V%T", "Cat"},
        {"M" + Encode6(quick, TIdDecoderUUE::kCodingTable, '`'), quick},
        {"M" + std::string(60, '`'), std::string(45, '\0')},
        {"M" + std::string(60, ' '), std::string(45, '\0')},  // blanks stand for zero bits
        {"`", ""},
        {"", ""},
        {"#0V", std::string(3, '\0')},             // truncated: missing bytes are zeros
        {"M0V%T", "Cat" + std::string(42, '\0')},  // truncated "M" line
        {"\"0V%T", "Ca"},                          // a count below the groups cuts the output
    };
    TIdDecoderUUE u;
    for (const auto& r : uue) EXPECT_EQ(u.DecodeToText(r.in), r.out) << r.in;
    EXPECT_THROW(u.DecodeToText("#0V\x80T"), ERangeError);
    EXPECT_THROW(u.DecodeToText("\xff"
                                "0V%T"),
                 ERangeError);

    TIdDecoderXXE x;
    EXPECT_EQ(x.DecodeToText("1Eq3o"), "Cat");
    EXPECT_EQ(x.DecodeToText("h" + Encode6(quick, TIdDecoderXXE::kCodingTable, '+')), quick);
    EXPECT_EQ(x.DecodeToText("+"), "");
}

// A BinHex block from already run-length-coded bytes: header, data fork,
// checksum, resource fork, checksum, framed by colons and cut into lines.
std::string BinHexBlock(const std::string& ADataPacked, uint32_t ADataLength, const std::string& ARsrc,
                        const std::string& AName = "report.pdf") {
    std::string h;
    h += static_cast<char>(AName.size());
    h += AName;
    h += '\0';
    h += "PDF CARO";
    h += std::string(2, '\0');
    auto be32 = [&](uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) h += static_cast<char>((v >> s) & 0xFF);
    };
    be32(ADataLength);
    be32(static_cast<uint32_t>(ARsrc.size()));
    h += "\x12\x34";
    h += ADataPacked + "\xAA\xBB" + ARsrc + "\xCC\xDD";
    while (h.size() % 3) h += '\0';
    std::string text = Encode6(h, TIdDecoderBinHex4::kCodingTable);
    std::string block = "(This file must be converted with BinHex 4.0)\r\n:";
    for (std::size_t i = 0; i < text.size(); i += 64) block += text.substr(i, 64) + "\r\n";
    return block + ":";
}

TEST(DecoderBinHex4, RunsAndForks) {
    const Row rows[] = {
        {BinHexBlock("AB", 2, ""), "AB"},
        {BinHexBlock(std::string("\x29\x90\x04", 3), 4, ""), std::string(4, '\x29')},
        {BinHexBlock(std::string("x\x90\x00y", 4), 3, ""), "x\x90y"},
        {BinHexBlock(std::string("\x90\x00\x90\x03", 4), 3, ""),
         std::string(3, '\x90')},  // literal then its run
        {BinHexBlock(std::string("a\x90\x01"
                                 "b\x90\x02",
                                 6),
                     3, ""),
         "abb"},
        {BinHexBlock("", 0, "resource"), "resource"},  // empty data fork: the resource fork
        {BinHexBlock("", 0, ""), ""},
        {"::", ""},
    };
    TIdDecoderBinHex4 d;
    for (const auto& r : rows) EXPECT_EQ(d.DecodeToText(r.in), r.out) << r.in;
    // A run of 144 bytes expands inside the header too (the header is read after expansion).
    const std::string big(300, 'z');
    EXPECT_EQ(d.DecodeToText(BinHexBlock(std::string("z\x90\xff"
                                                     "z\x90\x2d",
                                                     6),
                                         300, "")),
              big);
}

TEST(DecoderBinHex4, MalformedBlocksFailWithTheirErrors) {
    TIdDecoderBinHex4 d;
    struct Bad {
        std::string in;
        const char* message;
    };
    const Bad bad[] = {
        {"no colons at all", "Block passed to TIdDecoderBinHex4.Decode is missing a starting colon :"},
        {"", "Block passed to TIdDecoderBinHex4.Decode is missing a starting colon :"},
        {"junk :abcdef", "Block passed to TIdDecoderBinHex4.Decode is missing a terminating colon :"},
    };
    for (const auto& b : bad) {
        try {
            d.DecodeToText(b.in);
            ADD_FAILURE() << "no error for " << b.in;
        } catch (const EIdMissingColon& e) {
            EXPECT_STREQ(e.what(), b.message);
        }
    }
    // Lengths past the decoded bytes, and a header cut short.
    EXPECT_THROW(d.DecodeToText(BinHexBlock("AB", 1000, "")), EIdBinHexLengthError);
    EXPECT_THROW(d.DecodeToText(BinHexBlock("", 0, "rs").substr(0, 60) + ":"), EIdBinHexLengthError);
    EXPECT_THROW(d.DecodeToText(":!!!!:"), EIdBinHexLengthError);
    EXPECT_THROW(d.DecodeToText(":!!\x80!:"), ERangeError);
}

TEST(Decoder, OutputNeedsABoundStreamAndDecodeToTextRestoresIt) {
    TIdDecoderMIME d;
    EXPECT_THROW(d.Decode("QUJD"), EIdException);
    TMemoryStream out;
    d.BeginDecode(out);
    EXPECT_EQ(d.DecodeToText("QQ=="), "A");
    EXPECT_THROW(d.DecodeToText("Q\x80=="), ERangeError);
    d.Decode("QUJD");
    EXPECT_EQ(out.DataString(), "ABC");
}

// Random text built from the characters the decoders react to: every failure
// must be one of the system's errors (run under the sanitizers for overreads).
TEST(Decoder, GarbageFailsOnlyWithDeclaredErrors) {
    const std::string pieces[] = {":",
                                  "=",
                                  "?",
                                  "?=",
                                  "=?iso-8859-1?q?",
                                  "=?iso-8859-1?b?",
                                  "=?ISO-2022-JP?B?",
                                  "\x1b$B",
                                  "\x1b(B",
                                  "\r\n",
                                  " ",
                                  "\x90",
                                  std::string(1, '\0'),
                                  "\x80",
                                  "!",
                                  "M",
                                  "Q",
                                  "`",
                                  "A=",
                                  "_"};
    std::mt19937 gen(11);
    TIdDecoderMIMELineByLine mime;
    TIdDecoderQuotedPrintable qp;
    TIdDecoderUUE uue;
    TIdDecoderXXE xxe;
    TIdDecoderBinHex4 binhex;
    TIdDecoder* decoders[] = {&mime, &qp, &uue, &xxe, &binhex};
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        for (unsigned n = gen() % 40; n > 0; --n) text += pieces[gen() % std::size(pieces)];
        for (TIdDecoder* d : decoders) {
            try {
                d->DecodeToText(text);
            } catch (const EIdException&) {
            }
        }
        try {
            DecodeHeaderWords(text);
        } catch (const EIdException&) {
        }
    }
    SUCCEED();
}

}  // namespace
