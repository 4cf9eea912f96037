// Messages laid out as real mail clients write them, read by the reader and by
// python's email package, the reference parser: every part must come out with
// the same bytes and the same name, also after the writer has sent them on.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "Platform/IdGlobal.h"
#include "Platform/IdStream.h"
#include "Protocols/IdAttachmentFile.h"
#include "Protocols/IdCoderMIME.h"
#include "Protocols/IdCoderQuotedPrintable.h"
#include "Protocols/IdMessage.h"
#include "Protocols/IdText.h"
#include "tests/Protocols/MessageWriting.h"
#include "tests/Protocols/TestFiles.h"

namespace fs = std::filesystem;

namespace {

using tarvix_test::ReadFile;
using tarvix_test::TChunkedStream;

// Fixes the directory prefix for every test here; Path serves both for message files and as the
// attachment directory.
class TempDir : public tarvix_test::TempDir {
public:
    TempDir() : tarvix_test::TempDir("tarvix-layouts") {}
};

// Binary mode writes CR LF and every other byte unchanged.
void WriteFile(const std::string& APath, const std::string& AData) {
    std::ofstream f(APath, std::ios::binary);
    f << AData;
}

// Each char goes through unsigned char because tolower is undefined for negative values other than
// EOF; content types are lowercased before they are compared with the reference.
std::string Lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// ---------------------------------------------------------------------------
// Content and its encodings, as clients write them

// Bytes of every value; no line of them starts with "." or "-" (the stored
// text is dot-stuffed, and "-" could start a delimiter for the reference
// parser, which also splits lines at a lone CR or LF).
std::string Bytes(std::size_t ACount, unsigned ASeed) {
    // A fixed seed gives the same bytes on every run, so both readers, and every test, see the
    // same content.
    std::mt19937 rng(ASeed);
    std::string s(ACount, '\0');
    for (std::size_t i = 0; i < ACount; ++i) {
        s[i] = char(rng() & 0xFF);
        // A "." or "-" at byte 0 or right after a CR or LF is replaced with "x"; any other byte,
        // CR and LF included, stays random.
        if ((i == 0 || s[i - 1] == '\n' || s[i - 1] == '\r') && (s[i] == '.' || s[i] == '-')) s[i] = 'x';
    }
    return s;
}

// Base64 in lines of ALineLength characters, each ended by CR LF.
std::string Base64(std::string_view ABytes, std::size_t ALineLength = 76, bool APad = true) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string flat;
    // Each group of up to three bytes is packed into 24 bits, missing bytes as zero, and k <= n
    // emits n + 1 characters: 100 bytes give 33 full groups and one byte left, so the last group
    // is two characters plus "==" when padded; 101 bytes end in three characters.
    for (std::size_t i = 0; i < ABytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, ABytes.size() - i);
        uint32_t v = 0;
        for (std::size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? uint8_t(ABytes[i + k]) : 0);
        for (std::size_t k = 0; k < 4; ++k)
            if (k <= n)
                flat += table[(v >> (18 - 6 * k)) & 63];
            else if (APad)
                flat += '=';
    }
    std::string lines;
    // ALineLength of npos puts everything on one line, since substr then takes the rest; empty
    // input gives no line at all.
    for (std::size_t i = 0; i < flat.size(); i += ALineLength) lines += flat.substr(i, ALineLength) + "\r\n";
    return lines;
}

// Quoted-printable as mutt writes a binary file: every byte outside printable
// ASCII (and "=", blank, ".", "-") escaped, soft breaks after 72 characters;
// with AHardBreaks a CR LF in the content is a line break instead.
std::string QuotedPrintable(std::string_view ABytes, bool AHardBreaks = false) {
    // out holds the finished lines, line the one being built.
    std::string out, line;
    auto softBreak = [&] {
        out += line + "=\r\n";
        line.clear();
    };
    for (std::size_t i = 0; i < ABytes.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(ABytes[i]);
        // Only a CR followed by LF is a hard break; a lone CR or LF is escaped like any other
        // byte.
        if (AHardBreaks && c == '\r' && i + 1 < ABytes.size() && ABytes[i + 1] == '\n') {
            out += line + "\r\n";
            line.clear();
            ++i;
            continue;
        }
        char piece[4];
        // The blank is excluded by c > 32; piece has room for "=XX" and the terminating NUL.
        if (c > 32 && c < 127 && c != '=' && c != '.' && c != '-')
            snprintf(piece, sizeof piece, "%c", c);
        else
            snprintf(piece, sizeof piece, "=%02X", c);
        // The break comes before a piece that would push the line past 72, so an escape is never
        // split; with the "=" a soft-broken line is at most 73 characters.
        if (line.size() + std::strlen(piece) > 72) softBreak();
        line += piece;
    }
    // The last line always gets a CR LF, even when empty, so content that ends in CR LF under
    // AHardBreaks ends the encoding with an empty line.
    return out + line + "\r\n";
}

