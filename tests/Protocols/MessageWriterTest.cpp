// The message writer: header block rules, body layouts and the lines it may
// and may not produce, checked on the exact text and, where a reader's view
// matters, with our reader and python's email package.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <fstream>
#include <regex>
#include <set>

#include "Platform/IdGlobal.h"
#include "Platform/IdStream.h"
#include "Protocols/IdAttachmentFile.h"
#include "Protocols/IdCoderHeader.h"
#include "Protocols/IdMessage.h"
#include "Protocols/IdMessageClient.h"
#include "Protocols/IdText.h"
#include "tests/Protocols/MessageWriting.h"
#include "tests/Protocols/PythonEmail.h"
#include "tests/Protocols/TestFiles.h"

namespace {

using tarvix_test::ReadFile;
using tarvix_test::TempDir;
using tarvix_test::TMessageWriter;
using tarvix_test::Unstuff;

// Runs the test in a time zone of its own (a POSIX TZ rule, no zone files needed).
class TZone {
public:
    // Saves any TZ already set, then installs the given POSIX rule, so that local-time conversions
    // inside the test see this zone. A rule such as "IST-5:30" carries its offset with the sign
    // inverted: it means five and a half hours east of UTC.
    explicit TZone(const char* AZone) {
        // The comma expression stores the old value and marks it as present in one statement, so
        // the destructor can tell a set TZ from an unset one.
        if (const char* old = getenv("TZ")) FOld = old, FHadOld = true;
        setenv("TZ", AZone, 1);
        // tzset makes the C library reread TZ now. Without it, localtime could keep the zone it
        // had loaded before the setenv.
        tzset();
    }
    // Puts back the saved TZ, or removes TZ if there was none. Objects declared one after another
    // in a test are destroyed in reverse order, so each restores what the one before it installed.
    ~TZone() {
        if (FHadOld)
            setenv("TZ", FOld.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    // Value of TZ before this object changed it. Only meaningful when FHadOld is true.
    std::string FOld;
    // Separates "TZ was unset" from "TZ was set", since the destructor must unsetenv in the first
    // case.
    bool FHadOld = false;
};

// Builds a TDateTime from calendar fields by adding the encoded date part and time part. Both
// parts start at 0 and the Try... results are not checked; every call in this file passes a valid
// date and time.
TDateTime At(int y, int mo, int d, int h, int mi, int s) {
    // Both parts start at 0 before the Try... calls fill them.
    TDateTime date = 0, time = 0;
    Id::TryEncodeDate(y, mo, d, date);
    Id::TryEncodeTime(h, mi, s, 0, time);
    return date + time;
}

// Binary mode keeps every byte as given, with no newline translation. The temporary stream is
// flushed and closed at the end of the statement.
void WriteFile(const std::string& APath, const std::string& AData) {
    std::ofstream(APath, std::ios::binary) << AData;
}

// The written text with the process boundary shown as "B".
std::string WithB(std::string AText) {
    // The expected texts compare against "B". OneBoundaryPerProcess shows the boundary is the same
    // on every call, so one substitution covers every delimiter and every boundary parameter.
    const std::string b = TIdMessageClient::ProcessBoundary();
    // The search restarts at the beginning after each replacement and stops when no occurrence is
    // left.
    for (std::size_t p; (p = AText.find(b)) != std::string::npos;) AText.replace(p, b.size(), "B");
    return AText;
}

// Splits only at CR LF. Text after the last CR LF is dropped, and a lone CR or LF stays inside its
// line. For example, "a\r\nb\nc" gives just {"a"}.
std::vector<std::string> Lines(const std::string& AText) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t p; (p = AText.find("\r\n", start)) != std::string::npos; start = p + 2)
        lines.push_back(AText.substr(start, p - start));
    return lines;
}

// The header block of a written message (up to the empty line).
std::vector<std::string> HeaderLines(const std::string& AText) {
    // Keeps the text through the first CR LF of the blank-line separator, so the split yields the
    // header lines without the empty line. If there is no empty line, npos + 2 wraps around to 1
    // and the result is empty.
    std::vector<std::string> lines = Lines(AText.substr(0, AText.find("\r\n\r\n") + 2));
    return lines;
}

// rfind starting at position 0 can only match at the start, so this is a prefix test. "X-Priority"
// therefore matches "X-Priority: 2" but not "Priority: urgent".
bool HasLine(const std::vector<std::string>& ALines, std::string_view APrefix) {
    for (const std::string& l : ALines)
        if (l.rfind(APrefix, 0) == 0) return true;
    return false;
}

// The temp directory is set before reading so that decoded attachment files land in the test's own
// TempDir. The message is returned by reference, so a caller can chain on it.
TIdMessage& Read(TIdMessage& AMsg, const std::string& AText, const std::string& ATemp) {
    AMsg.SetAttachmentTempDirectory(ATemp);
    TMemoryStream s(AText);
    AMsg.ReadFromStream(s);
    return AMsg;
}

// ---------------------------------------------------------------------------
// The two layouts the relay writes

TEST(MessageWriter, NewRelayMessageWithTwoFiles) {
    // UTC0 fixes the Date header's offset at +0000 whatever zone the machine runs in.
    TZone utc("UTC0");
    TempDir dir;
    WriteFile(dir / "a.pdf", "%PDF-1.4\n%%EOF\n");
    // The explicit length 4 takes exactly these four bytes, including the high ones.
    WriteFile(dir / "b.doc", std::string("\xD0\xCF\x11\xE0", 4));
    TIdMessage m;
    m.From().SetAddress("scanner@office.example");
    m.Subject = "Scan";
    m.Recipients.Add().SetAddress("boss@example.com");
    m.Body.Add("Please find the scans.");
    // A body line that begins with a full stop must come out doubled ("..hidden"), because the
    // writer produces SMTP DATA text.
    m.Body.Add(".hidden");
    m.Date = At(2009, 1, 5, 13, 4, 5);
    // Two file parts make the message multipart/mixed. The body becomes the first, text/plain
    // part, after a preamble line.
    m.Parts().Add<TIdAttachmentFile>(dir / "a.pdf");
    m.Parts().Add<TIdAttachmentFile>(dir / "b.doc");
    TMessageWriter w;
    // The expected layout has these features. The header order is From, Subject, To, Content-Type,
    // MIME-Version, Date. Files with no type set go out as application/octet-stream in base64.
    // Long Content-Type and Content-Disposition values continue on a line indented by eight
    // spaces. A final CR LF follows the closing delimiter.
    EXPECT_EQ(WithB(w.Write(m)),
              "From: \"scanner@office.example\" <scanner@office.example>\r\n"
              "Subject: Scan\r\n"
              "To: boss@example.com\r\n"
              "Content-Type: multipart/mixed; boundary=\"B\"\r\n"
              "MIME-Version: 1.0\r\n"
              "Date: Mon, 5 Jan 2009 13:04:05 +0000\r\n"
              "\r\n"
              "This is a multi-part message in MIME format\r\n"
              "\r\n"
              "--B\r\n"
              "Content-Type: text/plain\r\n"
              "Content-Transfer-Encoding: 7bit\r\n"
              "\r\n"
              "Please find the scans.\r\n"
              "..hidden\r\n"
              "\r\n"
              "--B\r\n"
              "Content-Type: application/octet-stream;\r\n"
              "        name=\"a.pdf\"\r\n"
              "Content-Transfer-Encoding: base64\r\n"
              "Content-Disposition: attachment;\r\n"
              "        filename=\"a.pdf\"\r\n"
              "\r\n"
              "JVBERi0xLjQKJSVFT0YK\r\n"
              "\r\n"
              "--B\r\n"
              "Content-Type: application/octet-stream;\r\n"
              "        name=\"b.doc\"\r\n"
              "Content-Transfer-Encoding: base64\r\n"
              "Content-Disposition: attachment;\r\n"
              "        filename=\"b.doc\"\r\n"
              "\r\n"
              "0M8R4A==\r\n"
              "\r\n"
              "--B--\r\n"
              "\r\n");
    // Writing changes the message itself: a From item with only an address gets that address as
    // its name.
    EXPECT_EQ(m.From().Name(), "scanner@office.example") << "the item receives its address as name";
}

// A message that was read in and is sent on keeps its copied headers, but its MIME structure is
// rewritten.
TEST(MessageWriter, ReadMessageSentOn) {
    TZone utc("UTC0");
    TempDir dir;
    const std::string in =
        "Received: from scanner (scanner [192.0.2.20]) by mail.office.example;\r\n"
        "\tMon, 5 Jan 2009 13:04:05 +0000\r\n"
        "Return-Path: <scanner@office.example>\r\n"
        "From: Scanner <scanner@office.example>\r\n"
        "To: boss@example.com, \"Doe, Jane\" <jane@example.com>\r\n"
        "Subject: Scan 42\r\n"
        "Message-ID: <abc@office.example>\r\n"
        "Date: Mon, 5 Jan 2009 13:04:05 +0000\r\n"
        "MIME-Version: 1.0\r\n"
        "X-Mailer: ScanBox 2\r\n"
        "X-Priority: 3\r\n"
        "Content-Type: multipart/mixed; boundary=\"old\"\r\n"
        "\r\n"
        "--old\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n"
        "Content-Transfer-Encoding: quoted-printable\r\n"
        "\r\n"
        "Gr=C3=BC=C3=9Fe\r\n"
        "--old\r\n"
        "Content-Type: application/pdf; name=\"scan.pdf\"\r\n"
        "Content-Transfer-Encoding: base64\r\n"
        "Content-Disposition: attachment; filename=\"scan.pdf\"\r\n"
        "\r\n"
        "JVBERi0xLjQK\r\n"
        "--old--\r\n";
    TIdMessage m;
    // Parses the incoming text into m; the attachment body is decoded into dir.
    Read(m, in, dir.Path);
    TMessageWriter w;
    // Several details of the expected text show this. Received keeps its tab continuation line.
    // From's name becomes quoted. X-Priority: 3 is dropped. The "old" boundary is replaced by the
    // process boundary. The charset parameter is re-quoted after "text/plain ;". The PDF part
    // keeps its application/pdf type.
    EXPECT_EQ(WithB(w.Write(m)),
              "Received: from scanner (scanner [192.0.2.20]) by mail.office.example;\r\n"
              "\tMon, 5 Jan 2009 13:04:05 +0000\r\n"
              "Return-Path: <scanner@office.example>\r\n"
              "From: \"Scanner\" <scanner@office.example>\r\n"
              "To: boss@example.com, \"Doe, Jane\" <jane@example.com>\r\n"
              "Subject: Scan 42\r\n"
              "Message-ID: <abc@office.example>\r\n"
              "Date: Mon, 5 Jan 2009 13:04:05 +0000\r\n"
              "MIME-Version: 1.0\r\n"
              "X-Mailer: ScanBox 2\r\n"
              "Content-Type: multipart/mixed; boundary=\"B\"\r\n"
              "\r\n"
              "This is a multi-part message in MIME format\r\n"
              "\r\n"
              "--B\r\n"
              "Content-Type: text/plain ; charset=\"utf-8\"\r\n"
              "Content-Transfer-Encoding: quoted-printable\r\n"
              "\r\n"
              "Gr=C3=BC=C3=9Fe\r\n"
              "\r\n"
              "--B\r\n"
              "Content-Type: application/pdf;\r\n"
              "        name=\"scan.pdf\"\r\n"
              "Content-Transfer-Encoding: base64\r\n"
              "Content-Disposition: attachment;\r\n"
              "        filename=\"scan.pdf\"\r\n"
              "\r\n"
              "JVBERi0xLjQK\r\n"
              "\r\n"
              "--B--\r\n"
              "\r\n");
}

// A message without parts and without a subject gets no Subject, MIME-Version or Content-Type
// line.
TEST(MessageWriter, NewMessageWithoutPartsIsPlainText) {
    TZone utc("UTC0");
    TIdMessage m;
    m.From().SetAddress("a@example.com");
    m.Recipients.Add().SetAddress("b@example.com");
    m.Body.Add("line");
    // A body line that is a lone full stop would end DATA, so it must come out as "..".
    m.Body.Add(".");
    m.Date = At(2026, 12, 16, 9, 0, 0);
    TMessageWriter w;
    EXPECT_EQ(w.Write(m),
              "From: \"a@example.com\" <a@example.com>\r\n"
              "To: b@example.com\r\n"
              "Date: Wed, 16 Dec 2026 09:00:00 +0000\r\n"
              "\r\n"
              "line\r\n"
              "..\r\n"
              "\r\n");
    // Writing sets the message's encoding to plain text when it has no parts.
    EXPECT_EQ(m.Encoding(), mePlainText);
}

// ---------------------------------------------------------------------------
// Header block

TEST(MessageWriter, DateCarriesTheLocalOffset) {
    // Each row pairs a POSIX TZ rule with the Date header it must produce for the same local
    // wall-clock time.
    struct {
        const char* zone;
        const char* expected;
    } rows[] = {
        {"IST-5:30", "Date: Tue, 1 Dec 2026 10:20:30 +0530"},
        {"PST8", "Date: Tue, 1 Dec 2026 10:20:30 -0800"},
        {"UTC0", "Date: Tue, 1 Dec 2026 10:20:30 +0000"},
        // The offset in effect at the message's own date, not today's.
        {"CET-1CEST,M3.5.0,M10.5.0/3", "Date: Tue, 1 Dec 2026 10:20:30 +0100"},
    };
    // The row's TZone is destroyed at the end of each pass, so the next row starts from the
    // previous TZ.
    for (const auto& row : rows) {
        TZone zone(row.zone);
        TIdMessage m;
        m.Date = At(2026, 12, 1, 10, 20, 30);
        TMessageWriter w;
        // Only the header block is built. The Date line is read back from LastGeneratedHeaders by
        // looking up its index.
        w.Client.BuildHeaderBlock(m);
        EXPECT_EQ(m.LastGeneratedHeaders[m.LastGeneratedHeaders.IndexOfHeader("Date")], row.expected)
            << row.zone;
    }
    // 4 July lies between the last Sundays of March and October, the daylight-saving period of
    // this rule, so the offset is +0200 rather than the +0100 of the December row.
    TZone summer("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(TIdMessageClient::FormatInternetDate(At(2026, 7, 4, 0, 0, 0)),
              "Sat, 4 Jul 2026 00:00:00 +0200");
    TZone utc("UTC0");
    // With the second argument true, the zone is written as "GMT" instead of a numeric offset. 29
    // February 2000 checks that a leap day in a century year is accepted.
    EXPECT_EQ(TIdMessageClient::FormatInternetDate(At(2000, 2, 29, 23, 59, 59), true),
              "Tue, 29 Feb 2000 23:59:59 GMT");
}

// Each row changes a message that has a From address. It then lists the prefixes that must begin
// some header line and those that must begin none.
TEST(MessageWriter, HeaderRules) {
    TZone utc("UTC0");
    struct TRow {
        const char* name;
        std::function<void(TIdMessage&)> set;
        std::vector<std::string> present, absent;
    };
    const std::vector<TRow> rows = {
        {"high priority", [](TIdMessage& m) { m.Priority = mpHigh; }, {"X-Priority: 2"}, {}},
        {"lowest priority", [](TIdMessage& m) { m.Priority = mpLowest; }, {"X-Priority: 5"}, {}},
        {"normal priority removes a copied X-Priority, keeps Priority",
         [](TIdMessage& m) {
             // A copied X-Priority is dropped when the priority is normal. Priority is a different
             // header and stays.
             m.RawHeaders.Add("X-Priority: 1");
             m.RawHeaders.Add("Priority: urgent");
         },
         {"Priority: urgent"},
         {"X-Priority"}},
        {"Bcc is never written",
         [](TIdMessage& m) {
             // Neither source of Bcc may reach the output: the address list or a copied raw
             // header.
             m.BccList.Add().SetAddress("hidden@example.com");
             m.RawHeaders.Add("Bcc: copied@example.com");
         },
         {},
         {"Bcc"}},
        {"Cc and Reply-To",
         [](TIdMessage& m) {
             m.CCList.Add().SetText("Ann <ann@example.com>");
             m.ReplyTo.Add().SetAddress("r@example.com");
         },
         {"Cc: \"Ann\" <ann@example.com>", "Reply-To: r@example.com"},
         {}},
        {"newsgroups quoted where needed",
         [](TIdMessage& m) {
             m.NewsGroups.Add("comp.mail");
             // A name with a blank or quotes is wrapped in quotes, with inner quotes doubled: odd
             // "group" becomes "odd ""group""".
             m.NewsGroups.Add("odd \"group\"");
         },
         {"Newsgroups: comp.mail,\"odd \"\"group\"\"\""},
         {}},
        {"no In-Reply-To from the message's own Message-ID",
         [](TIdMessage& m) { m.RawHeaders.Add("Message-ID: <own@example.com>"); },
         {"Message-ID: <own@example.com>"},
         {"In-Reply-To"}},
        {"a copied In-Reply-To is kept",
         [](TIdMessage& m) {
             // A copied In-Reply-To survives when nothing sets a new one.
             m.RawHeaders.Add("Message-ID: <own@example.com>");
             m.RawHeaders.Add("In-Reply-To: <earlier@example.com>");
         },
         {"In-Reply-To: <earlier@example.com>"},
         {}},
        {"InReplyTo replaces a copied one",
         [](TIdMessage& m) {
             m.RawHeaders.Add("In-Reply-To: <earlier@example.com>");
             m.SetInReplyTo("answered@example.com");
         },
         {"In-Reply-To: <answered@example.com>"},
         {"In-Reply-To: <earlier"}},
        {"extra headers go last, as they are",
         [](TIdMessage& m) { m.ExtraHeaders.Add("X-Mailer: Tarvix"); },
         {"X-Mailer: Tarvix"},
         {}},
        {"copied headers stay in place with their continuation lines",
         [](TIdMessage& m) {
             // Each physical line is a separate raw-header entry, so the continuation lines sit as
             // entries of their own.
             m.RawHeaders.Add("Received: by a;");
             m.RawHeaders.Add("\tMon, 5 Jan 2009 13:04:05 +0000");
             m.RawHeaders.Add("Subject: old");
             m.RawHeaders.Add(" continued");
             // The new Subject replaces the copied one in its place. The copied Subject's
             // continuation " continued" must go with it, while Received's tab continuation stays.
             m.Subject = "new";
         },
         {"Received: by a;", "\tMon, 5 Jan 2009", "Subject: new"},
         {" continued", "Subject: old"}},
    };
    for (const TRow& row : rows) {
        // Tags every failure inside this pass with the row's name.
        SCOPED_TRACE(row.name);
        TIdMessage m;
        m.From().SetAddress("a@example.com");
        // The row's setup runs after From is set, so every message has at least a From line.
        row.set(m);
        TMessageWriter w;
        // Only the header block is checked, so body text cannot satisfy or break a prefix.
        const std::vector<std::string> header = HeaderLines(w.Write(m));
        for (const std::string& p : row.present) EXPECT_TRUE(HasLine(header, p)) << p;
        for (const std::string& a : row.absent) EXPECT_FALSE(HasLine(header, a)) << a;
    }
}

// Copied headers keep their positions, and Subject's value is replaced in its slot. The generated
// From and Date follow, and ExtraHeaders come last.
TEST(MessageWriter, OrderOfCopiedAndGeneratedHeaders) {
    TZone utc("UTC0");
    TIdMessage m;
    m.RawHeaders.Add("Received: by relay");
    m.RawHeaders.Add("Subject: old");
    m.RawHeaders.Add("X-Custom: 1");
    m.Subject = "new";
    m.From().SetAddress("a@example.com");
    m.Date = At(2026, 1, 1, 0, 0, 0);
    m.ExtraHeaders.Add("X-Mailer: Tarvix");
    TMessageWriter w;
    // With no recipients and no parts, no To, MIME-Version or Content-Type line is expected.
    EXPECT_EQ(HeaderLines(w.Write(m)),
              (std::vector<std::string>{"Received: by relay", "Subject: new", "X-Custom: 1",
                                        "From: \"a@example.com\" <a@example.com>",
                                        "Date: Thu, 1 Jan 2026 00:00:00 +0000", "X-Mailer: Tarvix"}));
}

// No line of the header block may pass 998 characters: a value the writer
// makes is encoded, a copied one folded at its blanks.
TEST(MessageWriter, NoHeaderLineOver998) {
    TZone utc("UTC0");
    TIdMessage m;
    m.From().SetAddress("a@example.com");
    // A 1501-character subject is longer than any header line may be, so it must be encoded.
    m.Subject = "x" + std::string(1500, 'y');
    std::string refs;
    // Each reference is 35 or 36 characters with its leading blank: 10 one-digit ones at 35 and 50
    // two-digit ones at 36 make 2150 characters, which must be folded.
    for (int i = 0; i < 60; ++i) refs += " <message-" + std::to_string(i) + "-abcdefghij@example.com>";
    // substr(1) drops the first leading blank, so the value starts with "<message-0-".
    m.References = refs.substr(1);
    // The copied header has blanks between references, so it can be folded at them.
    const std::string copied = "DKIM-Signature: v=1;" + refs;
    m.RawHeaders.Add(copied);
    // 1200 characters without a blank leave no place to fold; this line is let through as it is.
    const std::string unbreakable = "X-Blob: " + std::string(1200, 'z');
    m.RawHeaders.Add(unbreakable);
    TMessageWriter w;
    const std::string out = w.Write(m);
    for (const std::string& line : HeaderLines(out)) {
        // The unbreakable line is the only one allowed past 998 characters.
        if (line != unbreakable) {
            EXPECT_LE(line.size(), 998u) << line.substr(0, 40);
        }
    }
    EXPECT_TRUE(HasLine(HeaderLines(out), "Subject: =?"));
    EXPECT_TRUE(HasLine(HeaderLines(out), unbreakable)) << "a line without blanks passes as it is";
    // Read back, the values are what they were.
    TempDir dir;
    TIdMessage back;
    Read(back, Unstuff(out) + "\r\n", dir.Path);
    EXPECT_EQ(back.Subject, m.Subject);
    EXPECT_EQ(back.RawHeaders.ValueOf("References"), m.References);
    // substr(16) drops "DKIM-Signature: " (14 characters plus ": "). The value read back must
    // equal the one before folding, so folding may only insert line breaks before blanks.
    EXPECT_EQ(back.RawHeaders.ValueOf("DKIM-Signature"), copied.substr(16));
}

TEST(MessageWriter, NonAsciiTextIsLabelledUtf8) {
    TZone utc("UTC0");
    TIdMessage m;
    m.From().SetAddress("a@example.com");
    m.From().SetName("Jürgen Müller");
    m.Recipients.Add().SetText("\"Doe, Jane\" <jane@example.com>");
    m.Subject = "Grüße aus Köln — 請求書";
    TMessageWriter w;
    const std::string out = w.Write(m);
    // Non-ASCII text must appear only in encoded form, so every header byte is below 128.
    for (unsigned char c : out.substr(0, out.find("\r\n\r\n")))
        ASSERT_LT(c, 128) << "no raw 8-bit byte in the header block";
    EXPECT_NE(out.find("=?UTF-8?"), std::string::npos);
    // Python's email package is given only the header block, and its decoded subject must equal
    // the UTF-8 original.
    const auto subject = pyemail::Ask("subject", {Unstuff(out.substr(0, out.find("\r\n\r\n") + 2))});
    ASSERT_EQ(subject.size(), 1u);
    EXPECT_EQ(subject[0], m.Subject);
    TempDir dir;
    TIdMessage back;
    Read(back, Unstuff(out) + "\r\n", dir.Path);
    EXPECT_EQ(back.Subject, m.Subject);
    ASSERT_EQ(back.FromList.Count(), 1);
    EXPECT_EQ(back.FromList[0].Name(), "Jürgen Müller");
    // The comma is inside the quoted name, so the reader must keep "Doe, Jane" as one name and not
    // split it into two addresses.
    EXPECT_EQ(back.Recipients[0].Name(), "Doe, Jane");
}

// ---------------------------------------------------------------------------
// Body layouts

TEST(MessageWriter, FullStopLinesInEachBodyForm) {
    TZone utc("UTC0");
    struct TRow {
        const char* name;
        const char* transfer;  // of the text part; null: a plain body
        const char* expected;
    } rows[] = {
        {"plain body", nullptr, "\r\n..\r\n"},
        {"7bit text part", "7bit", "\r\n..\r\n"},
        {"quoted-printable text part", "quoted-printable", "\r\n=2E\r\n"},
    };
    for (const TRow& row : rows) {
        TIdMessage m;
        // With a transfer encoding given, the full stop goes into a text part, and the message
        // body becomes the preamble.
        if (row.transfer) {
            TIdText& t = m.Parts().Add<TIdText>();
            t.Body.Add(".");
            t.ContentTransfer = row.transfer;
            m.Body.Add("preamble");
            m.ConvertPreamble = false;
        } else {
            m.Body.Add(".");
        }
        TMessageWriter w;
        const std::string out = w.Write(m);
        // Plain and 7bit text double the lone full stop. Quoted-printable encodes it as =2E, the
        // hex code of '.', so no stuffing is needed.
        EXPECT_NE(out.find(row.expected), std::string::npos) << row.name << "\n" << out;
        // A line holding only a full stop would end the SMTP DATA phase early, whichever body form
        // is used.
        EXPECT_EQ(out.find("\r\n.\r\n"), std::string::npos) << row.name << ": a lone full stop ends DATA";
    }
}

// The UUE length character of a 14-byte line is a full stop.
TEST(MessageWriter, UueLineStartingWithFullStopIsStuffed) {
    // "fourteen bytes" is 14 bytes. The uuencode length character is 32 + 14 = 46, which is '.',
    // so the encoded line starts with a full stop.
    TZone utc("UTC0");
    TempDir dir;
    WriteFile(dir / "k.bin", "fourteen bytes");
    TIdMessage m;
    // A plain-text message carries the file inline as a "begin 660 ... end" block, not as a MIME
    // part.
    m.SetEncoding(mePlainText);
    m.Body.Add("see below");
    m.Parts().Add<TIdAttachmentFile>(dir / "k.bin");
    TMessageWriter w;
    const std::string out = w.Write(m);
    // The encoded line appears with its leading full stop doubled.
    EXPECT_NE(out.find("\r\nbegin 660 k.bin\r\n..9F]U<G1E96X@8GET97,`\r\n`\r\nend\r\n"), std::string::npos)
        << out;
    TIdMessage back;
    // The stuffed text is read back as it is, and the file's bytes must still come out intact.
    Read(back, out, dir.Path);
    ASSERT_EQ(back.Parts().Count(), 1);
    EXPECT_EQ(ReadFile(static_cast<TIdAttachmentFile&>(back.Parts()[0]).ContentPath), "fourteen bytes");
}

TEST(MessageWriter, SingleTextPartWithBlankBodyHasNoBoundary) {
    TZone utc("UTC0");
    TIdMessage m;
    // A body of only blanks and a tab counts as empty, leaving the single text part as the whole
    // message.
    m.Body.Add("  \t");
    TIdText& t = m.Parts().Add<TIdText>();
    t.Body.Add("only text");
    TMessageWriter w;
    const std::string out = w.Write(m);
    // Writing sets SingleEntity when the single text part becomes the message itself.
    EXPECT_TRUE(m.SingleEntity);
    // No "--" anywhere means no delimiter line was written.
    EXPECT_EQ(out.find("--"), std::string::npos) << out;
    // The part's headers merge into the message header block. Its transfer encoding defaults to
    // quoted-printable when none is set.
    EXPECT_NE(out.find("MIME-Version: 1.0\r\nDate: "), std::string::npos) << out;
    EXPECT_NE(
        out.find("\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nonly "
                 "text\r\n"),
        std::string::npos)
        << out;
}

TEST(MessageWriter, NestedMultipartDelimiters) {
    TZone utc("UTC0");
    TIdMessage m;
    // Part 0 is only a container; the two text parts below name it as their parent.
    TIdText& alt = m.Parts().Add<TIdText>();
    alt.ContentType = "multipart/alternative";
    for (const char* type : {"text/plain", "text/html"}) {
        TIdText& t = m.Parts().Add<TIdText>();
        t.ContentType = type;
        // Index 0 is the container added above.
        t.ParentPart = 0;
        t.Body.Add(type);
    }
    TempDir dir;
    WriteFile(dir / "f.bin", "data");
    // The file has no parent set, and the expected delimiters show it at the top level after the
    // container.
    m.Parts().Add<TIdAttachmentFile>(dir / "f.bin");
    TMessageWriter w;
    const std::string out = w.Write(m);
    std::vector<std::string> delimiters;
    for (const std::string& l : Lines(out))
        if (l.rfind("--", 0) == 0) delimiters.push_back(l);
    const std::string B = TIdMessageClient::ProcessBoundary();
    // The six delimiters are: outer opening, two inner openings, inner closing, outer opening for
    // the file, and outer closing.
    ASSERT_EQ(delimiters.size(), 6u) << out;
    // Skipping "--" and the outer boundary leaves what the inner boundary adds.
    const std::string c = delimiters[1].substr(2 + B.size());
    // The inner boundary is the outer one plus exactly one letter or digit.
    ASSERT_EQ(c.size(), 1u);
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c[0])));
    EXPECT_EQ(delimiters, (std::vector<std::string>{"--" + B, "--" + B + c, "--" + B + c, "--" + B + c + "--",
                                                    "--" + B, "--" + B + "--"}));
    // The container's Content-Type names the inner boundary on its eight-space continuation line.
    EXPECT_NE(out.find("Content-Type: multipart/alternative;\r\n        boundary=\"" + B + c + "\"\r\n"),
              std::string::npos);
}

