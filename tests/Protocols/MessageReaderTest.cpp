/*
 * Exercises reading messages from files and streams into TIdMessage: headers, body, MIME parts and
 * their nesting, UUE blocks, single-entity bodies, and the dot and line-end rules of transmission
 * text. Helpers read literal text through a TMemoryStream, fetch parts by index with a type check,
 * and return an attachment's content from its temporary file. ScopedTimeZone pins TZ so that
 * parsed dates are checked in a known zone. Table tests cover header application, priority and
 * date parsing, error texts, broken and degraded structure, reads in chunks from one byte to the
 * whole text, and temporary files that must not outlive a message, even when a read fails.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "Core/IdExceptionCore.h"
#include "Platform/IdSysUtils.h"
#include "Protocols/IdAttachmentFile.h"
#include "Protocols/IdCoderMIME.h"
#include "Protocols/IdMessage.h"
#include "Protocols/IdMessageClient.h"
#include "Protocols/IdText.h"
#include "tests/Protocols/TestFiles.h"

namespace fs = std::filesystem;

namespace {

using tarvix_test::ReadFile;
using tarvix_test::TChunkedStream;

class TempDir : public tarvix_test::TempDir {
public:
    TempDir() : tarvix_test::TempDir("tarvix-reader") {}
};

// Runs a block with the process's time zone set to ATz (POSIX form).
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* ATz) {
        // Saves any TZ already set so the destructor can restore it or remove it; tzset makes the
        // C library pick up each change at once.
        const char* old = ::getenv("TZ");
        FHad = old != nullptr;
        if (old) FOld = old;
        ::setenv("TZ", ATz, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (FHad)
            ::setenv("TZ", FOld.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Tells the destructor whether to restore FOld or to remove TZ.
    bool FHad = false;
    std::string FOld;
};

std::string DataPath(const std::string& AName) {
    // TARVIX_TEST_DATA, a macro, gives the data root, and the fixtures sit under its mail folder.
    return std::string(TARVIX_TEST_DATA) + "/mail/" + AName;
}

std::string Content(TIdMessagePart& APart) {
    auto* a = dynamic_cast<TIdAttachmentFile*>(&APart);
    // A marker string makes a wrong part type fail the comparison instead of dereferencing null.
    if (!a) return "<not an attachment file>";
    return ReadFile(a->ContentPath);
}

TIdText& TextAt(TIdMessage& AMsg, int AIndex) {
    auto* t = dynamic_cast<TIdText*>(&AMsg.Parts()[AIndex]);
    // Throwing turns a wrong part type into a test failure with the index instead of a bad cast.
    if (!t) throw std::runtime_error("part " + std::to_string(AIndex) + " is not a text part");
    return *t;
}

TIdAttachmentFile& AttachmentAt(TIdMessage& AMsg, int AIndex) {
    auto* a = dynamic_cast<TIdAttachmentFile*>(&AMsg.Parts()[AIndex]);
    if (!a) throw std::runtime_error("part " + std::to_string(AIndex) + " is not an attachment");
    return *a;
}

// Reads literal message text through a memory stream.
void ReadText(TIdMessage& AMsg, const std::string& AText, const std::string& ATempDir) {
    // The temp directory is set before the read, because attachments are written to it while
    // reading.
    AMsg.SetAttachmentTempDirectory(ATempDir);
    TMemoryStream s(AText);
    AMsg.ReadFromStream(s);
}

TEST(MessageReader, MultipartMixedWithQuotedPrintableTextAndBase64Pdf) {
    // In POSIX form 'UTC-1' lies one hour east of UTC, so the decoded Date is local time in that
    // zone.
    ScopedTimeZone tz("UTC-1");
    TempDir dir;
    TIdMessage m;
    m.SetAttachmentTempDirectory(dir.Path);
    m.ReadFromFile(DataPath("mixed_qp_pdf.eml"));

    EXPECT_EQ(m.Subject, "Caf\xC3\xA9 Men\xC3\xBC") << "two adjacent ISO words joined without the blank";
    ASSERT_EQ(m.FromList.Count(), 1);
    EXPECT_EQ(m.FromList[0].Name(), "Andr\xC3\xA9 Scanner");
    EXPECT_EQ(m.FromList[0].Address(), "scanner@office.example");
    ASSERT_EQ(m.Recipients.Count(), 2);
    EXPECT_EQ(m.Recipients[0].Address(), "bob@example.com");
    EXPECT_EQ(m.Recipients[1].Name(), "Doe, Jane");
    EXPECT_EQ(m.Recipients[1].Address(), "jane@example.com");
    ASSERT_EQ(m.CCList.Count(), 1);
    EXPECT_EQ(m.MessageId(), "<scan-0001@office.example>");
    EXPECT_EQ(m.Priority, mpHighest);
    EXPECT_EQ(m.Encoding(), meMIME);
    EXPECT_EQ(m.ContentType, "multipart/mixed");
    int y, mo, d, h, mi, s, ms;
    // Only year through minute are compared.
    Id::DecodeDateTime(m.Date, y, mo, d, h, mi, s, ms);
    EXPECT_EQ((std::vector<int>{y, mo, d, h, mi}), (std::vector<int>{2004, 6, 1, 9, 0}));

    // Preamble and epilogue both end up in Body; the parts' text does not.
    EXPECT_EQ(m.Body.Text(), "This is a multi-part message in MIME format.\r\n\r\nEpilogue line.\r\n");
    ASSERT_EQ(m.Parts().Count(), 2);
    TIdText& text = TextAt(m, 0);
    EXPECT_EQ(text.ContentType, "text/plain");
    EXPECT_EQ(text.CharSet, "iso-8859-1");
    EXPECT_EQ(text.ContentTransfer, "quoted-printable");
    // The quoted-printable text keeps the charset's own bytes (\xE9) instead of UTF-8, and the
    // soft line break joins its two lines.
    EXPECT_EQ(text.Body.Text(),
              "Scanned document attached. Caf\xE9 = coffee.\r\nThis line is soft broken.\r\n");
    // ParentPart -1 means that the part sits directly under the message.
    EXPECT_EQ(text.ParentPart, -1);
    EXPECT_EQ(text.EnclosingBoundary, "----=_Part_1");

    TIdAttachmentFile& pdf = AttachmentAt(m, 1);
    EXPECT_EQ(pdf.ContentType, "application/pdf");
    EXPECT_EQ(pdf.Filename, "scan.pdf");
    EXPECT_EQ(pdf.ContentTransfer, "base64");
    EXPECT_EQ(pdf.ContentDisposition(), "attachment");
    EXPECT_EQ(pdf.ContentID(), "<pdf1@office.example>");
    EXPECT_EQ(pdf.ExtraHeaders.ValueOf("X-Scanner-Page"), "1");
    EXPECT_EQ(pdf.ParentPart, -1);
    EXPECT_EQ(Content(pdf), ReadFile(DataPath("expected_pdf.bin")));
    EXPECT_EQ(fs::path(pdf.ContentPath).parent_path(), fs::path(dir.Path));
    EXPECT_EQ(fs::path(pdf.ContentPath).filename().string().rfind("Tarvix", 0), 0u);

    m.Parts().CountParts();
    EXPECT_EQ(m.Parts().AttachmentCount(), 1);
    // Reset deletes each attachment's temporary file, so the directory ends empty.
    m.Reset();
    EXPECT_EQ(dir.FileCount(), 0) << "Reset deletes the temporary files";
}

TEST(MessageReader, NestedAlternativeGetsAContainerPartAndParentIndexes) {
    TempDir dir;
    TIdMessage m;
    m.SetAttachmentTempDirectory(dir.Path);
    m.ReadFromFile(DataPath("nested_alternative.eml"));
    EXPECT_EQ(m.Body.Text(), "preamble\r\nbetween inner and outer\r\ntrailing\r\n");
    // The nested multipart/alternative becomes a container part at index 0 whose Body holds the
    // inner preamble; parts 1 and 2 name it as parent, and the attachment after the inner close is
    // back at -1.
    ASSERT_EQ(m.Parts().Count(), 4);
    struct Row {
        std::string type;
        int parent;
        std::string body;
    } rows[] = {{"multipart/alternative", -1, "inner preamble\r\n"},
                {"text/plain", 0, "plain text\r\n"},
                {"text/html", 0, "<p>html text</p>\r\n"}};
    for (int i = 0; i < 3; ++i) {
        TIdText& t = TextAt(m, i);
        EXPECT_EQ(t.ContentType, rows[i].type) << i;
        EXPECT_EQ(t.ParentPart, rows[i].parent) << i;
        EXPECT_EQ(t.Body.Text(), rows[i].body) << i;
    }
    EXPECT_EQ(TextAt(m, 1).EnclosingBoundary, "inner");
    TIdAttachmentFile& a = AttachmentAt(m, 3);
    EXPECT_EQ(a.ParentPart, -1);
    EXPECT_EQ(a.Filename, "data.bin");
    EXPECT_EQ(Content(a), std::string("\x00\x01\x02\xff", 4));
    // Every boundary pushed while reading has been popped by the end.
    EXPECT_EQ(m.BoundaryStack.Count(), 0);
}

TEST(MessageReader, UueBlockInAPlainBody) {
    TempDir dir;
    TIdMessage m;
    m.SetAttachmentTempDirectory(dir.Path);
    m.ReadFromFile(DataPath("uue_plain.eml"));
    // Without MIME headers the message stays plain text, and the UUE block is taken out of the
    // body into a part.
    EXPECT_EQ(m.Encoding(), mePlainText);
    EXPECT_EQ(m.Body.Text(), "Here is the photo.\r\nRegards\r\n");
    ASSERT_EQ(m.Parts().Count(), 1);
    TIdAttachmentFile& a = AttachmentAt(m, 0);
    EXPECT_EQ(a.Filename, "photo.jpg");
    EXPECT_EQ(a.ContentTransfer, "UUE");
    EXPECT_EQ(Content(a), ReadFile(DataPath("expected_uue.bin")));
}

TEST(MessageReader, SinglePartBase64TextAndPdf) {
    TempDir dir;
    TIdMessage text;
    text.SetAttachmentTempDirectory(dir.Path);
    text.ReadFromFile(DataPath("single_base64_text.eml"));
    // A single-part text stays in Body with no parts, while a single-part PDF becomes one
    // attachment and leaves Body empty.
    EXPECT_TRUE(text.SingleEntity);
    EXPECT_EQ(text.Parts().Count(), 0);
    EXPECT_EQ(text.CharSet, "ISO-8859-1");
    EXPECT_EQ(text.Body.Text(), "Hello from a single part.\r\nSecond line \xe9.\r\n");

    TIdMessage pdf;
    pdf.SetAttachmentTempDirectory(dir.Path);
    pdf.ReadFromFile(DataPath("single_base64_pdf.eml"));
    EXPECT_EQ(pdf.Body.Count(), 0);
    ASSERT_EQ(pdf.Parts().Count(), 1);
    TIdAttachmentFile& a = AttachmentAt(pdf, 0);
    EXPECT_EQ(a.ContentType, "application/pdf");
    EXPECT_EQ(a.Filename, "single.pdf");
    EXPECT_EQ(a.ContentTransfer, "base64");
    EXPECT_EQ(Content(a), ReadFile(DataPath("expected_pdf.bin")));
}

TEST(MessageReader, AttachmentNamesAndKinds) {
    TempDir dir;
    TIdMessage m;
    m.SetAttachmentTempDirectory(dir.Path);
    m.ReadFromFile(DataPath("text_attachment.eml"));
    // The body text part plus five attachments, each stored in its own temporary file, so the
    // directory holds five files.
    ASSERT_EQ(m.Parts().Count(), 6);
    EXPECT_EQ(TextAt(m, 0).Body.Text(), "body text\r\n");
    struct Row {
        int index;
        std::string type, filename, content;
    } rows[] = {
        // The line break before each delimiter belongs to the delimiter.
        {1, "text/plain", "notes.txt", "line one\r\nline two"},
        {2, "text/plain", "", "no content type"},  // a part without Content-Type
        {3, "application/pdf", "report_1_.pdf", "x"},
        {4, "application/pdf", "r\xC3\xA9sum\xC3\xA9.pdf", "y"},
        {5, "application/pdf", "passwd", "z"},
    };
    for (const auto& r : rows) {
        TIdAttachmentFile& a = AttachmentAt(m, r.index);
        EXPECT_EQ(a.ContentType, r.type) << r.index;
        EXPECT_EQ(a.Filename, r.filename) << r.index;
        EXPECT_EQ(Content(a), r.content) << r.index;
        EXPECT_EQ(fs::path(a.ContentPath).parent_path(), fs::path(dir.Path)) << r.index;
    }
    EXPECT_EQ(dir.FileCount(), 5);
}

TEST(MessageReader, TransmissionTextRules) {
    TempDir dir;
    TIdMessage m;
    m.SetAttachmentTempDirectory(dir.Path);
    m.ReadFromFile(DataPath("no_trailing_eol.eml"));
    // A last line without a line end still gains CR LF in Body.
    EXPECT_EQ(m.Body.Text(), "first line\r\nlast line without end\r\n");

    m.ReadFromFile(DataPath("dot_lines.eml"));
    EXPECT_EQ(m.Body.Text(), ".starts with two dots\r\nx loses its dot\r\n \r\nbefore the end\r\n");

    struct Row {
        std::string text, body;
    } rows[] = {
        {"Subject: a\r\n\r\nx\r", "x\r\n"},  // a final CR gets its LF from the terminator
        {"Subject: a\n\nlf only\n", "lf only\r\n"},
        {"Subject: a\r\n\r\n", ""},
        {"", ""},
    };
    // One message is reused for every row, so each read must replace the earlier body; empty text
    // gives an empty body.
    for (const auto& r : rows) {
        ReadText(m, r.text, dir.Path);
        EXPECT_EQ(m.Body.Text(), r.body) << r.text;
    }
}

TEST(MessageReader, SameResultWhateverTheReadSizes) {
    TempDir dir;
    // Joins subject, body and each part's kind, type and content into one string, so any
    // difference between reads shows in a single comparison.
    auto summary = [&](TStream& AStream) {
        TIdMessage m;
        m.SetAttachmentTempDirectory(dir.Path);
        m.ReadFromStream(AStream);
        std::string s = m.Subject + "|" + m.Body.Text();
        for (int i = 0; i < m.Parts().Count(); ++i) {
            if (auto* t = dynamic_cast<TIdText*>(&m.Parts()[i]))
                s += "|T" + t->ContentType + ":" + t->Body.Text();
            else
                s += "|A" + m.Parts()[i].ContentType + ":" + Content(m.Parts()[i]);
        }
        return s;
    };
    for (std::string name :
         {"mixed_qp_pdf.eml", "nested_alternative.eml", "uue_plain.eml", "dot_lines.eml"}) {
        std::string data = ReadFile(DataPath(name));
        TMemoryStream whole(data);
        std::string expected = summary(whole);
        // Chunk sizes from 1 upward make line ends, dots and delimiters fall across read
        // boundaries.
        for (std::size_t chunk : {1, 2, 3, 5, 17, 64}) {
            TChunkedStream s(data, chunk);
            EXPECT_EQ(summary(s), expected) << name << " in chunks of " << chunk;
        }
    }
}

// Base64 attachment lines in each form a line can take, read whole (most
// lines then lie in one read block) and in small pieces (most do not): the
// bytes are those of the lines as the dot and line end rules leave them,
// decoded one after the other.
TEST(MessageReader, Base64LineFormsWholeAndInPieces) {
    TempDir dir;
    const std::string plain = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAxMjM0";
    struct Line {
        std::string wire, logical;
    } lines[] = {
        {plain + "\r\n", plain},
        {plain + "\n", plain},     // LF only
        {"..QUJD\r\n", ".QUJD"},   // dot-stuffed
        {"QU\rJD\r\n", "QU\rJD"},  // a CR inside the line stays
        {"QUJD\r\r\n", "QUJD\r"},  // one CR before the LF goes
        {"--b-not-the-delimiter\r\n", "--b-not-the-delimiter"},
        {"\r\n", ""},
        {std::string(20000, 'Q') + "\r\n", std::string(20000, 'Q')},  // over MaxLineLength: read in pieces
        {"QUI\r\n", "QUI"},
        {"=\r\n", "="},  // a fill group across lines
        {plain + "\r\n", plain},
    };
    std::string text =
        "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
        "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    // The expected bytes come from the same lenient line decoder fed each logical line, so the
    // test checks how the reader splits and cleans lines, not the decoding itself.
    TIdDecoderMIMELineByLine decoder;
    decoder.SetLenient(true);
    TMemoryStream expected;
    decoder.BeginDecode(expected);
    for (const Line& l : lines) {
        text += l.wire;
        decoder.Decode(l.logical);
    }
    decoder.EndDecode();
    text += "--B--\r\n";
    // More than 15000 decoded bytes, so the content spans many read blocks.
    ASSERT_GT(expected.Size(), 15000);
    for (std::size_t chunk : {0, 1, 3, 64, 1000}) {
        TIdMessage m;
        m.SetAttachmentTempDirectory(dir.Path);
        // Chunk 0 stands for the whole text in a single read.
        TChunkedStream s(text, chunk ? chunk : text.size());
        m.ReadFromStream(s);
        ASSERT_EQ(m.Parts().Count(), 1) << "chunk " << chunk;
        EXPECT_EQ(Content(m.Parts()[0]), expected.DataString()) << "chunk " << chunk;
    }
}

TEST(MessageReader, HeaderOnlyAndNoDecode) {
    TempDir dir;
    TIdMessage m;
    // Without a blank line the whole text is headers, so Body stays empty.
    ReadText(m, "Subject: no blank line\r\nFrom: a@b.c", dir.Path);
    EXPECT_EQ(m.Subject, "no blank line");
    EXPECT_EQ(m.FromList.Count(), 1);
    EXPECT_EQ(m.Body.Count(), 0);

    TIdMessage raw;
    // With NoDecode the multipart body is kept as raw lines, with dot unstuffing still applied,
    // and no parts are made.
    raw.NoDecode = true;
    ReadText(
        raw,
        "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n..dot\r\n--b--\r\n",
        dir.Path);
    EXPECT_EQ(raw.Body.Text(), "--b\r\n.dot\r\n--b--\r\n");
    EXPECT_EQ(raw.Parts().Count(), 0);
}

// A caller that never looks at Body (a message that is only detached) has
// the text outside parts passed over; the parts, the body's line rules and
// its errors stay as they are.
TEST(MessageReader, SkippedBodyKeepsNothingButParts) {
    TempDir dir;
    TIdMessage plain;
    plain.SkipBody = true;
    plain.SetAttachmentTempDirectory(dir.Path);
    // Parts still come out whole with SkipBody on; only the text outside them is dropped.
    plain.ReadFromFile(DataPath("uue_plain.eml"));
    EXPECT_EQ(plain.Body.Count(), 0);
    ASSERT_EQ(plain.Parts().Count(), 1);
    EXPECT_EQ(Content(AttachmentAt(plain, 0)), ReadFile(DataPath("expected_uue.bin")));

    TIdMessage mime;
    mime.SkipBody = true;
    ReadText(mime,
             "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\npreamble\r\n--b\r\n"
             "Content-Type: text/plain\r\n\r\nshown\r\n--b--\r\nepilogue\r\n",
             dir.Path);
    EXPECT_EQ(mime.Body.Count(), 0);
    ASSERT_EQ(mime.Parts().Count(), 1);
    EXPECT_EQ(TextAt(mime, 0).Body.Text(), "shown\r\n");

    // A single-entity text is decoded (to its end) but not kept; what follows
    // the end line is not read.
    TIdMessage entity;
    entity.SkipBody = true;
    // The base64 body is decoded up to its '.' line, and the Subject after that line is never
    // read.
    ReadText(entity, "Content-Transfer-Encoding: base64\r\n\r\naGVsbG8=\r\n.\r\nSubject: no\r\n", dir.Path);
    EXPECT_EQ(entity.Body.Count(), 0);
    EXPECT_EQ(entity.Parts().Count(), 0);

    TIdMessage tooLong;
    tooLong.SkipBody = true;
    // SkipBody still enforces the line limit: 20000 characters exceed it.
    EXPECT_THROW(ReadText(tooLong, "Subject: x\r\n\r\n" + std::string(20000, 'x') + "\r\n", dir.Path),
                 EIdReadLnMaxLineLengthExceeded);
}

TEST(MessageReader, ApplyHeadersTable) {
    struct Row {
        std::string header;
        std::function<void(TIdMessage&)> check;
    } rows[] = {
        {"Content-Type: text/html; charset=\"utf-8\"",
         [](TIdMessage& m) {
             EXPECT_EQ(m.ContentType, "text/html");
             EXPECT_EQ(m.CharSet, "UTF-8");
         }},
        {"X-Other: 1",
         [](TIdMessage& m) {
             // With no type header the defaults are text/plain, plain-text encoding and UUE for
             // attachments, and no addresses.
             EXPECT_EQ(m.ContentType, "text/plain");
             EXPECT_EQ(m.Recipients.Count(), 0);
             EXPECT_EQ(m.FromList.Count(), 0);
             EXPECT_EQ(m.Priority, mpNormal);
             EXPECT_EQ(m.Encoding(), mePlainText);
             EXPECT_EQ(m.AttachmentEncoding(), "UUE");
         }},
        {"Newsgroups: a.b, \"x,y\" , ,c.d",
         [](TIdMessage& m) { EXPECT_EQ(m.NewsGroups.Text(), "a.b\r\n\"x,y\"\r\nc.d\r\n"); }},
        {"Return-Receipt-To: r@example.com",
         [](TIdMessage& m) { EXPECT_EQ(m.ReceiptRecipient.Address(), "r@example.com"); }},
        {"Priority: urgent", [](TIdMessage& m) { EXPECT_EQ(m.Priority, mpHigh); }},
        {"In-Reply-To: <x@y>", [](TIdMessage& m) { EXPECT_EQ(m.InReplyTo(), ""); }},
        {"Reply-To: =?ISO-8859-1?Q?R=E9?= <r@x>",
         [](TIdMessage& m) {
             ASSERT_EQ(m.ReplyTo.Count(), 1);
             EXPECT_EQ(m.ReplyTo[0].Name(), "=?ISO-8859-1?Q?R=E9?=") << "Reply-To is not decoded";
         }},
        {"Sender: S <s@x>\r\nOrganization: Org\r\nReferences: <r1>",
         [](TIdMessage& m) {
             EXPECT_EQ(m.Sender.Address(), "s@x");
             EXPECT_EQ(m.Organization, "Org");
             EXPECT_EQ(m.References, "<r1>");
         }},
    };
    TempDir dir;
    for (const auto& r : rows) {
        TIdMessage m;
        // Every row gets a blank line and a body line, so its header block ends normally.
        ReadText(m, r.header + "\r\n\r\nbody\r\n", dir.Path);
        SCOPED_TRACE(r.header);
        r.check(m);
    }
}

TEST(MessageReader, ParsePriorityAndDateTables) {
    struct P {
        std::string value;
        TIdMessagePriority expected;
    } priorities[] = {{"1", mpHighest},   {"2 (High)", mpHigh},    {"5", mpLowest},   {"", mpNormal},
                      {"URGENT", mpHigh}, {"non-priority", mpLow}, {"abc", mpNormal}, {"9", mpNormal}};
    for (const auto& p : priorities) EXPECT_EQ(ParsePriority(p.value), p.expected) << p.value;

    // 'UTC0' makes local time equal UTC, so each zone offset is checked on its own.
    ScopedTimeZone tz("UTC0");
    struct D {
        std::string value;
        std::vector<int> expected;  // y m d h mi s, or empty for 0
    } dates[] = {
        {"Tue, 1 Jun 2004 10:00:00 +0200", {2004, 6, 1, 8, 0, 0}},
        {"Tue,1 Jun 2004 10:00:00 -0130", {2004, 6, 1, 11, 30, 0}},
        {"01-Jun-04 10:00:00 GMT", {2004, 6, 1, 10, 0, 0}},
        {"Jun 1 99 3:04:05 PM", {1999, 6, 1, 15, 4, 5}},
        {"Mon Jun 1 10:20:30 2009", {2009, 6, 1, 10, 20, 30}},
        {"1 Jun 2004 12:00:00 AM", {2004, 6, 1, 0, 0, 0}},
        {"", {}},
        {"1 Foo 2004", {}},
        {"31 Feb 2004 10:00:00", {}},
        {"garbage", {}},
    };
    for (const auto& d : dates) {
        TDateTime v = ParseMessageDate(d.value);
        if (d.expected.empty()) {
            EXPECT_EQ(v, 0) << d.value;
            continue;
        }
        int y, mo, da, h, mi, s, ms;
        Id::DecodeDateTime(v, y, mo, da, h, mi, s, ms);
        EXPECT_EQ((std::vector<int>{y, mo, da, h, mi, s}), d.expected) << d.value;
    }
}

TEST(MessageReader, FailureTable) {
    TempDir dir;
    const std::string mime = "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n";
    struct Row {
        std::string name, text, error;
    } rows[] = {
        {"header line over the limit", "X-Long: " + std::string(16400, 'a') + "\r\n\r\n",
         "Max line length exceeded."},
        {"body line over the limit", "Subject: x\r\n\r\n" + std::string(16385, 'b') + "\r\n",
         "Max line length exceeded."},
        {"part header cut off", mime + "--b\r\nContent-Type: text/plain\r\n", "Unknown Message Part Type."},
    };
    for (const auto& r : rows) {
        TIdMessage m;
        try {
            ReadText(m, r.text, dir.Path);
            ADD_FAILURE() << r.name << ": no error";
        } catch (const EIdException& e) {
            EXPECT_EQ(e.Message(), r.error) << r.name;
        }
    }
    // None of the failed reads leaves a temporary file behind.
    EXPECT_EQ(dir.FileCount(), 0);

    TIdMessage m;
    try {
        m.ReadFromFile(dir.Path + "/missing.eml");
        ADD_FAILURE() << "no error";
    } catch (const EIdMessageCannotLoad& e) {
        EXPECT_EQ(e.Message(), "Cannot load message from file " + dir.Path + "/missing.eml");
    }
}

TEST(MessageReader, BrokenAttachmentsAreDroppedAndTheReadGoesOn) {
    TempDir dir;
    const std::string mime = "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n";
    const std::string tail = "--b\r\nContent-Type: text/plain\r\n\r\nafter\r\n--b--\r\n";
    // Both binhex parts lack valid colon framing; the reader drops each one, deletes its file and
    // goes on with the text part after it.
    std::string rows[] = {
        mime + "--b\r\nContent-Type: application/mac-binhex40\r\n\r\nno colons here\r\n" + tail,
        mime + "--b\r\nContent-Type: application/mac-binhex40\r\n\r\n:only one colon\r\n" + tail,
    };
    for (const auto& text : rows) {
        TIdMessage m;
        ReadText(m, text, dir.Path);
        ASSERT_EQ(m.Parts().Count(), 1) << text;
        EXPECT_EQ(TextAt(m, 0).Body.Text(), "after\r\n");
        EXPECT_EQ(m.Body.Count(), 0) << "the broken part's lines are not body text";
        EXPECT_EQ(dir.FileCount(), 0) << "the dropped part's file is gone";
    }
    TIdMessage uue;
    // The '~~~~' line fails the UUE decode, so no part is kept, and the lines after it fall back
    // to Body.
    ReadText(uue, "Subject: x\r\n\r\nbegin 644 a.bin\r\n~~~~\r\nend\r\nstill read\r\n", dir.Path);
    EXPECT_EQ(uue.Parts().Count(), 0);
    EXPECT_EQ(uue.Body.Text(), "end\r\nstill read\r\n")
        << "the lines after the failing one fall back to the body";
}

TEST(MessageReader, DegradedStructuresStillRead) {
    TempDir dir;
    const std::string mime = "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n";
    {
        TIdMessage m;  // no closing delimiter: the part runs to the end
        ReadText(m, mime + "--b\r\nContent-Type: text/plain\r\n\r\nrest of\r\nthe message\r\n", dir.Path);
        ASSERT_EQ(m.Parts().Count(), 1);
        EXPECT_EQ(TextAt(m, 0).Body.Text(), "rest of\r\nthe message\r\n");
    }
    {
        TIdMessage m;  // boundary never used: everything is body
        // With the boundary never used, every line, the foreign delimiter included, stays body
        // text.
        ReadText(m, mime + "just text\r\n--other--\r\n", dir.Path);
        EXPECT_EQ(m.Parts().Count(), 0);
        EXPECT_EQ(m.Body.Text(), "just text\r\n--other--\r\n");
    }
    {
        TIdMessage m;  // inner multipart never closed: the outer closing delimiter closes both
        ReadText(m,
                 mime +
                     "--b\r\nContent-Type: multipart/alternative; boundary=i\r\n\r\n--i\r\nContent-Type: "
                     "text/plain\r\n\r\ninner\r\n--b--\r\nepilogue\r\n",
                 dir.Path);
        ASSERT_EQ(m.Parts().Count(), 2);
        EXPECT_EQ(TextAt(m, 1).Body.Text(), "inner\r\n");
        EXPECT_EQ(m.Body.Text(), "epilogue\r\n");
        EXPECT_EQ(m.BoundaryStack.Count(), 0);
    }
    {
        TIdMessage m;  // truncated UUE: the block ends at the message end
        // One data line and no 'end' line still yield a part, so the decoded output is flushed at
        // the message end.
        ReadText(m, "Subject: x\r\n\r\nbegin 644 t.bin\r\n#86)C\r\n", dir.Path);
        ASSERT_EQ(m.Parts().Count(), 1);
        EXPECT_EQ(Content(m.Parts()[0]), "abc");
    }
    {
        TIdMessage m;  // one base64 line far over the line limit inside a part
        std::string bytes;
        // 30000 is a multiple of 3, so bytes[i + 1] and bytes[i + 2] stay in range and no padding
        // is needed: 40000 base64 characters on one line, far over 16384.
        for (int i = 0; i < 30000; ++i) bytes += char(i * 7);
        static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string b64;
        for (std::size_t i = 0; i < bytes.size(); i += 3) {
            uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 |
                         uint8_t(bytes[i + 2]);
            // Each 24-bit group gives four 6-bit indexes, highest first.
            for (int k = 18; k >= 0; k -= 6) b64 += tbl[(v >> k) & 63];
        }
        ReadText(
            m,
            mime +
                "--b\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                b64 + "\r\n--b--\r\n",
            dir.Path);
        ASSERT_EQ(m.Parts().Count(), 1);
        EXPECT_EQ(Content(m.Parts()[0]), bytes);
    }
}

}  // namespace

namespace {

// Every fixture cut off at every byte, and with a byte flipped at every
// position: the read either succeeds or fails with the system's own error,
// and no temporary file outlives the message.
TEST(MessageReader, CutAndDamagedMessagesFailCleanly) {
    TempDir dir;
    for (std::string name :
         {"mixed_qp_pdf.eml", "nested_alternative.eml", "uue_plain.eml", "text_attachment.eml"}) {
        const std::string data = ReadFile(DataPath(name));
        // cut runs up to data.size(), so the full text is read unchanged as well.
        for (std::size_t cut = 0; cut <= data.size(); ++cut) {
            for (int variant = 0; variant < 2; ++variant) {
                std::string text = data.substr(0, cut);
                if (variant == 1) {
                    // There is no byte at data.size() to flip.
                    if (cut == data.size()) continue;
                    text = data;
                    // XOR with a fixed nonzero mask always changes the byte.
                    text[cut] = char(text[cut] ^ 0x5A);
                }
                {
                    TIdMessage m;
                    try {
                        // An EIdException is the reader's own failure and is accepted; any other
                        // std::exception fails the test.
                        ReadText(m, text, dir.Path);
                    } catch (const EIdException&) {
                    } catch (const std::exception& e) {
                        ADD_FAILURE() << name << " at " << cut << ": foreign error " << e.what();
                    }
                }
                // Checked after m is destroyed, so files held until destruction are allowed, but
                // none may remain.
                ASSERT_EQ(dir.FileCount(), 0) << name << " at " << cut;
            }
        }
    }
}

}  // namespace