// AHeaders comes without its last CR LF; the blank line that ends the header is added here.
std::string Part(std::string_view AHeaders, std::string_view ABody) {
    return std::string(AHeaders) + "\r\n\r\n" + std::string(ABody);
}

// ---------------------------------------------------------------------------
// The two readings

struct TLeaf {
    // type is lowercased, name is "" when there is none, and content holds the decoded bytes.
    std::string type, name, content;
    bool text = false;  // ours only: read as a text part, content = its Body lines
};

// The leaves of each file, as the reference parser reads them (one run for
// all files: starting python is slow on a busy machine).
std::vector<std::vector<TLeaf>> ReferenceLeaves(const std::vector<std::string>& AFiles) {
    // The script is found relative to the test data directory, and it and every file path are
    // single-quoted on the command line.
    const std::string script = std::string(TARVIX_TEST_DATA) + "/../Protocols/email_parts.py";
    std::string command = "python3 '" + script + "'";
    for (const std::string& f : AFiles) command += " '" + f + "'";
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) throw std::runtime_error("cannot start " + command);
    std::string out;
    char buffer[65536];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
    // A failed run throws rather than reading as a list of messages without parts.
    if (::pclose(p) != 0) throw std::runtime_error("reference parser failed: " + command);
    std::vector<std::vector<TLeaf>> files;
    std::size_t start = 0;
    // A "=" row starts each file's list; every other row is "type TAB name TAB hex content", with
    // "-" as the name when there is none.
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        std::string row = out.substr(start, end - start);
        start = end + 1;
        if (row == "=") {
            files.emplace_back();
            continue;
        }
        std::size_t t1 = row.find('\t'), t2 = row.find('\t', t1 + 1);
        TLeaf leaf{row.substr(0, t1), row.substr(t1 + 1, t2 - t1 - 1), {}};
        if (leaf.name == "-") leaf.name.clear();
        // The content is rebuilt from pairs of hex digits.
        for (std::size_t i = t2 + 1; i + 1 < row.size(); i += 2)
            leaf.content += char(std::stoi(row.substr(i, 2), nullptr, 16));
        // A leaf row before any "=" row cannot be given to a file.
        if (files.empty()) throw std::runtime_error("reference parser output out of order");
        files.back().push_back(leaf);
    }
    // The output must hold one list per file, even for a file without leaves.
    if (files.size() != AFiles.size()) throw std::runtime_error("reference parser skipped files: " + command);
    return files;
}

// Our parts without the multipart containers.
std::vector<TLeaf> OurLeaves(TIdMessage& AMsg) {
    // Parts is walked as a flat list in order, skipping every multipart container; an attachment's
    // content is read from its saved file, a text part gives its Body text, and any other part
    // keeps an empty name and content.
    std::vector<TLeaf> leaves;
    for (int i = 0; i < AMsg.Parts().Count(); ++i) {
        TIdMessagePart& part = AMsg.Parts()[i];
        if (Id::TextStartsWith(part.ContentType, "multipart/")) continue;
        TLeaf leaf{Lower(part.ContentType), {}, {}};
        if (auto* a = dynamic_cast<TIdAttachmentFile*>(&part)) {
            leaf.name = a->Filename;
            leaf.content = ReadFile(a->ContentPath);
        } else if (auto* t = dynamic_cast<TIdText*>(&part)) {
            leaf.text = true;
            leaf.content = t->Body.Text();
        }
        leaves.push_back(leaf);
    }
    return leaves;
}

// The text of a text part as Body lines give it back: the reference's
// content cut into lines.
std::string AsLines(const std::string& AContent) {
    // Round-tripping the reference content through TStrings gives it the same line form that
    // Body.Text gives a text part.
    TStrings lines;
    lines.SetText(AContent);
    return lines.Text();
}

// Each file mixes its format's magic bytes with random bytes from its own seed, so no two contents
// are alike.
const std::string kPdf = "%PDF-1.4\r\n" + Bytes(5000, 1) + "\r\n%%EOF\r\n";
const std::string kPng = "\x89PNG\r\n\x1a\n" + Bytes(1200, 2);
const std::string kDocx = "PK\x03\x04" + Bytes(3001, 3);

// The top-level header without its Content-Type and without the blank line ending it; each layout
// adds both.
const std::string kMime = "From: a@example.com\r\nTo: b@example.com\r\nSubject: s\r\nMIME-Version: 1.0\r\n";

// name labels failures through SCOPED_TRACE, and text is the message as stored.
struct TLayout {
    std::string name, text;
    std::string body;                // the expected preamble and epilogue lines
    std::vector<std::string> names;  // expected file names of the attachments, in order
};