// Two nested multiparts one after the other are siblings, not one inside the other.
TEST(MessageWriter, SiblingMultipartsCloseTheFirst) {
    TZone utc("UTC0");
    TempDir dir;
    TIdMessage m;
    for (int group = 0; group < 2; ++group) {
        TIdText& alt = m.Parts().Add<TIdText>();
        alt.ContentType = "multipart/alternative";
        // The container's index is taken right after it is added: 0 for the first group and 3 for
        // the second.
        const int parent = m.Parts().Count() - 1;
        for (const char* type : {"text/plain", "text/html"}) {
            TIdText& t = m.Parts().Add<TIdText>();
            t.ContentType = type;
            t.ParentPart = parent;
            t.Body.Add(std::string(type) + " " + std::to_string(group));
        }
    }
    TMessageWriter w;
    // The written text is saved for Python's email package to parse.
    const std::string out = Unstuff(w.Write(m));
    WriteFile(dir / "m.eml", out);
    std::string structure;
    // The script prints each content type with its children in brackets, recursively, so the
    // nesting shows in one line.
    const std::string script =
        "import email,sys\n"
        "m=email.message_from_bytes(open(sys.argv[1],'rb').read())\n"
        "def s(p):\n"
        " return p.get_content_type()+('['+','.join(s(x) for x in p.get_payload())+']' if p.is_multipart() "
        "else "
        "'')\n"
        "print(s(m))\n";
    WriteFile(dir / "s.py", script);
    FILE* p = popen(("python3 " + dir / "s.py" + " " + dir / "m.eml").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buffer[512];
    while (fgets(buffer, sizeof buffer, p)) structure += buffer;
    // A non-zero status means Python failed, for example on a parse error.
    ASSERT_EQ(pclose(p), 0);
    // The two groups must come out as siblings inside the outer multipart, not one nested inside
    // the other.
    EXPECT_EQ(structure,
              "multipart/alternative[multipart/alternative[text/plain,text/html],"
              "multipart/alternative[text/plain,text/html]]\n");
}

TEST(MessageWriter, OneBoundaryPerProcess) {
    const std::string b = TIdMessageClient::ProcessBoundary();
    EXPECT_EQ(b, TIdMessageClient::ProcessBoundary());
    // The boundary is 34 characters: "=_" plus 32 letters and digits.
    ASSERT_EQ(b.size(), 34u);
    const std::size_t at = b.find("=_");
    ASSERT_NE(at, std::string::npos);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i != at && i != at + 1) {
            EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(b[i]))) << b;
        }
    }
    std::set<char> seen;
    // There are 62 symbols (26 + 26 + 10). The chance that 2000 draws miss a given one is
    // (61/62)^2000, about e^-32, so a miss means a narrower alphabet and not bad luck.
    for (int i = 0; i < 2000; ++i) seen.insert(TIdMessageClient::RandomBoundaryChar());
    EXPECT_EQ(seen.size(), 62u) << "every letter and digit, and nothing else";
    for (char c : seen) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
}

