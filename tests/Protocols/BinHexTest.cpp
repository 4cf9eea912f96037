// BinHex decoded as a stream: the same bytes and errors however the block is
// cut into pieces, output bounded by the fork length, and the reader feeding
// a part's lines straight through to the attachment's file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "Protocols/IdAttachmentFile.h"
#include "Protocols/IdCoderBinHex4.h"
#include "Protocols/IdMessage.h"
#include "tests/Protocols/TestFiles.h"

namespace fs = std::filesystem;

namespace {

using tarvix_test::ReadFile;

// Tests TIdDecoderBinHex4 decoding and the message reader's handling of BinHex parts. Packed lays
// out a block's bytes (header, data fork, resource fork and their checksums). Block codes those
// bytes to six-bit text with Encode6 and wraps them the way a mail part carries them. Streamed
// feeds the text through BeginDecode, DecodeText and FinishBlock in pieces of a chosen width. The
// main table requires the one-call DecodeToText result and each listed piece width to agree on the
// output or the error text. Other tests bound a run-length bomb by the fork length, restart after
// a failed block, and read a multipart message whose BinHex part becomes an attachment file.
class TempDir : public tarvix_test::TempDir {
public:
    TempDir() : tarvix_test::TempDir("tarvix-binhex") {}
};

// Independent six-bit encoder with the BinHex alphabet (no fill: BinHex text
// has none; a short last group is cut).
std::string Encode6(const std::string& AData) {
    const std::string_view alphabet = TIdDecoderBinHex4::kCodingTable;
    std::string r;
    // Each group of three bytes becomes a 24-bit value whose four six-bit fields, highest first,
    // index the alphabet.
    for (std::size_t i = 0; i < AData.size(); i += 3) {
        uint32_t v = 0;
        std::size_t n = std::min<std::size_t>(3, AData.size() - i);
        for (std::size_t k = 0; k < 3; ++k)
            v = v << 8 | (k < n ? static_cast<unsigned char>(AData[i + k]) : 0u);
        for (std::size_t k = 0; k < 4; ++k) r += alphabet[(v >> (18 - 6 * k)) & 63];
    }
    return r;
}

std::string Bytes(std::initializer_list<int> AValues) {
    std::string r;
    for (int v : AValues) r += static_cast<char>(v);
    return r;
}

// Header (name, type, creator, flags, the two fork lengths, checksum), the
// already run-length-coded data fork, its checksum, the resource fork and its
// checksum: the block's bytes before six-bit coding.
std::string Packed(const std::string& ADataPacked, uint32_t ADataLength, const std::string& ARsrc) {
    std::string h;
    const std::string name = "report.pdf";
    // Header layout: length byte 10, the name, a zero byte, type and creator, two zero flag bytes,
    // then each fork length as four big-endian bytes (for example, 2 gives 00 00 00 02).
    h += static_cast<char>(name.size());
    h += name + '\0' + "PDF CARO" + std::string(2, '\0');
    for (uint32_t v : {ADataLength, static_cast<uint32_t>(ARsrc.size())})
        for (int s = 24; s >= 0; s -= 8) h += static_cast<char>((v >> s) & 0xFF);
    return h + "\x12\x34" + ADataPacked + "\xAA\xBB" + ARsrc + "\xCC\xDD";
}

// The block as a mail part carries it: a leading note, 64 characters a line.
std::string Block(const std::string& APacked) {
    // Zero bytes pad the data to whole three-byte groups before coding. The text is then cut into
    // 64-character lines, each ending in CR LF, between the two colons.
    std::string padded = APacked;
    while (padded.size() % 3) padded += '\0';
    const std::string text = Encode6(padded);
    std::string block = "(This file must be converted with BinHex 4.0)\r\n:";
    for (std::size_t i = 0; i < text.size(); i += 64) block += text.substr(i, 64) + "\r\n";
    return block + ":";
}

// Feeds AText in pieces of AWidth characters; returns the output, or the
// error text prefixed by "!".
std::string Streamed(const std::string& AText, std::size_t AWidth) {
    TIdDecoderBinHex4 d;
    TMemoryStream out;
    d.BeginDecode(out);
    try {
        // The last piece may be shorter, and pieces cut through line ends, colons and six-bit
        // groups alike.
        for (std::size_t i = 0; i < AText.size(); i += AWidth)
            d.DecodeText(std::string_view(AText).substr(i, AWidth));
        // FinishBlock reports what only the end of the text can show, such as a missing second
        // colon or a short fork.
        d.FinishBlock();
    } catch (const std::exception& e) {
        return std::string("!") + e.what();
    }
    return out.DataString();
}

// These are the expected error texts, carrying the "!" prefix that Streamed and the table use for
// failures.
const std::string kStart = "!Block passed to TIdDecoderBinHex4.Decode is missing a starting colon :";
const std::string kEnd = "!Block passed to TIdDecoderBinHex4.Decode is missing a terminating colon :";
const std::string kHeader = "!BinHex header is longer than the decoded data.";
const std::string kFork = "!BinHex fork is longer than the decoded data.";

TEST(BinHexStream, EveryPieceWidthGivesTheWholeBlocksResult) {
    // Worked rows: 'A' (0x41), then the marker 0x90, then count 4 gives "AAAA", and 0x90 followed
    // by 0 stands for a literal 0x90. A 70-character cut keeps the 48-character note and colon
    // plus 22 coded characters, with no second colon. A 60-character cut leaves 12 characters,
    // which is 9 bytes and short of the 32-byte header.
    struct Row {
        const char* what;
        std::string in, out;
    } rows[] = {
        {"plain data fork", Block(Packed("AB", 2, "")), "AB"},
        {"run 41 144 4", Block(Packed(Bytes({0x41, 0x90, 4}), 4, "")), "AAAA"},
        {"marker 144 0", Block(Packed(Bytes({'x', 0x90, 0, 'y'}), 3, "")), Bytes({'x', 0x90, 'y'})},
        {"literal 144 then its run", Block(Packed(Bytes({0x90, 0, 0x90, 3}), 3, "")), std::string(3, '\x90')},
        {"counts 1 and 2", Block(Packed(Bytes({'a', 0x90, 1, 'b', 0x90, 2}), 3, "")), "abb"},
        {"resource fork when the data fork is empty", Block(Packed("", 0, "resource")), "resource"},
        {"both forks empty", Block(Packed("", 0, "")), ""},
        {"the fork length cuts a long run", Block(Packed(Bytes({'z', 0x90, 0xFF}), 7, "")), "zzzzzzz"},
        {"a run inside the header",
         Block(Bytes({0}) + std::string(11, '\0') + Bytes({0x90, 4, 3, 0, 0, 0, 0, 0x12, 0x34}) + "zzz"),
         "zzz"},
        {"nothing between the colons", "::", ""},
        {"line ends only between the colons", "note\r\n:\r\n\r\n:", ""},
        {"no colon", "no colons at all", kStart},
        {"empty text", "", kStart},
        {"no second colon", "junk :abcdef", kEnd},
        {"a cut block", Block(Packed("AB", 2, "")).substr(0, 70), kEnd},
        {"fork length beyond the data", Block(Packed("AB", 1000, "")), kFork},
        {"the header cut by the second colon", Block(Packed("", 0, "rs")).substr(0, 60) + ":", kHeader},
        {"header cut short", ":!!!!:", kHeader},
        {"a character above 127", ":!!\x80!:", "!Range check error"},
    };
    for (const auto& r : rows) {
        // In "a run inside the header", the zero before 0x90, 4 becomes four zeros. The last three
        // of them and the following 3 form a data length of 3, so "zzz" is the whole fork.
        TIdDecoderBinHex4 whole;
        std::string once;
        try {
            once = whole.DecodeToText(r.in);
        } catch (const std::exception& e) {
            once = std::string("!") + e.what();
        }
        EXPECT_EQ(once, r.out) << r.what;
        // Widths 1 to 5 split three-byte groups and CR LF pairs, 64 and 66 fall near the line
        // length, and 100000 sends each block in one piece.
        for (std::size_t width : {1u, 2u, 3u, 5u, 64u, 66u, 100000u})
            EXPECT_EQ(Streamed(r.in, width), r.out) << r.what << ", pieces of " << width;
    }
}

TEST(BinHexStream, ABombWritesNoMoreThanTheForkAndStaysInOrder) {
    // 20,000 runs of 255 bytes each from 3 bytes each: about 5 MB expanded,
    // of which the header lets 3 MB + 1 through.
    std::string runs;
    // Each triple is a letter, the marker and the count 255.
    for (int i = 0; i < 20000; ++i) runs += Bytes({'a' + i % 26, 0x90, 0xFF});
    // 3 << 20 | 1 = 3145729 bytes, below the 20000 × 255 = 5100000 bytes the runs expand to.
    const uint32_t fork = 3u << 20 | 1u;
    std::string expected;
    for (int i = 0; expected.size() < fork; ++i) expected.append(255, static_cast<char>('a' + i % 26));
    expected.resize(fork);
    EXPECT_EQ(Streamed(Block(Packed(runs, fork, "")), 4096), expected);
    // A fork length of 5100100 asks for 100 bytes more than the runs give, so decoding ends in the
    // fork error.
    EXPECT_EQ(Streamed(Block(Packed(runs, 20000u * 255u + 100u, "")), 4096), kFork);
}

TEST(BinHexStream, ABlockAfterAFailedOneStartsAfresh) {
    TIdDecoderBinHex4 d;
    TMemoryStream out;
    d.BeginDecode(out);
    // Two coded characters after the colon and no closing colon make FinishBlock raise the
    // missing-colon error. The same decoder and output must then take a whole block with nothing
    // left over from the failed one.
    d.DecodeText(":!!");
    EXPECT_THROW(d.FinishBlock(), EIdMissingColon);
    d.DecodeText(Block(Packed("AB", 2, "")));
    d.FinishBlock();
    EXPECT_EQ(out.DataString(), "AB");
}

TEST(BinHexStream, ReaderWritesThePartsForkToItsFile) {
    std::string runs, expected;
    for (int i = 0; i < 3000; ++i) {
        // 3000 runs of 200 give 600000 bytes of repeating digits.
        runs += Bytes({'0' + i % 10, 0x90, 200});
        expected.append(200, static_cast<char>('0' + i % 10));
    }
    const std::string mime =
        "From: a@example.com\r\nTo: b@example.com\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n";
    struct Row {
        const char* what;
        std::string part;
    } rows[] = {
        {"by content type", "Content-Type: application/mac-binhex40; name=\"report.hqx\"\r\n\r\n"},
        {"by transfer encoding",
         "Content-Type: application/octet-stream; name=\"report.hqx\"\r\nContent-Transfer-Encoding: "
         "binhex40\r\n\r\n"},
    };
    for (const auto& r : rows) {
        TempDir dir;
        TIdMessage m;
        // Attachment files go into this test's own folder, which is removed together with dir.
        m.SetAttachmentTempDirectory(dir.Path);
        // A plain-text part follows the BinHex part, so a count of 2 shows that the reader went on
        // past the block's closing colon.
        TMemoryStream s(mime + "--b\r\n" + r.part + Block(Packed(runs, uint32_t(expected.size()), "")) +
                        "\r\n--b\r\nContent-Type: text/plain\r\n\r\nafter\r\n--b--\r\n");
        m.ReadFromStream(s);
        ASSERT_EQ(m.Parts().Count(), 2) << r.what;
        // The BinHex part must become a file attachment whose content file holds the decoded data
        // fork.
        auto* att = dynamic_cast<TIdAttachmentFile*>(&m.Parts()[0]);
        ASSERT_NE(att, nullptr) << r.what;
        EXPECT_EQ(ReadFile(att->ContentPath), expected) << r.what;
    }
}

}  // namespace