// Each block builds one message and its expectations; file names are listed in the order the parts
// appear.
std::vector<TLayout> Layouts() {
    std::vector<TLayout> rows;
    {
        // Thunderbird: HTML with an inline image, and a file.
        std::string t = kMime + "Content-Type: multipart/mixed;\r\n boundary=\"------------MIX0\"\r\n\r\n" +
                        "This is a multi-part message in MIME format.\r\n--------------MIX0\r\n" +
                        "Content-Type: multipart/alternative;\r\n boundary=\"------------ALT0\"\r\n\r\n\r\n" +
                        "--------------ALT0\r\n" +
                        Part(
                            "Content-Type: text/plain; charset=UTF-8; format=flowed\r\n"
                            "Content-Transfer-Encoding: 7bit",
                            "Hello,\r\nsee the image.\r\n\r\n") +
                        "--------------ALT0\r\n" +
                        "Content-Type: multipart/related;\r\n boundary=\"------------REL0\"\r\n\r\n\r\n" +
                        "--------------REL0\r\n" +
                        Part("Content-Type: text/html; charset=UTF-8\r\nContent-Transfer-Encoding: 7bit",
                             "<html><body><img src=\"cid:part1\"></body></html>\r\n") +
                        "--------------REL0\r\n" +
                        Part(
                            "Content-Type: image/png; name=\"image.png\"\r\n"
                            "Content-Disposition: inline; filename=\"image.png\"\r\n"
                            "Content-Id: <part1>\r\nContent-Transfer-Encoding: base64",
                            Base64(kPng) + "\r\n") +
                        "--------------REL0--\r\n\r\n--------------ALT0--\r\n\r\n--------------MIX0\r\n" +
                        Part(
                            "Content-Type: application/pdf; name=\"report.pdf\"\r\n"
                            "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
                            "Content-Transfer-Encoding: base64",
                            Base64(kPdf) + "\r\n") +
                        "--------------MIX0--\r\n";
        // The inline image counts as a file, so its name comes before the PDF's; the preamble is
        // the only body text.
        rows.push_back({"Thunderbird",
                        t,
                        "This is a multi-part message in MIME format.\r\n",
                        {"image.png", "report.pdf"}});
    }
    {
        // Closing delimiters of three depths in a row, then an epilogue.
        std::string t = kMime + "Content-Type: multipart/mixed; boundary=M\r\n\r\n--M\r\n" +
                        "Content-Type: multipart/alternative; boundary=A\r\n\r\n--A\r\n" +
                        Part("Content-Type: text/plain", "plain\r\n") + "--A\r\n" +
                        "Content-Type: multipart/related; boundary=R\r\n\r\n--R\r\n" +
                        Part("Content-Type: text/html", "<p>x</p>\r\n") + "--R\r\n" +
                        Part("Content-Type: image/png\r\nContent-Transfer-Encoding: base64", Base64(kPng)) +
                        "--R--\r\n--A--\r\n--M--\r\nepilogue\r\n";
        // One attachment: the image/png part, which has no name parameter, so its expected name is
        // "".
        rows.push_back({"three closing lines in a row", t, "epilogue\r\n", {""}});
    }
    {
        // Outlook: alternative text, then two files.
        std::string t =
            kMime +
            "Content-Type: "
            "multipart/mixed;\r\n\tboundary=\"----=_NextPart_000_0001_01DA0000.00000000\"\r\n\r\n" +
            "This is a multipart message in MIME "
            "format.\r\n\r\n------=_NextPart_000_0001_01DA0000.00000000\r\n" +
            "Content-Type: "
            "multipart/alternative;\r\n\tboundary=\"----=_NextPart_001_0002_01DA0000.00000000\"\r\n\r\n\r\n" +
            "------=_NextPart_001_0002_01DA0000.00000000\r\n" +
            Part(
                "Content-Type: text/plain;\r\n\tcharset=\"iso-8859-1\"\r\nContent-Transfer-Encoding: "
                "quoted-printable",
                "Gr=FC=DFe,\r\nanbei die Dateien.\r\n\r\n") +
            "------=_NextPart_001_0002_01DA0000.00000000\r\n" +
            Part(
                "Content-Type: text/html;\r\n\tcharset=\"iso-8859-1\"\r\nContent-Transfer-Encoding: "
                "quoted-printable",
                "<html><body><p>Gr=FC=DFe</p></body></html>\r\n\r\n") +
            "------=_NextPart_001_0002_01DA0000.00000000--\r\n\r\n" +
            "------=_NextPart_000_0001_01DA0000.00000000\r\n" +
            Part(
                "Content-Type: application/pdf;\r\n\tname=\"Rechnung 42.pdf\"\r\nContent-Transfer-Encoding: "
                "base64\r\n"
                "Content-Disposition: attachment;\r\n\tfilename=\"Rechnung 42.pdf\"",
                Base64(kPdf) + "\r\n") +
            "------=_NextPart_000_0001_01DA0000.00000000\r\n" +
            Part(
                "Content-Type: application/vnd.openxmlformats-officedocument.wordprocessingml.document;\r\n"
                "\tname=\"Brief.docx\"\r\nContent-Transfer-Encoding: base64\r\n"
                "Content-Disposition: attachment;\r\n\tfilename=\"Brief.docx\"",
                Base64(kDocx) + "\r\n") +
            "------=_NextPart_000_0001_01DA0000.00000000--\r\n\r\n";
        rows.push_back({"Outlook",
                        t,
                        "This is a multipart message in MIME format.\r\n",
                        {"Rechnung 42.pdf", "Brief.docx"}});
    }
    {
        // Apple Mail: text, a file shown inline, more text.
        const std::string b = "Apple-Mail=_6C1A2B3C-0000-4000-8000-00000000ABCD";
        std::string t =
            kMime + "Content-Type: multipart/mixed;\r\n\tboundary=\"" + b + "\"\r\n\r\n\r\n--" + b + "\r\n" +
            Part("Content-Transfer-Encoding: 7bit\r\nContent-Type: text/plain;\r\n\tcharset=us-ascii",
                 "Here it is:\r\n") +
            "\r\n--" + b + "\r\n" +
            Part(
                "Content-Disposition: inline;\r\n\tfilename=scan.pdf\r\nContent-Type: application/pdf;\r\n"
                "\tx-unix-mode=0644;\r\n\tname=\"scan.pdf\"\r\nContent-Transfer-Encoding: base64",
                Base64(kPdf)) +
            "\r\n--" + b + "\r\n" +
            Part("Content-Transfer-Encoding: 7bit\r\nContent-Type: text/plain;\r\n\tcharset=us-ascii",
                 "\r\nRegards\r\n") +
            "\r\n--" + b + "--\r\n";
        // No preamble and no epilogue, so the body is empty; each CR LF before a "--" delimiter
        // belongs to that delimiter, not to the part before it.
        rows.push_back({"Apple Mail", t, "", {"scan.pdf"}});
    }
    {
        // The outer delimiter ends an inner multipart that was never closed.
        std::string t = kMime + "Content-Type: multipart/mixed; boundary=M\r\n\r\n--M\r\n" +
                        "Content-Type: multipart/alternative; boundary=A\r\n\r\n--A\r\n" +
                        Part("Content-Type: text/plain", "plain\r\n") + "--A\r\n" +
                        Part("Content-Type: text/html", "<p>x</p>\r\n") + "--M\r\n" +
                        Part("Content-Type: application/pdf; name=a.pdf\r\nContent-Transfer-Encoding: base64",
                             Base64(kPdf)) +
                        "--M--\r\n";
        // The outer "--M" must close the open alternative too, which the BoundaryStack check of
        // the test then confirms.
        rows.push_back({"inner multipart left open", t, "", {"a.pdf"}});
    }
    {
        // Transport padding after delimiters, and a blank before ";" in the
        // boundary parameter.
        std::string t = kMime + "Content-Type: multipart/mixed; boundary=B ;\r\n\r\n--B  \r\n" +
                        Part("Content-Type: text/plain", "text\r\n") + "--B\t\r\n" +
                        Part(
                            "Content-Type: application/octet-stream; name=a.bin\r\n"
                            "Content-Transfer-Encoding: base64",
                            Base64(kDocx)) +
                        "--B \t \r\n" +
                        Part("Content-Type: multipart/alternative; boundary=\"I\"", "--I \r\n") +
                        Part("Content-Type: text/plain", "inner\r\n") + "--I-- \r\n" + "--B-- \r\n";
        // Blanks and tabs after a delimiter, and after the closing "--B--", must not stop the line
        // from matching.
        rows.push_back({"transport padding", t, "", {"a.bin"}});
    }
    {
        // A transfer encoding on multipart entities, which may carry none.
        std::string t =
            kMime +
            "Content-Type: multipart/mixed; boundary=M\r\nContent-Transfer-Encoding: quoted-printable\r\n"
            "\r\npreamble=\r\n--M\r\n" +
            "Content-Type: multipart/alternative; boundary=A\r\nContent-Transfer-Encoding: base64\r\n\r\n"
            "--A\r\n" +
            Part("Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable", "caf=C3=A9\r\n") +
            "--A--\r\n--M\r\n" +
            Part("Content-Type: application/pdf; name=q.pdf\r\nContent-Transfer-Encoding: base64",
                 Base64(kPdf)) +
            "--M--\r\n";
        // The expected body "preamble=" shows that the transfer encoding on the multipart is not
        // applied to its preamble.
        rows.push_back({"multipart with a transfer encoding", t, "preamble=\r\n", {"q.pdf"}});
    }
    {
        // Unencoded and quoted-printable files: no line break of the
        // delimiter may stay in them.
        const std::string text7 = "line one\r\nline two\r\n\r\n";
        const std::string text8 =
            "gr\xFC\xDF"
            "e\r\n\xE9t\xE9";
        // Raw bytes, CR and LF included, anywhere but at a line start.
        std::string binary = Bytes(3000, 4);
        std::string t =
            kMime + "Content-Type: multipart/mixed; boundary=M\r\n\r\n--M\r\n" +
            Part(
                "Content-Type: application/pdf; name=mutt.pdf\r\n"
                "Content-Transfer-Encoding: quoted-printable",
                QuotedPrintable(kPdf)) +
            "--M\r\n" +
            Part(
                "Content-Type: text/plain; name=lines.txt\r\n"
                "Content-Transfer-Encoding: quoted-printable",
                QuotedPrintable(text7, true)) +
            "--M\r\n" +
            Part(
                "Content-Type: text/plain\r\nContent-Disposition: attachment; filename=seven.txt\r\n"
                "Content-Transfer-Encoding: 7bit",
                text7 + "\r\n") +
            "--M\r\n" +
            Part(
                "Content-Type: text/plain; charset=latin1\r\n"
                "Content-Disposition: attachment; filename=eight.txt\r\n"
                "Content-Transfer-Encoding: 8bit",
                text8 + "\r\n") +
            "--M\r\n" +
            Part(
                "Content-Type: application/octet-stream; name=raw.bin\r\n"
                "Content-Transfer-Encoding: binary",
                binary + "\r\n") +
            "--M\r\n" + Part("Content-Type: application/octet-stream; name=none.bin", "no encoding\r\n") +
            "--M--\r\n";
        rows.push_back({"quoted-printable and unencoded files",
                        t,
                        "",
                        {"mutt.pdf", "lines.txt", "seven.txt", "eight.txt", "raw.bin", "none.bin"}});
    }
    {
        // Base64 as it arrives from careless encoders and transports.
        const std::string b = Base64(kPdf);
        std::string blanks, bang, tabs, eight;
        // i steps to the byte after each LF, and n counts the lines from 0.
        for (std::size_t i = 0, n = 0; i < b.size(); i = b.find('\n', i) + 1, ++n) {
            // The line without its CR LF.
            std::string line = b.substr(i, b.find('\r', i) - i);
            blanks += line + "  \r\n";
            bang += (n == 3 ? line.substr(0, 10) + "!" + line.substr(10) : line) + "\r\n";
            tabs += (n % 5 == 0 ? "\t" + line : line) + "\r\n";
            eight += (n == 2 ? line.substr(0, 8) + "\xE9\xFF" + line.substr(8) : line) + "\r\n";
        }
        std::string t = kMime + "Content-Type: multipart/mixed; boundary=M\r\n\r\n";
        // Appends a delimiter and one base64 octet-stream part named AName to t.
        auto file = [&](const std::string& AName, const std::string& ABody) {
            t += "--M\r\n" + Part("Content-Type: application/octet-stream; name=" + AName +
                                      "\r\n"
                                      "Content-Transfer-Encoding: base64",
                                  ABody);
        };
        file("blanks.bin", blanks);
        file("bang.bin", bang);
        file("tabs.bin", tabs);
        file("eight.bin", eight);
        file("nopad1.bin", Base64(kPdf.substr(0, 100), 76, false));  // last group of 2 characters
        file("nopad2.bin", Base64(kPdf.substr(0, 101), 76, false));  // last group of 3
        // Lines of 57, 77 and 3 characters are not multiples of 4, so four-character groups run
        // across line breaks.
        file("odd57.bin", Base64(kDocx, 57));
        file("odd77.bin", Base64(kDocx, 77));
        file("odd3.bin", Base64(kPng.substr(0, 100), 3));
        t += "--M--\r\n";
        rows.push_back({"base64 variants",
                        t,
                        "",
                        {"blanks.bin", "bang.bin", "tabs.bin", "eight.bin", "nopad1.bin", "nopad2.bin",
                         "odd57.bin", "odd77.bin", "odd3.bin"}});
    }
    {
        // A scanner's single-part message, named by Content-Type only.
        std::string t = kMime +
                        "Content-Type: application/pdf; name=\"scan0001.pdf\"\r\n"
                        "Content-Transfer-Encoding: base64\r\n\r\n" +
                        Base64(kPdf);
        // No multipart and no delimiter: the content runs to the end of the message.
        rows.push_back({"scanner single part", t, "", {"scan0001.pdf"}});
    }
    {
        // Lines of 100 KB inside parts.
        const std::string big = Bytes(75000, 5);
        // One 100000-character line of "x" with a letter at every seventh position.
        std::string longText(100000, 'x');
        for (std::size_t i = 0; i < longText.size(); i += 7) longText[i] = char('a' + i % 26);
        // 75000 bytes are 25000 groups, so the base64 is one line of 100000 characters.
        std::string flat = Base64(big, std::string::npos);
        std::string t = kMime + "Content-Type: multipart/mixed; boundary=M\r\n\r\n--M\r\n" +
                        Part(
                            "Content-Type: application/octet-stream; name=long64.bin\r\n"
                            "Content-Transfer-Encoding: base64",
                            flat) +
                        "--M\r\n" +
                        Part("Content-Type: text/plain; name=long.txt\r\nContent-Transfer-Encoding: 7bit",
                             longText + "\r\nshort\r\n") +
                        "--M\r\n" + Part("Content-Type: text/plain", longText + "\r\n") + "--M--\r\n";
        rows.push_back({"100 KB lines", t, "", {"long64.bin", "long.txt"}});
    }
    return rows;
}