TEST(MessageWriter, AttachmentDefaults) {
    TZone utc("UTC0");
    TempDir dir;
    // The content has a line beginning with a full stop and no final line break, which shows both
    // stuffing and the added last CR LF in the 7bit row.
    WriteFile(dir / "n.txt", "line one\r\n.dot\r\nlast");
    struct TRow {
        const char* name;
        const char* transfer;
        const char* type;
        const char* charset;
        // A file with nothing set goes out as octet-stream in base64. A 7bit file with no type
        // becomes text/plain with its lines copied and stuffed. A set CharSet replaces the type's
        // charset parameter and is quoted.
        const char* expected;
    } rows[] = {
        {"nothing set", "", "", "",
         "Content-Type: application/octet-stream;\r\n        name=\"n.txt\"\r\nContent-Transfer-Encoding: "
         "base64\r\nContent-Disposition: attachment;\r\n        "
         "filename=\"n.txt\"\r\n\r\nbGluZSBvbmUNCi5kb3QNCmxhc3Q=\r\n"},
        {"7bit without a type", "7bit", "", "",
         "Content-Type: text/plain;\r\n        name=\"n.txt\"\r\nContent-Transfer-Encoding: 7bit\r\n"
         "Content-Disposition: attachment;\r\n        filename=\"n.txt\"\r\n\r\nline "
         "one\r\n..dot\r\nlast\r\n"},
        {"with a charset", "quoted-printable", "text/plain; charset=us-ascii", "ISO-8859-1",
         "Content-Type: text/plain; charset=\"ISO-8859-1\";\r\n        name=\"n.txt\"\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\n"},
    };
    for (const TRow& row : rows) {
        TIdMessage m;
        m.Body.Add("see the file");
        // Keeps the body as preamble text, so the file is the part under test.
        m.ConvertPreamble = false;
        TIdAttachmentFile& a = m.Parts().Add<TIdAttachmentFile>(dir / "n.txt");
        // An empty ContentTransfer or ContentType leaves the choice to the writer's defaults.
        a.ContentTransfer = row.transfer;
        a.ContentType = row.type;
        a.CharSet = row.charset;
        TMessageWriter w;
        const std::string out = w.Write(m);
        EXPECT_NE(out.find(row.expected), std::string::npos) << row.name << "\n" << out;
    }
}

