// The delivery status notification: its fields per kind of failure, and what
// python3's email package (the reference MIME parser) reads from it when the
// replies and the original header are hostile.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "Platform/IdException.h"
#include "Platform/IdScopeExit.h"
#include "app/DeliveryReport.h"
#include "tests/Protocols/PythonEmail.h"
#include "tests/app/TestFolder.h"

namespace {

// Input shared by the tests. ReportTime lies 432000 seconds, that is 120 hours, after ArrivalTime,
// and the header uses bare LF line ends. It sets no recipients, which the end of the first test
// relies on.
TDeliveryReportInput BaseInput() {
    TDeliveryReportInput in;
    in.ReportingHost = "relay.example";
    in.RemoteMta = "mail.example";
    in.QueueId = "Q1A2B3";
    in.OriginalSender = "alice@example.org";
    in.ArrivalTime = 1700000000;
    in.ReportTime = 1700432000;
    in.OriginalHeader = "From: alice@example.org\nSubject: hi\n";
    return in;
}

// Splits at CRLF only. A bare LF stays inside a line, and text after the last CRLF is dropped, so
// "a\r\nb" gives just "a".
std::vector<std::string> Lines(const std::string& AText) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t at; (at = AText.find("\r\n", start)) != std::string::npos; start = at + 2)
        lines.push_back(AText.substr(start, at - start));
    return lines;
}

// The lines of the part after the ANth delimiter (1-based), up to the next one.
std::vector<std::string> PartLines(const std::string& AText, int AN) {
    // Takes the boundary parameter of the top header (10 is the length of boundary=") and prefixes
    // two dashes. Any line that starts with the result counts, the closing delimiter too. Part 0
    // is everything before the first delimiter, part 1 the text for people and part 2 the delivery
    // status.
    const std::size_t b = AText.find("boundary=\"") + 10;
    const std::string delimiter = "--" + AText.substr(b, AText.find('"', b) - b);
    std::vector<std::string> part;
    int n = 0;
    for (const std::string& line : Lines(AText)) {
        if (line.rfind(delimiter, 0) == 0) {
            ++n;
            continue;
        }
        if (n == AN) part.push_back(line);
    }
    return part;
}

// The recipient blocks of the delivery-status part: its lines after the
// per-message fields, the date of Last-Attempt-Date left out (the python
// test reads it back).
std::vector<std::string> RecipientLines(const std::string& AText) {
    // The part's own MIME header ends at its first blank line and the per-message fields end at
    // the second. Everything after that is kept, blank lines between recipients included, and
    // trailing blanks are trimmed.
    std::vector<std::string> part = PartLines(AText, 2), result;
    bool inRecipients = false, inBody = false;
    for (const std::string& line : part) {
        if (!inBody) {
            inBody = line.empty();
            continue;
        }
        if (!inRecipients) {
            inRecipients = line.empty();
            continue;
        }
        result.push_back(line.rfind("Last-Attempt-Date: ", 0) == 0 ? "Last-Attempt-Date: *" : line);
    }
    while (!result.empty() && result.back().empty()) result.pop_back();
    return result;
}