// Every layout is written to a file, all files go to the reference parser in one run, and each is
// then read by our reader from the same file.
TEST(ReaderLayouts, EveryPartAsTheReferenceParserReadsIt) {
    TempDir dir;
    const std::vector<TLayout> rows = Layouts();
    std::vector<std::string> files;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        files.push_back(dir.Path + "/m" + std::to_string(k) + ".eml");
        WriteFile(files.back(), rows[k].text);
    }
    const std::vector<std::vector<TLeaf>> references = ReferenceLeaves(files);
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const TLayout& row = rows[k];
        const std::vector<TLeaf>& reference = references[k];
        SCOPED_TRACE(row.name);
        TIdMessage m;
        m.SetAttachmentTempDirectory(dir.Path);
        m.ReadFromFile(files[k]);
        const std::vector<TLeaf> ours = OurLeaves(m);
        // Body holds only what lies outside every part: preamble and epilogue lines.
        EXPECT_EQ(m.Body.Text(), row.body);
        // The stack must be empty even for the inner multipart that was never closed.
        EXPECT_EQ(m.BoundaryStack.Count(), 0) << "every multipart closed";
        ASSERT_EQ(ours.size(), reference.size());
        std::vector<std::string> names;
        for (std::size_t i = 0; i < ours.size(); ++i) {
            SCOPED_TRACE("part " + std::to_string(i) + " " + reference[i].type);
            EXPECT_EQ(ours[i].type, reference[i].type);
            // A text part is compared by lines, and its name is not checked.
            if (ours[i].text) {
                EXPECT_EQ(ours[i].content, AsLines(reference[i].content));
                continue;
            }
            names.push_back(ours[i].name);
            EXPECT_EQ(ours[i].name, reference[i].name);
            // The sizes are checked first so a mismatch reports two lengths; == rather than
            // EXPECT_EQ keeps binary content out of the failure message.
            EXPECT_EQ(ours[i].content.size(), reference[i].content.size());
            EXPECT_TRUE(ours[i].content == reference[i].content) << "bytes differ";
        }
        // The names of the attachments only, in order, against the layout's list.
        EXPECT_EQ(names, row.names);
    }
}