TEST(MessageWriter, NonAsciiFileNameForEveryReader) {
    TZone utc("UTC0");
    TempDir dir;
    const std::string name = "Rechnung Müller №42.pdf";
    WriteFile(dir / name, "%PDF-1.4\n");
    TIdMessage m;
    // The file comes first, so it is part 0 when read back.
    m.Parts().Add<TIdAttachmentFile>(dir / name);
    TIdText& t = m.Parts().Add<TIdText>();
    t.Body.Add("text");
    TMessageWriter w;
    const std::string out = Unstuff(w.Write(m));
    // The name parameter carries an encoded word for readers that only know that form.
    EXPECT_NE(out.find("        name=\"=?UTF-8?B?"), std::string::npos) << out;
    // filename* carries the UTF-8 bytes percent-encoded: a blank becomes %20, ü becomes %C3%BC and
    // № becomes %E2%84%96.
    EXPECT_NE(out.find("        filename*=UTF-8''Rechnung%20M%C3%BCller%20%E2%84%9642.pdf\r\n"),
              std::string::npos)
        << out;
    // Only the attachment's own header block is given to Python, so the filename it reports
    // belongs to that part.
    const std::string attachment = out.substr(out.find("Content-Type: application/octet-stream"));
    const auto names = pyemail::Ask("filename", {attachment.substr(0, attachment.find("\r\n\r\n") + 2)});
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0], name);
    TIdMessage back;
    Read(back, out, dir.Path);
    ASSERT_GE(back.Parts().Count(), 1);
    EXPECT_EQ(static_cast<TIdAttachment&>(back.Parts()[0]).Filename, name);
}