// The rows trace how each recipient value reaches the report. Status keeps the second value only
// if it is a failure code; otherwise it becomes 5.0.0, or 4.4.7 when the fifth value is true.
// Diagnostic-Code comes from the third value and is left out when that is empty, and Remote-MTA is
// left out when the row's host is empty. The line for people takes the fourth value, falls back to
// the third, and then to a fixed phrase chosen by the fifth.
TEST(DeliveryReportTest, RecipientFieldsPerKindOfFailure) {
    const std::string longReply = [] {
        std::string r = "550 5.7.1";
        for (int i = 0; i < 400; ++i) r += " word" + std::to_string(i);
        return r;
    }();
    struct TRow {
        const char* Name;
        TUndeliveredRecipient Recipient;
        std::string RemoteMta;
        std::vector<std::string> Expected;
        std::string TextLine;  // the recipient's line in the text for people
    };
    // In the last rows, CR LF inside a recipient or reply becomes a blank, and a run of them
    // becomes a single blank. In the remote host name, CR, LF and blanks are removed. In
    // Diagnostic-Code each 8-bit byte turns into ? and control bytes are dropped. The text for
    // people keeps UTF-8 and drops only the control bytes.
    const std::vector<TRow> rows = {
        {"permanent refusal",
         {"bob@example.com", "5.1.1", "550 5.1.1 No such user", "550 5.1.1 No such user", false},
         "mail.example",
         {"Final-Recipient: rfc822; bob@example.com", "Action: failed", "Status: 5.1.1",
          "Remote-MTA: dns; mail.example", "Diagnostic-Code: smtp; 550 5.1.1 No such user",
          "Last-Attempt-Date: *"},
         "<bob@example.com>: 550 5.1.1 No such user"},
        {"lifetime passed without a connection",
         {"carol@example.com", "", "", "no connection to mail.example:25 for 120 hours", true},
         "",
         {"Final-Recipient: rfc822; carol@example.com", "Action: failed", "Status: 4.4.7",
          "Last-Attempt-Date: *"},
         "<carol@example.com>: no connection to mail.example:25 for 120 hours"},
        {"no enhanced code, no reason",
         {"dan@example.com", "", "554 Transaction failed", "", false},
         "mail.example",
         {"Final-Recipient: rfc822; dan@example.com", "Action: failed", "Status: 5.0.0",
          "Remote-MTA: dns; mail.example", "Diagnostic-Code: smtp; 554 Transaction failed",
          "Last-Attempt-Date: *"},
         "<dan@example.com>: 554 Transaction failed"},
        {"status that is no failure code",
         {"erin@example.com", "2.0.0", "", "", false},
         "mail.example",
         {"Final-Recipient: rfc822; erin@example.com", "Action: failed", "Status: 5.0.0",
          "Remote-MTA: dns; mail.example", "Last-Attempt-Date: *"},
         "<erin@example.com>: delivery failed"},
        {"malformed status of an expired recipient",
         {"fay@example.com", "4.4", "", "", true},
         "mail.example",
         {"Final-Recipient: rfc822; fay@example.com", "Action: failed", "Status: 4.4.7",
          "Remote-MTA: dns; mail.example", "Last-Attempt-Date: *"},
         "<fay@example.com>: the message stayed in the queue past its lifetime"},
        {"multi-line reply and a recipient that tries to add a field",
         {"gus@example.com\r\nAction: delivered", "5.7.1", "550-5.7.1 first\r\n550 5.7.1 second\r\n",
          "refused\r\n\r\n--fake", false},
         "mail.example\r\nX-Injected: 1",
         {"Final-Recipient: rfc822; gus@example.com Action: delivered", "Action: failed", "Status: 5.7.1",
          "Remote-MTA: dns; mail.exampleX-Injected:1",
          "Diagnostic-Code: smtp; 550-5.7.1 first 550 5.7.1 second", "Last-Attempt-Date: *"},
         "<gus@example.com Action: delivered>: refused --fake"},
        {"8-bit and control bytes in the reply",
         {"hal@example.com", "5.1.1", "550 5.1.1 Empf\xC3\xA4nger\x01\x7F unbekannt", "", false},
         "mail.example",
         {"Final-Recipient: rfc822; hal@example.com", "Action: failed", "Status: 5.1.1",
          "Remote-MTA: dns; mail.example", "Diagnostic-Code: smtp; 550 5.1.1 Empf??nger unbekannt",
          "Last-Attempt-Date: *"},
         "<hal@example.com>: 550 5.1.1 Empf\xC3\xA4nger unbekannt"},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TDeliveryReportInput in = BaseInput();
        in.RemoteMta = row.RemoteMta;
        in.Recipients = {row.Recipient};
        const std::string text = DeliveryReportText(in);
        // The recipient blocks are compared line for line; the line for people need only occur
        // somewhere in part 1.
        EXPECT_EQ(RecipientLines(text), row.Expected);
        const std::vector<std::string> human = PartLines(text, 1);
        EXPECT_NE(std::find(human.begin(), human.end(), row.TextLine), human.end()) << text;
    }

    // A reply longer than a line may be is folded at its blanks, each line
    // under 998 octets, and unfolds to the reply.
    TDeliveryReportInput in = BaseInput();
    // A value without blanks is cut instead, and so is a header line of the
    // original message.
    in.Recipients = {
        {"ivy@example.com", "5.7.1", longReply, longReply, false},
        {"jo@example.com", "5.7.1", "550 " + std::string(2500, 'x'), std::string(2500, 'y'), false}};
    in.OriginalHeader = "X-Long: " + std::string(2500, 'z') + "\r\n";
    const std::string text = DeliveryReportText(in);
    std::vector<std::string> unfolded;  // each Diagnostic-Code with its continuation lines
    for (const std::string& line : RecipientLines(text)) {
        // A line that opens with a blank is joined to the last collected entry, and any other line
        // is skipped unless it starts a Diagnostic-Code. The join keeps the leading blank, so the
        // first entry equals the reply only if each fold put CRLF before a blank the reply already
        // had.
        if (!line.empty() && line[0] == ' ' && !unfolded.empty())
            unfolded.back() += line;
        else if (line.rfind("Diagnostic-Code: ", 0) == 0)
            unfolded.push_back(line);
    }
    ASSERT_EQ(unfolded.size(), 2u);
    EXPECT_EQ(unfolded[0], "Diagnostic-Code: smtp; " + longReply);
    std::erase(unfolded[1], ' ');  // a cut puts a blank in; no byte may go
    // The fourth value, the run of y, is not part of the delivery-status blocks, so only the cut
    // reply of x is compared.
    EXPECT_EQ(unfolded[1], "Diagnostic-Code:smtp;550" + std::string(2500, 'x'));
    // This covers every CRLF-ended line of the whole message, the header part included, so the
    // 2508-byte X-Long line must have been cut as well.
    for (const std::string& line : Lines(text)) EXPECT_LT(line.size(), 998u);
    // The whole message must use CRLF only: each CR is followed by LF and each LF is preceded by
    // CR.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            EXPECT_EQ(text[i + 1], '\n') << "bare CR at " << i;
        }
        if (text[i] == '\n') {
            EXPECT_EQ(text[i - 1], '\r') << "bare LF at " << i;
        }
    }
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");

    // An empty sender throws, and so does an input with no recipient, since BaseInput sets none.
    in.OriginalSender = "";
    EXPECT_THROW(DeliveryReportText(in), EIdException);
    in = BaseInput();
    EXPECT_THROW(DeliveryReportText(in), EIdException);  // no recipient
}