// Sent on by the writer, every layout reads back, with our reader and with
// the reference parser, to the parts it had: same types, names and bytes.
TEST(ReaderLayouts, WrittenAgainReadsBackTheSame) {
    // Each message is read, written by the client's writer, and read again by our reader; then the
    // reference parser reads every original and every written text in one run.
    TempDir dir;
    std::vector<TLayout> rows = Layouts();
    // The stored MIME fixtures too. Texts are in their stored, dot-stuffed
    // form, which our reader reads; the reference parser gets them as sent.
    // (A plain message with UUE blocks is one text to the reference parser.)
    for (const auto& entry : fs::directory_iterator(std::string(TARVIX_TEST_DATA) + "/mail")) {
        const std::string text = ReadFile(entry.path().string());
        if (entry.path().extension() == ".eml" && text.find("MIME-Version:") != std::string::npos)
            rows.push_back({entry.path().filename().string(), text, {}, {}});
    }
    std::vector<std::string> files;
    std::vector<std::vector<TLeaf>> before;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        SCOPED_TRACE(rows[k].name);
        const std::string original = dir.Path + "/o" + std::to_string(k) + ".eml";
        // The reference parser gets the unstuffed text, as a server would store it, while our
        // reader reads the stuffed text.
        WriteFile(original, tarvix_test::Unstuff(rows[k].text));
        TIdMessage m;
        m.SetAttachmentTempDirectory(dir.Path);
        TMemoryStream stored(rows[k].text);
        m.ReadFromStream(stored);
        before.push_back(OurLeaves(m));
        tarvix_test::TMessageWriter writer;
        // Write gives the DATA text, dot-stuffed and without the closing ".".
        const std::string sent = writer.Write(m);
        EXPECT_EQ(sent.find("\r\n.\r\n"), std::string::npos) << "a lone full stop would end DATA";
        // Files go in pairs, the original at 2k and the written one at 2k + 1, which is how the
        // reference results are indexed below.
        files.push_back(original);
        files.push_back(dir.Path + "/w" + std::to_string(k) + ".eml");
        WriteFile(files.back(), tarvix_test::Unstuff(sent));
        TIdMessage back;
        back.SetAttachmentTempDirectory(dir.Path);
        // The reader reads stored (dot-stuffed) text, as the writer sent it.
        TMemoryStream s(sent);
        back.ReadFromStream(s);
        const std::vector<TLeaf> after = OurLeaves(back);
        // The written message must keep the number of leaves it was read with.
        ASSERT_EQ(after.size(), before.back().size());
        for (std::size_t i = 0; i < after.size(); ++i) {
            SCOPED_TRACE("part " + std::to_string(i));
            const TLeaf& was = before.back()[i];
            EXPECT_EQ(after[i].type, was.type);
            EXPECT_EQ(after[i].name, was.name);
            // An unnamed inline part read as a file only for want of a type
            // comes back with one, as text: the same lines either way.
            if (after[i].text != was.text && was.name.empty())
                EXPECT_EQ(AsLines(after[i].content), AsLines(was.content));
            else
                EXPECT_TRUE(after[i].content == was.content) << "bytes differ";
        }
    }
    // One run for both files of every row.
    const std::vector<std::vector<TLeaf>> references = ReferenceLeaves(files);
    for (std::size_t k = 0; k < rows.size(); ++k) {
        SCOPED_TRACE(rows[k].name);
        const std::vector<TLeaf>& original = references[2 * k];
        const std::vector<TLeaf>& written = references[2 * k + 1];
        // The reference must find as many leaves in the written text as in the original.
        ASSERT_EQ(written.size(), original.size());
        for (std::size_t i = 0; i < written.size(); ++i) {
            SCOPED_TRACE("part " + std::to_string(i) + " " + original[i].type);
            EXPECT_EQ(written[i].type, original[i].type);
            // Names as our reader made them safe (a message that is one text
            // has no part of ours: python sees the message itself).
            EXPECT_EQ(written[i].name, i < before[k].size() ? before[k][i].name : original[i].name);
            // A text part without a name is compared by lines, since the writer may change how its
            // lines end; every other part must keep its bytes.
            if (Id::TextStartsWith(original[i].type, "text/") && original[i].name.empty())
                EXPECT_EQ(AsLines(written[i].content), AsLines(original[i].content));
            else
                EXPECT_TRUE(written[i].content == original[i].content) << "bytes differ";
        }
    }
}