// A text line too long for SMTP goes out quoted-printable and reads back whole.
TEST(MessageWriter, LongTextLineGoesOutQuotedPrintable) {
    TZone utc("UTC0");
    TIdMessage m;
    m.Body.Add("");
    TIdText& t = m.Parts().Add<TIdText>();
    t.ContentTransfer = "7bit";
    // 3000 'w' characters plus " end" make a 3004-character line, far over the 998 limit for a
    // DATA line.
    const std::string line = std::string(3000, 'w') + " end";
    t.Body.Add(line);
    t.Body.Add("short");
    TIdText& other = m.Parts().Add<TIdText>();
    other.ContentTransfer = "7bit";
    other.Body.Add("within the limit stays 7bit");
    TMessageWriter w;
    const std::string out = w.Write(m);
    // Every output line, header and body, must stay within 998 characters.
    for (const std::string& l : Lines(out)) EXPECT_LE(l.size(), 998u);
    // Writing changes the part's transfer encoding to quoted-printable. The sibling part, whose
    // lines fit, keeps 7bit.
    EXPECT_EQ(t.ContentTransfer, "quoted-printable");
    EXPECT_EQ(other.ContentTransfer, "7bit");
    TempDir dir;
    TIdMessage back;
    Read(back, Unstuff(out), dir.Path);
    ASSERT_EQ(back.Parts().Count(), 2);
    // Soft line breaks must rejoin the long line exactly, followed by "short".
    EXPECT_EQ(static_cast<TIdText&>(back.Parts()[0]).Body.Text(), line + "\r\nshort\r\n");
}

