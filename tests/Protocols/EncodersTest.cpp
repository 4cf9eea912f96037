/*
 * Checks the message encoders for base64, quoted-printable, UUE, XXE and BinHex, plus the registry
 * that creates them by name. Each test pushes bytes through an encoder, either whole through
 * EncodeText or EncodeStream, or from a source stream to a destination through WriteEncoded. The
 * text is compared with fixed tables, a line-by-line reference rule, the project's own decoders,
 * or a python3 child process. Seeded random data keeps every run reproducible. Sources with short
 * reads, and a destination that watches its writes, show that output does not depend on read sizes
 * and starts before the source has been read through.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Platform/IdException.h"
#include "Platform/IdStream.h"
#include "Protocols/IdAttachmentFile.h"
#include "Protocols/IdCoderBinHex4.h"
#include "Protocols/IdCoderMIME.h"
#include "Protocols/IdCoderQuotedPrintable.h"
#include "Protocols/IdCoderUUE.h"
#include "Protocols/IdCoderXXE.h"
#include "Protocols/IdMessage.h"
#include "Protocols/IdMessageCoderMIME.h"
#include "Protocols/IdMessageCoderQuotedPrintable.h"
#include "Protocols/IdMessageCoderUUE.h"
#include "Protocols/IdMessageEncoderList.h"
#include "Protocols/IdText.h"
#include "TestFiles.h"

namespace {

using namespace std::string_literals;
using tarvix_test::TChunkedStream;

// The same seed gives the same bytes, so a failing size can be rerun exactly. Only the low 8 bits
// of each 32-bit draw are kept, which covers every byte value including NUL.
std::string RandomBytes(std::size_t ACount, unsigned ASeed) {
    std::mt19937 gen(ASeed);
    std::string r(ACount, '\0');
    for (char& c : r) c = static_cast<char>(gen() & 0xFF);
    return r;
}

// Random text drawn from AAlphabet, so that the characters the line rule
// treats specially meet each other and the block edges often.
std::string RandomFrom(std::string_view AAlphabet, std::size_t ACount, unsigned ASeed) {
    std::mt19937 gen(ASeed);
    std::string r(ACount, '\0');
    // Each character is the draw modulo the alphabet size, so repeating a character in AAlphabet
    // raises its share. The alphabet must not be empty, or the modulo divides by zero.
    for (char& c : r) c = AAlphabet[gen() % AAlphabet.size()];
    return r;
}

// Runs the message encoder from an in-memory copy of AData into an empty memory stream and returns
// every byte written, so tables can compare whole outputs as strings.
std::string WriteEncoded(TIdMessageEncoder& AEncoder, const std::string& AData) {
    TMemoryStream source(AData), dest;
    AEncoder.WriteEncoded(source, dest);
    return dest.DataString();
}

// Returns the lines without their CR LF; text after the last CR LF is left out of the result but
// recorded as a failure. For "a\r\nb\r\n" the loop stops with from at 6, the text size, and gives
// {"a", "b"}; empty text gives no lines and passes.
std::vector<std::string> SplitCrLf(const std::string& AText) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t at; (at = AText.find("\r\n", from)) != std::string::npos; from = at + 2)
        lines.push_back(AText.substr(from, at - from));
    EXPECT_EQ(from, AText.size()) << "text does not end in CR LF";
    return lines;
}

// Runs a python3 program with AInput on stdin; returns its stdout.
std::string Python(const std::string& AProgram, const std::string& AInput) {
    // mkdtemp fills in the XXXXXX in place, so the template must be a writable array. A failed
    // call records a failure and returns empty output, which then fails the caller's comparison.
    char dir[] = "/tmp/tarvix-encoders-XXXXXX";
    if (!mkdtemp(dir)) {
        ADD_FAILURE() << "mkdtemp";
        return {};
    }
    const std::string script = std::string(dir) + "/run.py", input = std::string(dir) + "/in.bin";
    // The program and its input go through files because popen opens only one direction. The input
    // file is binary so every byte reaches stdin unchanged.
    std::ofstream(script) << AProgram;
    std::ofstream(input, std::ios::binary) << AInput;
    std::string out;
    if (FILE* p = popen(("python3 " + script + " < " + input).c_str(), "r")) {
        char buf[65536];
        // Reads until fread returns 0 and appends only the n bytes actually read, so NULs in the
        // decoded output are kept.
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        // pclose gives the child's exit status; anything but 0, such as a Python exception on
        // malformed input, fails the test.
        EXPECT_EQ(pclose(p), 0) << "python3 failed";
    }
    // Both files are removed before rmdir, which removes only an empty directory.
    std::remove(script.c_str());
    std::remove(input.c_str());
    rmdir(dir);
    return out;
}

// A destination that counts its writes and notes how far the source had
// been read at the first one.
class TWatchingStream : public TMemoryStream {
public:
    // With no source the stream only counts writes, and SourceAtFirstWrite stays -1.
    explicit TWatchingStream(TStream* ASource = nullptr) : FSource(ASource) {}
    std::size_t Write(const void* ABuffer, std::size_t ACount) override {
        // The post-increment makes this true only on the first call, so the source position is
        // sampled once, at the moment the encoder first hands over output.
        if (Writes++ == 0 && FSource) SourceAtFirstWrite = FSource->Position();
        return TMemoryStream::Write(ABuffer, ACount);
    }
    int Writes = 0;
    int64_t SourceAtFirstWrite = -1;

private:
    TStream* FSource;
};

// ---- base64 ----------------------------------------------------------------

TEST(EncoderMIME, EncodeTextTable) {
    // The rows cover zero, one and two padding characters, empty input and bytes above 0x7F. The s
    // suffix keeps the embedded NUL, where a plain literal would end.
    const std::pair<std::string, std::string> rows[] = {
        {"abc", "YWJj"},
        {"ab", "YWI="},
        {"a", "YQ=="},
        {"", ""},
        {"foobar", "Zm9vYmFy"},
        {"Many hands make light work.", "TWFueSBoYW5kcyBtYWtlIGxpZ2h0IHdvcmsu"},
        {"\xff\xef\xfe\x00\x01"s, "/+/+AAE="},
    };
    TIdEncoderMIME e;
    for (const auto& [in, out] : rows) EXPECT_EQ(e.EncodeText(in), out) << in;
}

TEST(EncoderMIME, EncodeStreamReadsAtMostTheLimitFromThePosition) {
    TMemoryStream s(std::string("xxabcdef"));
    s.SetPosition(2);
    TIdEncoderMIME e;
    // The limit takes "ab" from position 2, giving one group with one "=", and leaves the stream
    // at 4 for the next call.
    EXPECT_EQ(e.EncodeStream(s, 2), "YWI=");
    EXPECT_EQ(s.Position(), 4);
    // Only "cdef" is left, so the limit of 100 is not reached; four bytes encode as one full group
    // and one group ending in "==".
    EXPECT_EQ(e.EncodeStream(s, 100),
              "Y2Rl"
              "Zg==");
    // At the end of the stream nothing is read and the text is empty, not a lone padding group.
    EXPECT_EQ(e.EncodeStream(s), "");
}

TEST(EncoderMIME, PythonDecodesLongText) {
    const std::string data = RandomBytes(100003, 7);
    // 777 is not a multiple of 3, so padding written per read would land in mid-text, which
    // validate=True below rejects.
    TChunkedStream source(data, 777);  // short reads must not put padding inside the text
    const std::string text = TIdEncoderMIME().EncodeStream(source);
    // EncodeStream gives one unbroken text; line breaks come only from the message encoder.
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(Python("import sys, base64\nsys.stdout.buffer.write(base64.b64decode(sys.stdin.buffer.read(), "
                     "validate=True))\n",
                     text),
              data);
}

// 58 bytes are one 57-byte group, 57 / 3 * 4 = 76 characters, plus one byte that becomes four
// characters ending in "==".
TEST(MessageEncoderMIME, LinesOf76CharactersFromTheSourcesStart) {
    TIdMessageEncoderMIME enc;
    const std::string data(58, 'x');
    TMemoryStream source(data), dest;
    // The position is at the end, yet both lines still appear, so this encoder reads from the
    // source's start whatever its position.
    source.SetPosition(58);  // "set the source to its start"
    enc.WriteEncoded(source, dest);
    const std::vector<std::string> lines = SplitCrLf(dest.DataString());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), 76u);
    EXPECT_EQ(lines[1].size(), 4u);
    EXPECT_TRUE(lines[1].ends_with("==")) << lines[1];
    EXPECT_EQ(TIdDecoderMIME().DecodeToText(lines[0] + lines[1]), data);

    // Empty input gives no output at all, not an empty line.
    EXPECT_EQ(WriteEncoded(enc, ""), "");
}

// ---- quoted-printable -------------------------------------------------------

TEST(EncoderQuotedPrintable, LineRuleTable) {
    // 70 is the width after which a soft break is written: the 80-character row gives 70
    // characters, "=", CR LF, then the last 10.
    const std::string a70(70, 'a'), a69(69, 'a');
    const std::pair<std::string, std::string> rows[] = {
        {std::string(80, 'a'), a70 + "=\r\n" + std::string(10, 'a') + "\r\n"},
        {"ab ", "ab=20\r\n"},
        {"ab\t", "ab=09\r\n"},
        {"a  ", "a =20\r\n"},  // only the last blank is escaped
        {"a b\tc", "a b\tc\r\n"},
        {"a \r\nb", "a=20\r\nb\r\n"},
        {".abc", "=2Eabc\r\n"},
        {"a.b", "a.b\r\n"},
        {"a=b", "a=3Db\r\n"},
        {"abc", "abc\r\n"},
        {"", ""},
        {"a\rb\nc\r\nd", "a\r\nb\r\nc\r\nd\r\n"},
        {"a\r\n", "a\r\n"},
        {"\n", "\r\n"},
        {"\n\r", "\r\n\r\n"},
        {"\r\r\n", "\r\n\r\n"},
        {"\xe9\x7f\x00\x1b~!"s, "=E9=7F=00=1B~!\r\n"},
        // a soft break that ends the encoding of a line leaves an empty line
        {a70, a70 + "=\r\n\r\n"},
        {a69 + "=", a69 + "=3D=\r\n\r\n"},
        {a69 + " ", a69 + "=20=\r\n\r\n"},
        {a69 + " b", a69 + " =\r\nb\r\n"},
        {a70 + ".x\n", a70 + "=\r\n=2Ex\r\n"},  // no output line starts with "."
        {a69 + "\xff"
               "a",
         a69 + "=FF=\r\na\r\n"},
    };
    TIdEncoderQuotedPrintable e;
    for (const auto& [in, out] : rows) {
        EXPECT_EQ(e.EncodeText(in), out) << in;
        // The same rows go through the message encoder, so the whole-text path and the streaming
        // path must keep one line rule.
        EXPECT_EQ(WriteEncoded(*std::make_unique<TIdMessageEncoderQuotedPrintable>(), in), out) << in;
    }
}

// The line rule written the direct way: split into lines, encode each into
// a buffer. The encoder's state machine over blocks must agree with it.
std::string ReferenceQuotedPrintable(const std::string& AIn) {
    // First pass: CR LF, a lone CR and a lone LF each end one line. A last line without an end is
    // kept only if it holds a character, so "a\r\n" is one line and "" is none.
    std::vector<std::string> lines;
    std::string line;
    bool open = false;
    for (std::size_t i = 0; i < AIn.size(); ++i) {
        const char c = AIn[i];
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < AIn.size() && AIn[i + 1] == '\n') ++i;
            lines.push_back(line);
            line.clear();
            open = false;
        } else {
            line += c;
            open = true;
        }
    }
    if (open) lines.push_back(line);
    std::string r;
    char hex[4];
    for (const std::string& l : lines) {
        std::string buf;
        for (std::size_t k = 0; k < l.size(); ++k) {
            const unsigned char c = static_cast<unsigned char>(l[k]);
            // Printable ASCII other than "=" stays as it is, except a "." at the start of an
            // output line. buf is also empty right after a soft break, so a dot that continues a
            // long line is escaped too.
            if (c >= '!' && c <= '~' && c != '=') {
                buf += (buf.empty() && c == '.') ? std::string("=2E") : std::string(1, char(c));
            } else if ((c == ' ' || c == '\t') && k + 1 < l.size()) {
                // A blank or TAB stays literal only when another character of the line follows it;
                // a blank that ends the line falls through to the escape.
                buf += char(c);
            } else {
                // Everything else becomes "=" and two upper-case hex digits; hex holds those three
                // characters and the terminating NUL.
                std::snprintf(hex, sizeof hex, "=%02X", c);
                buf += hex;
            }
            // The check runs after each addition, so a line reaches 72 characters when an escape
            // lands at 69, as in the row of 69 "a" and 0xFF, and 73 with its "=".
            if (buf.size() >= 70) {
                r += buf + "=\r\n";
                buf.clear();
            }
        }
        // Every line gets its hard CR LF even when a soft break has just emptied buf, which is the
        // empty line the table shows after exactly 70 characters.
        r += buf + "\r\n";
    }
    return r;
}

// Hard line ends as the decoder gives them back: every line end CR LF, and
// one after a last line that had none.
std::string WithCrLfLineEnds(const std::string& AIn) {
    // Uses the same line split as the reference rule, so "a\rb" becomes "a\r\nb\r\n".
    std::string r;
    for (std::size_t i = 0; i < AIn.size(); ++i) {
        if (AIn[i] == '\r' || AIn[i] == '\n') {
            if (AIn[i] == '\r' && i + 1 < AIn.size() && AIn[i + 1] == '\n') ++i;
            r += "\r\n";
        } else {
            r += AIn[i];
        }
    }
    // Only a non-empty input whose last byte is not a line end gets the extra CR LF; empty input
    // stays empty.
    if (!AIn.empty() && AIn.back() != '\r' && AIn.back() != '\n') r += "\r\n";
    return r;
}

class QuotedPrintableInputs : public ::testing::Test {
protected:
    // Inputs around the encoder's 8 KB block edges, line ends split across
    // them, and lines far longer than a block.
    static std::vector<std::string> Inputs() {
        // The s suffix keeps the trailing NUL in the alphabet. Six of its fifteen characters are
        // "a", so plain letters still make up about two fifths of the text.
        const std::string special = "aaaaaab. =\t\r\n\xe9\x00"s;
        std::vector<std::string> r;
        unsigned seed = 1;
        // Sizes sit around 70, the soft-break width, and around the block edges. Each size gets
        // its own seed, so no two inputs share a prefix.
        for (std::size_t n : {0, 1, 2, 3, 69, 70, 71, 8191, 8192, 8193, 16384, 100000})
            r.push_back(RandomFrom(special, n, seed++));
        // Each two-character tail starts at 8190, 8191 or 8192, so a CR LF, a trailing blank, a
        // leading dot or an escaped "=" falls just before, on or just after the 8192 edge.
        for (std::size_t at : {8190, 8191, 8192})
            for (const char* tail : {"\r\n", " \n", "\t\r", ".x", "=\r"}) {
                std::string s(at, 'q');
                r.push_back(s + tail + "z");
            }
        r.push_back(std::string(300000, 'a'));  // one line of many blocks
        r.push_back(RandomBytes(200000, 3));
        return r;
    }
};

TEST_F(QuotedPrintableInputs, StreamedAndWholeTextMatchTheDirectRule) {
    TIdEncoderQuotedPrintable e;
    for (const std::string& in : Inputs()) {
        const std::string expected = ReferenceQuotedPrintable(in);
        EXPECT_EQ(e.EncodeText(in), expected) << "size " << in.size();
        // One-byte reads split every pair, 7 gives irregular splits, 4096 lines up with the block
        // and 8193 runs one byte past it.
        for (std::size_t chunk : {1u, 7u, 4096u, 8193u}) {
            TChunkedStream source(in, chunk);
            TMemoryStream dest;
            TIdMessageEncoderQuotedPrintable().WriteEncoded(source, dest);
            EXPECT_EQ(dest.DataString(), expected) << "size " << in.size() << " chunk " << chunk;
        }
    }
}

TEST_F(QuotedPrintableInputs, DecodersGiveTheBytesBack) {
    TIdEncoderQuotedPrintable e;
    std::string all, allEncoded;
    for (const std::string& in : Inputs()) {
        const std::string encoded = e.EncodeText(in);
        TIdDecoderQuotedPrintable d;
        TMemoryStream out;
        d.BeginDecode(out);
        for (const std::string& line : SplitCrLf(encoded)) {
            // 73 is the most the reference rule allows: 69 characters plus a three-character
            // escape reach 72, then the "=" follows.
            EXPECT_LE(line.size(), 73u);
            // The decoder is fed one line at a time with its CR LF put back.
            d.Decode(line + "\r\n");
        }
        d.EndDecode();
        // Decoding gives CR LF for every line end, so the expected text is the input with lone CR
        // and LF rewritten the same way.
        EXPECT_EQ(out.DataString(), WithCrLfLineEnds(in)) << "size " << in.size();
        all += WithCrLfLineEnds(in);
        allEncoded += encoded;
    }
    // Python's quopri decodes all the encodings at once, as an independent check of the same line
    // rule.
    EXPECT_EQ(
        Python("import sys, quopri\nsys.stdout.buffer.write(quopri.decodestring(sys.stdin.buffer.read()))\n",
               allEncoded),
        all);
}

// Files keep lone CRs and LFs: only CR LF is a line break, the rest is escaped.
TEST(EncoderQuotedPrintable, BinaryKeepsEveryByte) {
    // With Binary set, a lone CR or LF is escaped as =0D or =0A. Only CR LF stays a hard break,
    // and a blank before it is escaped, as in "x \r\n".
    const struct {
        std::string in, out;
    } rows[] = {
        {"a\rb\nc\r\nd", "a=0Db=0Ac\r\nd=\r\n"},
        {"\r", "=0D=\r\n"},
        {"x \r\n", "x=20\r\n"},
        {"x \n", "x =0A=\r\n"},
        {"\n\r\r\n", "=0A=0D\r\n"},
        // Content without a final CR LF ends in a soft break, not a hard one.
        {"", ""},
        {"x ", "x=20=\r\n"},
        {"a=", "a=3D=\r\n"},
        {std::string(70, 'a'), std::string(70, 'a') + "=\r\n"},
        {std::string(69, 'a') + " ", std::string(69, 'a') + "=20=\r\n"},
    };
    for (const auto& row : rows) {
        TIdEncoderQuotedPrintable e;
        e.Binary = true;
        EXPECT_EQ(e.EncodeText(row.in), row.out) << row.in;
    }
    std::string bytes;
    // 7919 mod 251 is 138, which shares no factor with the prime 251, so every 251 steps cover all
    // byte values 0 to 250, CR and LF among them.
    for (int i = 0; i < 3000; ++i) bytes += char((i * 7919) % 251);
    // Reads of 1, 2 and 3 bytes split CR LF pairs and escapes across reads.
    for (std::size_t chunk : {1, 2, 3, 4096}) {
        TChunkedStream source(bytes, chunk);
        TMemoryStream dest;
        TIdMessageEncoderQuotedPrintable encoder;
        encoder.Binary = true;
        encoder.WriteEncoded(source, dest);
        TIdDecoderQuotedPrintable d;
        TMemoryStream out;
        d.BeginDecode(out);
        std::string encoded = dest.DataString();
        // The returned flag is treated as a held-back hard break. CR LF is written only once a
        // further line arrives, so a break held after the last line never reaches the output.
        bool held = false;
        for (std::size_t start = 0, p; (p = encoded.find("\r\n", start)) != std::string::npos;
             start = p + 2) {
            if (held) out.WriteString("\r\n");
            held = d.DecodeHoldingBreak(encoded.substr(start, p - start + 2));
        }
        // Comparing with == prints only the chunk size on failure, not two 3000-byte binary
        // strings.
        EXPECT_TRUE(out.DataString() == bytes) << "chunk " << chunk;
    }
}

TEST(MessageEncoderQuotedPrintable, StartsAtTheCurrentPositionAndStreamsALineWithoutEnd) {
    TMemoryStream source(std::string("skip.me")), dest;
    // Position 4 skips "skip", so the text starts at ".me" and its dot is escaped. Unlike the
    // base64 encoder, this one starts at the current position.
    source.SetPosition(4);
    TIdMessageEncoderQuotedPrintable().WriteEncoded(source, dest);
    EXPECT_EQ(dest.DataString(), "=2Eme\r\n");

    // Output reaches the destination long before a huge line has been read.
    TChunkedStream big(std::string(4 << 20, 'a'), 1 << 20);
    TWatchingStream watched(&big);
    TIdMessageEncoderQuotedPrintable().WriteEncoded(big, watched);
    // The first write must come before the source has passed 1 << 20, so the encoder does not
    // gather a whole unbroken line before writing.
    EXPECT_LT(watched.SourceAtFirstWrite, 1 << 20);
    // Each full 70-character piece becomes 73 characters with "=" CR LF. 4194304 / 70 gives 59918
    // pieces and a remainder of 44 characters, followed by the final CR LF of 2.
    EXPECT_EQ(watched.DataString().size(), (4u << 20) / 70 * 73 + (4u << 20) % 70 + 2);
}

// ---- UUE and XXE ------------------------------------------------------------

TEST(MessageEncoderUUE, BlocksTable) {
    struct Row {
        bool xxe;
        std::string data, name;
        int mode;
        std::string out;
    };
    // Each output is a begin line with mode and name, the data lines, a line holding only the fill
    // character, and "end".
    const Row rows[] = {
        {false, "abc", "x.txt", 660, "begin 660 x.txt\r\n#86)C\r\n`\r\nend\r\n"},
        {true, "abc", "x.txt", 660, "begin 660 x.txt\r\n1MK7X\r\n+\r\nend\r\n"},
        {false, "", "e", 644, "begin 644 e\r\n`\r\nend\r\n"},
        // padding uses the value-0 character, which also occurs as data
        {false, std::string("\0", 1), "z", 660, "begin 660 z\r\n!````\r\n`\r\nend\r\n"},
    };
    for (const Row& r : rows) {
        std::unique_ptr<TIdMessageEncoder> enc;
        if (r.xxe)
            enc = std::make_unique<TIdMessageEncoderXXE>();
        else
            enc = std::make_unique<TIdMessageEncoderUUE>();
        // Both encoders start at 660 before the row's mode replaces it.
        EXPECT_EQ(enc->PermissionCode, 660);
        enc->Filename = r.name;
        enc->PermissionCode = r.mode;
        EXPECT_EQ(WriteEncoded(*enc, r.data), r.out) << r.data;
    }
}

TEST(MessageEncoderUUE, FortyFiveBytesAreOneFullLine) {
    // 45 bytes are exactly one line: a count character for 45 plus 45 / 3 * 4 = 60 data
    // characters, 61 in all, between the begin line and the fill and end lines.
    const std::string data = RandomBytes(45, 2);
    const std::pair<std::unique_ptr<TIdMessageEncoder>, char> kinds[] = {
        {std::make_unique<TIdMessageEncoderUUE>(), 'M'}, {std::make_unique<TIdMessageEncoderXXE>(), 'h'}};
    for (const auto& [enc, lead] : kinds) {
        const std::vector<std::string> lines = SplitCrLf(WriteEncoded(*enc, data));
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(lines[1].size(), 61u);
        EXPECT_EQ(lines[1][0], lead);
    }
}

TEST(Encoder00E, EncodeStreamLeadsWithTheCount) {
    TMemoryStream s(std::string("abcdef"));
    TIdEncoderUUE uue;
    // The first call reads "abc" and leads with the count character for 3; EncodeStream writes no
    // begin or end lines.
    EXPECT_EQ(uue.EncodeStream(s, 3), "#86)C");
    // Only "def" is left, so the limit of 45 gives another three-byte line. The third call finds
    // the stream at its end and gives empty text.
    EXPECT_EQ(uue.EncodeStream(s, 45), "#9&5F");
    EXPECT_EQ(uue.EncodeStream(s, 45), "");
    EXPECT_EQ(TIdEncoderXXE().EncodeText("abc"), "1MK7X");
    EXPECT_EQ(TIdEncoderXXE().FillChar(), '+');
    EXPECT_EQ(uue.FillChar(), '`');
}

// ---- BinHex -------------------------------------------------------------------

std::string DecodeBinHex(const std::string& AText) {
    // The whole text goes to one Decode call, and only what the decoder has written by then is
    // returned; no EndDecode follows.
    TIdDecoderBinHex4 d;
    TMemoryStream out;
    d.BeginDecode(out);
    d.Decode(AText);
    return out.DataString();
}

// The BinHex CRC as its bit rule states it.
uint16_t BitwiseCrc(std::string_view AData) {
    // Each byte is shifted in from its top bit down. When the bit pushed out of the 16-bit
    // register was set, 0x1021 is XORed in. The register starts at 0, and the result is compared
    // with the two CRC bytes the encoder writes.
    unsigned crc = 0;
    for (unsigned char byte : AData)
        for (int bit = 7; bit >= 0; --bit) {
            const bool top = crc & 0x8000;
            crc = ((crc << 1) | ((byte >> bit) & 1u)) & 0xFFFF;
            if (top) crc ^= 0x1021;
        }
    return static_cast<uint16_t>(crc);
}

std::string BigEndian(uint64_t AValue, int ABytes) {
    std::string r;
    // Writes the low ABytes bytes of AValue, most significant first, so (5, 4) gives 00 00 00 05.
    for (int i = ABytes - 1; i >= 0; --i) r += static_cast<char>(AValue >> (8 * i));
    return r;
}

// The bytes under a BinHex file's text with 0x90 0x00 read back as 0x90,
// checking the framing on the way.
std::string BinHexBytes(const std::string& AText) {
    const std::vector<std::string> lines = SplitCrLf(AText);
    if (lines.size() < 2) {
        ADD_FAILURE() << "too few lines";
        return {};
    }
    EXPECT_EQ(lines[0], "(This file must be converted with BinHex 4.0)");
    std::string text;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        // Every line after the banner is exactly 64 characters except the last, which may be
        // shorter.
        EXPECT_TRUE(i + 1 < lines.size() ? lines[i].size() == 64 : lines[i].size() <= 64) << "line " << i;
        text += lines[i];
    }
    // A colon opens and closes the encoded text, which may run across lines; both colons are
    // removed before decoding.
    EXPECT_TRUE(text.size() >= 2 && text.front() == ':' && text.back() == ':');
    text = text.substr(1, text.size() - 2);
    EXPECT_EQ(text.size() % 4, 0u);
    std::string raw;
    for (std::size_t i = 0; i + 4 <= text.size(); i += 4) {
        uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            // Each four characters are four 6-bit positions in the decoder's table. They are
            // packed into 24 bits and written out as three bytes.
            const std::size_t at = TIdDecoderBinHex4::kCodingTable.find(text[i + k]);
            EXPECT_NE(at, std::string_view::npos) << text[i + k];
            // The & 63 stops a character missing from the table, already reported above, from
            // spilling bits into the group.
            v = v << 6 | uint32_t(at & 63);
        }
        raw += BigEndian(v, 3);
    }
    std::string bytes;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        bytes += raw[i];
        // Every 0x90 must be followed by 0x00, so any run code from the encoder fails here; the
        // 0x00 is skipped and one 0x90 is kept.
        if (raw[i] == '\x90') {
            EXPECT_TRUE(i + 1 < raw.size() && raw[i + 1] == '\0') << "0x90 without its escape at " << i;
            ++i;
        }
    }
    return bytes;
}

TEST(BinHexEncoder, HeaderChecksumsAndEscapesFollowTheFileLayout) {
    // A 144-byte name puts 0x90 into the name length byte, and 144 bytes of data put it into the
    // last data length byte. These rows check that escaping covers the header as well as the data.
    const std::pair<std::string, std::string> rows[] = {
        {"f.bin", "hello"},
        {"", ""},
        {std::string(0x90, 'n'), RandomBytes(300, 5) + "\x90"},  // name length byte is the marker
        {"a", std::string(0x90, '\x90')},                        // so is the last length byte
        {std::string(300, 'L'), "d"},                            // the name is cut to 255
        {"x", RandomBytes(200000, 9)},
    };
    for (const auto& [name, data] : rows) {
        TMemoryStream source(data), dest;
        EncodeBinHexFile(name, source, dest);
        const std::string bytes = BinHexBytes(dest.DataString());
        // The name length is a single byte, so names longer than 255 are cut.
        const std::string n = name.substr(0, 255);
        // The header is the length byte, the name, a zero byte, eight blanks, two zero bytes, the
        // data length in four big-endian bytes and four zero bytes. Its CRC, the data and the
        // data's CRC follow.
        const std::string header = std::string(1, char(n.size())) + n + std::string(1, '\0') +
                                   std::string(8, ' ') + std::string(2, '\0') + BigEndian(data.size(), 4) +
                                   std::string(4, '\0');
        const std::string expected =
            header + BigEndian(BitwiseCrc(header), 2) + data + BigEndian(BitwiseCrc(data), 2);
        ASSERT_GE(bytes.size(), expected.size()) << name.size();
        EXPECT_EQ(bytes.substr(0, expected.size()), expected) << name.size();
        // Beyond the expected bytes, only fewer than three zero bytes may follow: the fill of the
        // last three-byte group.
        EXPECT_LT(bytes.size() - expected.size(), 3u) << "only the padding follows";
        EXPECT_EQ(bytes.substr(expected.size()).find_first_not_of('\0'), std::string::npos);
    }
}

TEST(BinHexEncoder, StreamsFromThePositionAndFailsOnAShortSource) {
    // The length comes from the position; output starts before the end is read.
    TChunkedStream source("head" + RandomBytes(1 << 20, 4), 4096);
    // The position skips the first four bytes. Reads of 4096 bytes let the watcher see how far the
    // encoder got before it wrote.
    source.SetPosition(4);
    TWatchingStream dest(&source);
    EncodeBinHexFile("n", source, dest);
    // Output must start before half the data has been read.
    EXPECT_LT(dest.SourceAtFirstWrite, 1 << 19);
    // Rewinding to 4 lets ReadRest return exactly the bytes that were encoded.
    source.SetPosition(4);
    EXPECT_EQ(DecodeBinHex(dest.DataString()), source.ReadRest());

    class TShortStream : public TMemoryStream {
    public:
        using TMemoryStream::TMemoryStream;
        // Size reports 10 more bytes than the stream holds, so the announced length cannot be
        // read; the encoder must throw rather than finish.
        int64_t Size() override { return TMemoryStream::Size() + 10; }
    };
    TShortStream shortSource(RandomBytes(100000, 6));
    TMemoryStream sink;
    try {
        EncodeBinHexFile("n", shortSource, sink);
        ADD_FAILURE() << "no error";
    } catch (const EIdStreamError& e) {
        EXPECT_STREQ(e.what(), "Stream read error");
    }
}

// ---- registry -----------------------------------------------------------------

TEST(MessageEncoderList, KindsCreateTheirEncoders) {
    EXPECT_EQ(TIdMessageEncoderList::EncoderNames(), (std::vector<std::string>{"MIME", "QP", "UUE", "XXE"}));
    // Lookups ignore case, as "mime", "Qp" and "xxe" show. Each encoder gets the same three bytes
    // and the file name "a".
    const std::pair<const char*, std::string> rows[] = {
        {"mime", "YWJj\r\n"},
        {"Qp", "abc\r\n"},
        {"UUE", "begin 660 a\r\n#86)C\r\n`\r\nend\r\n"},
        {"xxe", "begin 660 a\r\n1MK7X\r\n+\r\nend\r\n"},
    };
    for (const auto& [name, out] : rows) {
        const TIdMessageEncoderInfo* info = TIdMessageEncoderList::FindEncoder(name);
        ASSERT_NE(info, nullptr) << name;
        std::unique_ptr<TIdMessageEncoder> enc = info->CreateEncoder();
        enc->Filename = "a";
        EXPECT_EQ(WriteEncoded(*enc, "abc"), out) << name;
    }
    // BinHex is reached only through EncodeBinHexFile, not by name.
    EXPECT_EQ(TIdMessageEncoderList::FindEncoder("BinHex"), nullptr);
}

TEST(MessageEncoderList, MIMEKindPicksTheMultipartTypeOfAnUntypedMessage) {
    struct Row {
        const char* kind;
        std::string preset;
        int texts, attachments;
        bool related;
        std::string type;
    };
    // Only the MIME kind fills an empty content type. A first part with a content ID gives
    // multipart/related, text beside attachments gives mixed, texts alone give alternative, and no
    // parts leave it empty. A preset type stays, and QP and UUE leave the type empty.
    const Row rows[] = {
        {"MIME", "", 1, 1, true, "multipart/related; type=\"multipart/alternative\""},
        {"MIME", "", 1, 1, false, "multipart/mixed"},
        {"MIME", "", 0, 1, false, "multipart/mixed"},
        {"MIME", "", 2, 0, false, "multipart/alternative"},
        {"MIME", "", 0, 0, false, ""},
        {"MIME", "text/plain", 1, 1, true, "text/plain"},
        {"QP", "", 1, 1, false, ""},
        {"UUE", "", 1, 1, false, ""},
    };
    for (const Row& r : rows) {
        TIdMessage m;
        m.ContentType = r.preset;
        for (int i = 0; i < r.texts; ++i) m.Parts().Add<TIdText>();
        for (int i = 0; i < r.attachments; ++i) m.Parts().Add<TIdAttachmentFile>();
        if (r.related) m.Parts()[0].SetContentID("<c1>");
        m.Parts().CountParts();
        TIdMessageEncoderList::FindEncoder(r.kind)->InitializeHeaders(m);
        EXPECT_EQ(m.ContentType, r.type) << r.kind << " " << r.texts << r.attachments << r.related;
    }
}

// ---- round trips through the decoders ---------------------------------------

std::string DecodeBase64Lines(const std::string& AText) {
    std::string joined;
    const std::vector<std::string> lines = SplitCrLf(AText);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Every line but the last must be a full 76 characters; the lines are joined and decoded
        // at once.
        if (i + 1 < lines.size()) {
            EXPECT_EQ(lines[i].size(), 76u) << "line " << i;
        }
        joined += lines[i];
    }
    return TIdDecoderMIME().DecodeToText(joined);
}

std::string Decode00ELines(const std::string& AText, TIdDecoder00E& ADecoder, const std::string& AName) {
    std::vector<std::string> lines = SplitCrLf(AText);
    if (lines.size() < 3) {
        ADD_FAILURE() << "too few lines";
        return {};
    }
    // The begin line carries the default mode 660 and AName, and the line before "end" holds only
    // the fill character.
    EXPECT_EQ(lines.front(), "begin 660 " + AName);
    EXPECT_EQ(lines.back(), "end");
    EXPECT_EQ(lines[lines.size() - 2], std::string(1, ADecoder.FillChar()));
    TMemoryStream out;
    ADecoder.BeginDecode(out);
    // Only the data lines, between the begin line and the fill line, go to the decoder; all but
    // the last must be full 61-character lines.
    for (std::size_t i = 1; i + 2 < lines.size(); ++i) {
        if (i + 3 < lines.size()) {
            EXPECT_EQ(lines[i].size(), 61u) << "line " << i;
        }
        ADecoder.Decode(lines[i]);
    }
    ADecoder.EndDecode();
    return out.DataString();
}

class RoundTrip : public ::testing::TestWithParam<std::size_t> {
protected:
    // Random bytes with runs of 0x90 and a 0x90 at the end, which BinHex escapes.
    static std::string Content(std::size_t ASize) {
        // The seed depends on the size, so each size gets different bytes.
        std::string data = RandomBytes(ASize, unsigned(ASize) + 11);
        // Three 0x90 bytes in a row are placed every 97 bytes, starting at offset 5.
        for (std::size_t i = 5; i + 3 < data.size(); i += 97) data.replace(i, 3, "\x90\x90\x90");
        if (!data.empty()) data.back() = '\x90';
        return data;
    }
};

TEST_P(RoundTrip, EveryEncoderDecodesBack) {
    const std::string data = Content(GetParam());
    // One base64 line carries 57 bytes, so this is the line count rounded up: 58 bytes give 2.
    const std::size_t lines = (data.size() + 56) / 57;
    TMemoryStream source(data);
    TWatchingStream dest;
    TIdMessageEncoderMIME().WriteEncoded(source, dest);
    EXPECT_EQ(DecodeBase64Lines(dest.DataString()), data);
    // The encoder hands over lines in steps of up to 1024. So 57 * 1024 bytes, which make 1024
    // lines, allow 2 writes, and empty input allows 1.
    EXPECT_LE(dest.Writes, int(lines / 1024 + 1)) << "one write per step of lines";

    TIdMessageEncoderUUE uue;
    uue.Filename = "f.bin";
    TIdDecoderUUE uueDecoder;
    EXPECT_EQ(Decode00ELines(WriteEncoded(uue, data), uueDecoder, "f.bin"), data);
    TIdMessageEncoderXXE xxe;
    xxe.Filename = "f.bin";
    TIdDecoderXXE xxeDecoder;
    EXPECT_EQ(Decode00ELines(WriteEncoded(xxe, data), xxeDecoder, "f.bin"), data);

    std::string joined = dest.DataString();
    // With CR and LF removed, the line form must equal EncodeText's single text.
    std::erase(joined, '\r');
    std::erase(joined, '\n');
    EXPECT_EQ(TIdEncoderMIME().EncodeText(data), joined) << "EncodeText is the lines as one";

    TMemoryStream binSource(data), binDest;
    EncodeBinHexFile("f.bin", binSource, binDest);
    EXPECT_EQ(DecodeBinHex(binDest.DataString()), data);
}

// Sizes sit around a 45-byte UUE line, a 57-byte base64 line, steps of 1024 such lines, and 16384,
// plus one 3 MiB input.
INSTANTIATE_TEST_SUITE_P(SizesAroundStepEdges, RoundTrip,
                         ::testing::Values(0, 1, 2, 3, 44, 45, 46, 56, 57, 58, 144, 37008, 45 * 1024 - 1,
                                           45 * 1024, 45 * 1024 + 1, 57 * 1024 - 1, 57 * 1024, 57 * 1024 + 1,
                                           16383, 16384, 16385, 65536, 3 << 20));

}  // namespace