// The nesting is found line by line, so it must not depend on where the
// stored text's blocks end.
TEST(ReaderLayouts, SameStructureWhateverTheReadSizes) {
    // The same texts read whole and in small reads must give the same body and the same leaves.
    TempDir dir;
    // Joins the body with each leaf's type, name and content into one string, so a single
    // comparison covers the whole reading.
    auto summary = [&](TIdMessage& AMsg) {
        std::string s = AMsg.Body.Text();
        for (const TLeaf& leaf : OurLeaves(AMsg)) s += "|" + leaf.type + ":" + leaf.name + ":" + leaf.content;
        return s;
    };
    for (const TLayout& row : Layouts()) {
        // Layouts longer than 60000 bytes are skipped, which leaves out the one with 100 KB lines.
        if (row.text.size() > 60000) continue;
        TIdMessage whole;
        whole.SetAttachmentTempDirectory(dir.Path);
        TMemoryStream s(row.text);
        whole.ReadFromStream(s);
        const std::string expected = summary(whole);
        // A chunk of 1 splits every CR LF and every delimiter; 2, 7 and 100 put the block ends at
        // other places in the lines.
        for (std::size_t chunk : {1, 2, 7, 100}) {
            TIdMessage m;
            m.SetAttachmentTempDirectory(dir.Path);
            TChunkedStream cs(row.text, chunk);
            m.ReadFromStream(cs);
            // == keeps the long summaries out of the failure message.
            EXPECT_TRUE(summary(m) == expected) << row.name << " in chunks of " << chunk;
        }
    }
}