// What python reads: "key hex(value)" lines, in this order.
const char* kReadScript = R"(
import sys, binascii, email
from email import policy
from email.utils import parsedate_to_datetime
def out(key, value):
    if not isinstance(value, bytes):
        value = str(value).encode("utf-8", "surrogateescape")
    print(key, binascii.hexlify(value).decode() or "=")
def stamp(value):
    return int(parsedate_to_datetime(value).timestamp())
with open(sys.argv[1], "rb") as f:
    m = email.message_from_bytes(f.read(), policy=policy.default)
out("multipart", m.is_multipart())
out("type", m.get_content_type())
out("report-type", m.get_param("report-type"))
for k in ("From", "To", "Subject", "Auto-Submitted"):
    out(k, m[k])
out("Date", stamp(m["Date"]))
out("defects", sum(len(p.defects) for p in m.walk()))
parts = m.get_payload()
out("parts", " ".join(p.get_content_type() for p in parts))
out("text-charset", parts[0].get_content_charset())
ds = parts[1].get_payload()
out("blocks", len(ds))
out("Reporting-MTA", ds[0]["Reporting-MTA"])
out("X-Tarvix-Queue-ID", ds[0]["X-Tarvix-Queue-ID"])
out("Arrival-Date", stamp(ds[0]["Arrival-Date"]))
for b in ds[1:]:
    for k in ("Final-Recipient", "Action", "Status", "Remote-MTA", "Diagnostic-Code"):
        out(k, b[k])
    out("Last-Attempt-Date", stamp(b["Last-Attempt-Date"]))
out("headers", parts[2].get_payload(decode=True))
)";