// Content copied unencoded keeps every line end from ending DATA early.
TEST(MessageWriter, CopyStuffedContent) {
    struct {
        std::string in, out;
    } rows[] = {
        {"a\r\n.b\r\n", "a\r\n..b\r\n"},   {".", ".."},          {"x\n.\ny", "x\r\n..\r\ny"},
        {"x\r.\r\ny", "x\r\n..\r\ny"},     {"no end", "no end"}, {"", ""},
        {"a.b\r\n\r\n.", "a.b\r\n\r\n.."},
    };
    for (const auto& row : rows) {
        TMessageWriter w;
        TMemoryStream in(row.in);
        // Copies the stream line by line into the writer's output, converting line ends to CR LF
        // and doubling a full stop at each line start.
        w.Client.CopyStuffedContent(in);
        // Each row shows a rule. The start of the content counts as a line start ("." becomes
        // ".."). A lone LF or a lone CR becomes CR LF. An existing CR LF is kept. A full stop
        // inside a line is untouched. No line end is added to "no end". Empty input gives empty
        // output.
        EXPECT_EQ(w.Output(), row.out) << row.in;
    }
}

// Every transfer encoding the writer writes for a file gives back the very
// bytes, to our reader and to python's email; a line copy that cannot carry
// them (lone CR or LF, NUL, long lines, 8-bit bytes as 7bit) goes out
// quoted-printable instead.
TEST(MessageWriter, AttachmentsReadBackByteForByte) {
    TZone utc("UTC0");
    TempDir dir;
    std::string everyByte;
    for (int i = 0; i < 256; ++i) everyByte += char(i);
    // 13 contents times 8 transfer encodings give 104 messages, each with its own file name f0.bin
    // to f103.bin.
    const std::pair<const char*, std::string> contents[] = {
        {"ends in CR LF", "line one\r\nline two\r\n"},
        {"no final line break", "line one\r\nlast"},
        {"ends in a lone CR", "text\r"},
        {"lone CRs and LFs inside", "a\rb\nc\r\n\n\rd\r\n"},
        {"empty", ""},
        {"ends in =", "sum a=b="},
        {"ends in blanks", "tail \t"},
        {"blanks before line breaks", "x \r\ny\t\r\n"},
        {"a full encoded line at the end", std::string(70, 'a')},
        {"dots at line starts", ".\r\n..x\r\n."},
        {"every byte value", everyByte},
        {"a line too long for SMTP", std::string(3000, 'L') + "\r\n"},
        {"8-bit text", "gr\xC3\xBC\xC3\x9F\r\n"},
    };
    struct TWritten {
        std::string Name, Content, Transfer, Text;
    };
    std::vector<TWritten> written;
    int n = 0;
    for (const auto& [label, content] : contents) {
        for (const char* transfer :
             {"base64", "quoted-printable", "7bit", "8bit", "binary", "binhex40", "UUE", "XXE"}) {
            SCOPED_TRACE(std::string(label) + ", " + transfer);
            const std::string name = "f" + std::to_string(n++) + ".bin";
            WriteFile(dir / name, content);
            TIdMessage m;
            m.Body.Add("see the file");
            m.ConvertPreamble = false;
            // UUE and XXE are written inline in a plain-text body, so those messages are switched
            // to plain text.
            const bool inline00E = std::string_view(transfer) == "UUE" || std::string_view(transfer) == "XXE";
            if (inline00E) m.SetEncoding(mePlainText);
            m.Parts().Add<TIdAttachmentFile>(dir / name).ContentTransfer = transfer;
            TMessageWriter w;
            const std::string out = w.Write(m);
            // DATA lines: CR LF line ends only, none longer than SMTP allows.
            for (std::size_t i = 0; i < out.size(); ++i) {
                if (out[i] == '\r') {
                    ASSERT_TRUE(i + 1 < out.size() && out[i + 1] == '\n') << "lone CR at " << i;
                }
                if (out[i] == '\n') {
                    ASSERT_TRUE(i > 0 && out[i - 1] == '\r') << "lone LF at " << i;
                }
            }
            for (const std::string& l : Lines(out)) EXPECT_LE(l.size(), 998u);

            TIdMessage back;
            Read(back, out, dir.Path);  // the reader takes the stuffing away itself
            std::string got;
            bool found = false;
            // The file is found by name, since the read-back message also holds the text body.
            for (int i = 0; i < back.Parts().Count(); ++i)
                if (auto* a = dynamic_cast<TIdAttachmentFile*>(&back.Parts()[i]); a && a->Filename == name) {
                    got = ReadFile(a->ContentPath);
                    found = true;
                }
            ASSERT_TRUE(found) << out;
            // The comparison is made with == so that a failure prints the hex form instead of raw
            // binary bytes.
            EXPECT_TRUE(got == content) << "read back: " << pyemail::Hex(got) << "\n" << out;
            // This is read after writing: it is the encoding actually used, which may have been
            // replaced by quoted-printable.
            const std::string sent = static_cast<TIdAttachment&>(m.Parts()[0]).ContentTransfer;
            // Python's email has no BinHex and reads no UUE inside a plain body.
            if (!inline00E && sent != "binhex40") written.push_back({name, content, sent, Unstuff(out)});
        }
    }
    // The line copy is kept where it carries the content exactly.
    auto sentAs = [&](const std::string& AContent, const std::string& ATransfer) {
        // Finds whether any written file with this content went out with this encoding, compared
        // without regard to case.
        for (const TWritten& x : written)
            if (x.Content == AContent && Id::TextIsSame(x.Transfer, ATransfer)) return true;
        return false;
    };
    // These contents fit a line copy, so 7bit and 8bit are kept.
    EXPECT_TRUE(sentAs("line one\r\nlast", "7bit"));
    EXPECT_TRUE(sentAs("gr\xC3\xBC\xC3\x9F\r\n", "8bit"));
    // Lone CRs or LFs cannot survive a line copy, so these must have gone out in another encoding.
    EXPECT_FALSE(sentAs("a\rb\nc\r\n\n\rd\r\n", "7bit"));
    EXPECT_FALSE(sentAs("text\r", "8bit"));

    // The script lies beside the test data directory.
    std::string script = std::string(TARVIX_TEST_DATA) + "/../Protocols/email_parts.py";
    // One Python run reads every message; each path is wrapped in single quotes.
    std::string command = "python3 '" + script + "'";
    for (const TWritten& x : written) {
        WriteFile(dir / (x.Name + ".eml"), x.Text);
        command += " '" + dir / (x.Name + ".eml") + "'";
    }
    FILE* p = ::popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string report;
    char buffer[65536];
    while (std::size_t got = fread(buffer, 1, sizeof buffer, p)) report.append(buffer, got);
    // A non-zero status means the script failed on some message.
    ASSERT_EQ(::pclose(p), 0) << command;
    // One "=" line per file, then "type<TAB>name<TAB>hex" per leaf.
    std::size_t file = 0;
    std::vector<bool> seen(written.size(), false);
    // Each "=" line advances to the next file, so rows after the k-th "=" belong to written[k -
    // 1].
    for (std::size_t start = 0, end; (end = report.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string row = report.substr(start, end - start);
        if (row == "=") {
            ++file;
            continue;
        }
        // A leaf row before any "=" has no file to belong to.
        ASSERT_GE(file, 1u);
        const TWritten& x = written[file - 1];
        // The name is the text between the first and second tab; the hex of the decoded bytes
        // follows the second tab.
        const std::size_t t1 = row.find('\t'), t2 = row.find('\t', t1 + 1);
        // Leaves of other names, such as the text body, are skipped.
        if (row.substr(t1 + 1, t2 - t1 - 1) != x.Name) continue;
        seen[file - 1] = true;
        EXPECT_EQ(row.substr(t2 + 1), pyemail::Hex(x.Content)) << x.Name << " as " << x.Transfer;
    }
    // One "=" per message shows the script reported on every file.
    EXPECT_EQ(file, written.size());
    for (std::size_t i = 0; i < written.size(); ++i)
        EXPECT_TRUE(seen[i]) << written[i].Name << " as " << written[i].Transfer;
}

TEST(MessageWriter, RemoveHeaderParam) {
    struct {
        const char* value;
        const char* name;
        const char* expected;
    } rows[] = {
        {"text/plain; charset=us-ascii", "charset", "text/plain"},
        {"text/plain; charset=us-ascii; format=flowed", "charset", "text/plain;  format=flowed"},
        {"text/plain; CHARSET=x", "charset", "text/plain"},
        {"text/plain", "charset", "text/plain"},
    };
    // The name matches without regard to case. Removing the last parameter drops its "; " as well.
    // Removing a middle one leaves "text/plain;  format=flowed" with two blanks. A value without
    // the parameter comes back unchanged.
    for (const auto& row : rows) EXPECT_EQ(RemoveHeaderParam(row.value, row.name), row.expected) << row.value;
}

TEST(MessageWriter, NoEncodeStillStuffs) {
    TIdMessage m;
    // With NoEncode set, only the raw headers are written (no generated From or Date), yet the
    // body is still stuffed.
    m.NoEncode = true;
    m.RawHeaders.Add("Subject: raw");
    m.Body.Add(".");
    m.Body.Add("x");
    TMessageWriter w;
    EXPECT_EQ(w.Write(m), "Subject: raw\r\n\r\n..\r\nx\r\n");
}

TEST(MessageWriter, UnreadableAttachmentFailsAfterTheHeader) {
    TZone utc("UTC0");
    TempDir dir;
    TIdMessage m;
    // The file is never created, so it cannot be read when the writer reaches it. The exception is
    // all this test checks.
    m.Parts().Add<TIdAttachmentFile>(dir / "gone.pdf");
    TMessageWriter w;
    EXPECT_THROW(w.Write(m), EIdException);
}

}  // namespace