// An attached message is one attachment: the embedded text as it was sent,
// its own parts included, without the line break of the next delimiter.
TEST(ReaderLayouts, ForwardedMessageIsOneAttachment) {
    TempDir dir;
    const std::string inner =
        "From: c@example.com\r\nSubject: inner\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=INNER\r\n\r\n--INNER\r\n"
        "Content-Type: text/plain\r\n\r\ninner text\r\n--INNER\r\n"
        "Content-Type: application/pdf; name=in.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
        Base64(kPdf) + "--INNER--\r\n";
    // The CR LF before the closing "--OUTER--" belongs to that delimiter, so the saved file must
    // equal inner exactly, its own final CR LF included.
    const std::string text =
        kMime + "Content-Type: multipart/mixed; boundary=OUTER\r\n\r\n--OUTER\r\n" +
        Part("Content-Type: text/plain", "see below\r\n") + "--OUTER\r\n" +
        Part("Content-Type: message/rfc822\r\nContent-Disposition: attachment; filename=fw.eml", inner) +
        "\r\n--OUTER--\r\n";
    TIdMessage m;
    m.SetAttachmentTempDirectory(dir.Path);
    TMemoryStream s(text);
    m.ReadFromStream(s);
    // Two parts: the parts inside the forwarded message are not listed separately.
    ASSERT_EQ(m.Parts().Count(), 2);
    auto* a = dynamic_cast<TIdAttachmentFile*>(&m.Parts()[1]);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->ContentType, "message/rfc822");
    EXPECT_EQ(a->Filename, "fw.eml");
    EXPECT_TRUE(ReadFile(a->ContentPath) == inner);
    EXPECT_EQ(m.BoundaryStack.Count(), 0);
}