// Writes a report whose inputs try to break its structure, then parses it with python3's email
// package. What python reads is compared with the expected values field by field and in order.
TEST(DeliveryReportTest, PythonReadsTheReportDespiteHostileInput) {
    // Dates in a zone with daylight saving time: the arrival in summer time,
    // the report in winter time, so each needs its own offset.
    const char* oldZone = std::getenv("TZ");
    // The zone text is copied now because setenv may overwrite the storage that getenv returned.
    const std::string savedZone = oldZone ? oldZone : "";
    ::setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    ::tzset();
    // Runs when the test leaves its scope, also through a failed ASSERT, so that later tests see
    // the old zone. tzset must be called again for the C library to pick the zone up.
    TIdScopeExit restoreZone([&] {
        if (oldZone)
            ::setenv("TZ", savedZone.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    });
    TDeliveryReportInput in = BaseInput();
    // python turns each date back into epoch seconds, so a date written with the wrong zone offset
    // would show up below as a different number.
    in.ArrivalTime = 1690000000;  // 2023-07-22, -0400
    // The header mixes CRLF, bare LF and bare CR, carries 8-bit bytes that are not UTF-8, and has
    // a line shaped like a report delimiter. The expected headers value shows each line end turned
    // into CRLF and those bytes kept as they are.
    in.OriginalHeader =
        "Received: from scanner\r\n"
        "Subject: Gr\xFC\xDF"
        "e\n"
        "--=_dsn.Q1A2B3.0000000000000000\r"
        "From: alice@example.org\r\n\r\n";
    // Bob's reply carries a delimiter-like line, a part header and HTML, and python must read all
    // of it as one Diagnostic-Code with the line breaks turned into blanks. Carol expired with no
    // status, so she gets 4.4.7 and no Diagnostic-Code, which python returns as None.
    in.Recipients = {
        {"bob@example.com", "5.1.1",
         "550 5.1.1 No such user\r\n--=_dsn.Q1A2B3.0000000000000000\r\nContent-Type: text/html\r\n\r\n<b>x",
         "Empf\xC3\xA4nger unbekannt", false},
        {"carol@example.com", "", "", "no connection to mail.example:25 for 120 hours", true},
    };
    TTestFolder folder;
    const std::string message = folder.Write("report.eml", DeliveryReportText(in));
    const std::string script = folder.Write("read.py", kReadScript);

    std::vector<std::pair<std::string, std::string>> read;
    FILE* p = popen(("/usr/bin/python3 '" + script + "' '" + message + "'").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[65536];
    // Each line holds a key, a blank and the value in hex. The script prints = for an empty value
    // because hexlify of an empty value is empty, and = maps back to an empty string.
    while (std::fgets(buf, sizeof buf, p)) {
        std::string line(buf);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        const std::size_t blank = line.find(' ');
        const std::string value = line.substr(blank + 1);
        read.emplace_back(line.substr(0, blank), value == "=" ? "" : pyemail::Unhex(value));
    }
    // pclose returns python's exit status, so an exception in the script fails here and prints the
    // message python could not read.
    ASSERT_EQ(pclose(p), 0) << "python3 failed on:\n" << TTestFolder::Read(message);

    // The dates compare as epoch seconds, and each Last-Attempt-Date must equal the report time.
    const std::string arrival = std::to_string(in.ArrivalTime), report = std::to_string(in.ReportTime);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"multipart", "True"},
        {"type", "multipart/report"},
        {"report-type", "delivery-status"},
        {"From", "Mail Delivery System <MAILER-DAEMON@relay.example>"},
        {"To", "alice@example.org"},
        {"Subject", "Undelivered Mail Returned to Sender"},
        {"Auto-Submitted", "auto-replied"},
        {"Date", report},
        {"defects", "0"},
        {"parts", "text/plain message/delivery-status text/rfc822-headers"},
        {"text-charset", "utf-8"},
        {"blocks", "3"},
        {"Reporting-MTA", "dns; relay.example"},
        {"X-Tarvix-Queue-ID", "Q1A2B3"},
        {"Arrival-Date", arrival},
        {"Final-Recipient", "rfc822; bob@example.com"},
        {"Action", "failed"},
        {"Status", "5.1.1"},
        {"Remote-MTA", "dns; mail.example"},
        {"Diagnostic-Code",
         "smtp; 550 5.1.1 No such user --=_dsn.Q1A2B3.0000000000000000 Content-Type: text/html <b>x"},
        {"Last-Attempt-Date", report},
        {"Final-Recipient", "rfc822; carol@example.com"},
        {"Action", "failed"},
        {"Status", "4.4.7"},
        {"Remote-MTA", "dns; mail.example"},
        {"Diagnostic-Code", "None"},
        {"Last-Attempt-Date", report},
        {"headers",
         "Received: from scanner\r\nSubject: Gr\xFC\xDF"
         "e\r\n--=_dsn.Q1A2B3.0000000000000000\r\nFrom: alice@example.org\r\n"},
    };
    // The pairs compare in order, so both recipient blocks must come out in input order with all
    // five fields.
    EXPECT_EQ(read, expected) << TTestFolder::Read(message);
    const std::string text = TTestFolder::Read(message);
    // The reason text, UTF-8 as given, must appear as raw bytes somewhere in the message; the
    // parsed fields above do not check this.
    EXPECT_NE(text.find("Empf\xC3\xA4nger unbekannt"), std::string::npos);
}

}  // namespace