// Text parts keep their lines as before: the line break withheld before a
// delimiter adds no line and takes none away.
TEST(ReaderLayouts, TextPartLines) {
    // Each row's text is the first part of a message whose second part, "after", must come out
    // unchanged.
    TempDir dir;
    struct Row {
        std::string name, headers, body, lines;
    } rows[] = {
        {"unencoded", "Content-Type: text/plain", "a\r\nb\r\n", "a\r\nb\r\n"},
        {"blank line before the delimiter", "Content-Type: text/plain", "a\r\n\r\n", "a\r\n"},
        {"two blank lines", "Content-Type: text/plain", "a\r\n\r\n\r\n", "a\r\n\r\n"},
        {"quoted-printable", "Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable",
         "a=3D\r\nb=\r\nc\r\n\r\n", "a=\r\nbc\r\n"},
        {"quoted-printable ending soft",
         "Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable", "a=\r\n", "a\r\n"},
        {"base64", "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64", "YQ0KYg0K\r\n",
         "a\r\nb\r\n"},
        {"base64 with 8-bit bytes", "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64",
         "SGVs\xFF\xE9"
         "bG8=\r\n",
         "Hello\r\n"},
        {"base64 without padding", "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64", "SGk\r\n",
         "Hi\r\n"},
        {"undecodable BinHex keeps its raw text",
         "Content-Type: text/plain\r\nContent-Transfer-Encoding: binhex40", "no colon\r\nhere\r\n",
         "no colon\r\nhere\r\n"},
    };
    // In "a\r\n\r\n" the last CR LF goes to the delimiter, leaving the line "a"; in the
    // quoted-printable row "=3D" becomes "=" and the soft break joins b and c into one line.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        TIdMessage m;
        m.SetAttachmentTempDirectory(dir.Path);
        TMemoryStream s(kMime + "Content-Type: multipart/mixed; boundary=M\r\n\r\n--M\r\n" +
                        Part(r.headers, r.body) + "--M\r\n" + Part("Content-Type: text/plain", "after\r\n") +
                        "--M--\r\n");
        m.ReadFromStream(s);
        // Exactly two parts, so the row's body did not run into the second part.
        ASSERT_EQ(m.Parts().Count(), 2);
        auto* t = dynamic_cast<TIdText*>(&m.Parts()[0]);
        ASSERT_NE(t, nullptr);
        // The row's expected lines.
        EXPECT_EQ(t->Body.Text(), r.lines);
        auto* after = dynamic_cast<TIdText*>(&m.Parts()[1]);
        ASSERT_NE(after, nullptr);
        // The text after the row must still read as its own part.
        EXPECT_EQ(after->Body.Text(), "after\r\n");
    }
}

// Content that no delimiter ends: a single entity keeps its last line
// break, a part cut off by the message end loses it, as with the reference.
TEST(ReaderLayouts, ContentThatRunsToTheMessageEnd) {
    // The single rows have no multipart, so their content runs to the end; the cut rows open a
    // multipart that no delimiter closes.
    TempDir dir;
    struct Row {
        std::string name, text, content;
    } rows[] = {
        {"single quoted-printable",
         kMime + "Content-Type: application/octet-stream; name=a.txt\r\nContent-Transfer-Encoding: "
                 "quoted-printable"
                 "\r\n\r\na=3D\r\nb\r\n",
         "a=\r\nb\r\n"},
        {"single 7bit", kMime + "Content-Type: application/octet-stream; name=a.txt\r\n\r\na\r\nb\r\n",
         "a\r\nb\r\n"},
        {"cut quoted-printable",
         kMime + "Content-Type: multipart/mixed; boundary=M\r\n\r\n--M\r\n"
                 "Content-Type: application/octet-stream; name=a.txt\r\nContent-Transfer-Encoding: "
                 "quoted-printable"
                 "\r\n\r\na=3D\r\nb\r\n",
         "a=\r\nb"},
        {"cut 7bit",
         kMime + "Content-Type: multipart/mixed; boundary=M\r\n\r\n--M\r\n"
                 "Content-Type: application/octet-stream; name=a.txt\r\n\r\na\r\nb\r\n",
         "a\r\nb"},
    };
    // The rows are written to files so the reference parser and our reader read the same bytes.
    std::vector<std::string> files;
    for (const auto& r : rows) {
        files.push_back(dir.Path + "/m" + std::to_string(files.size()) + ".eml");
        WriteFile(files.back(), r.text);
    }
    // One reference run for all four files.
    const auto references = ReferenceLeaves(files);
    for (std::size_t k = 0; k < files.size(); ++k) {
        SCOPED_TRACE(rows[k].name);
        TIdMessage m;
        m.SetAttachmentTempDirectory(dir.Path);
        m.ReadFromFile(files[k]);
        // In every row, single or cut, the content comes out as one attachment.
        ASSERT_EQ(m.Parts().Count(), 1);
        auto* a = dynamic_cast<TIdAttachmentFile*>(&m.Parts()[0]);
        ASSERT_NE(a, nullptr);
        // A single entity keeps its last CR LF while a cut part loses it, as the content column
        // shows.
        EXPECT_EQ(ReadFile(a->ContentPath), rows[k].content);
        ASSERT_EQ(references[k].size(), 1u);
        // The reference parser must give the same bytes, so both readings agree on where the
        // content ends.
        EXPECT_EQ(references[k][0].content, rows[k].content);
    }
}

}  // namespace
