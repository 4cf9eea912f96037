#include "app/DeliveryReport.h"

#include <random>
#include <string_view>

#include "Platform/IdCharset.h"
#include "Platform/IdDateTime.h"
#include "Platform/IdException.h"
#include "Platform/IdHostAddress.h"
#include "Protocols/IdMessageClient.h"
#include "app/PipelineRules.h"

namespace {

// RFC 5322 allows 998 octets before CR LF; the margin leaves room for a
// relay that adds a byte or two.
constexpr std::size_t kMaxLine = 990;

bool IsEightBit(std::string_view AText) {
    for (unsigned char c : AText)
        if (c >= 0x80) return true;
    return false;
}

// AText as one line: CR, LF, TAB and blank runs become one blank, other
// control characters go; a line end inside a reply must not end a field.
std::string OneLine(std::string_view AText) {
    std::string result;
    for (unsigned char c : AText) {
        if (c == '\r' || c == '\n' || c == '\t' || c == ' ') {
            if (!result.empty() && result.back() != ' ') result += ' ';
        } else if (c >= 0x20 && c != 0x7F) {
            result += char(c);
        }
    }
    while (!result.empty() && result.back() == ' ') result.pop_back();
    return result;
}

// OneLine with every 8-bit byte as "?": the delivery-status part is ASCII.
std::string AsciiLine(std::string_view AText) {
    std::string result = OneLine(AText);
    for (char& c : result)
        if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    return result;
}

// Only the characters of a host name or an address literal.
std::string HostToken(std::string_view AText) {
    std::string result;
    for (char c : AText)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
            c == '-' || c == '_' || c == ':' || c == '[' || c == ']')
            result += c;
    return result;
}

// The queue id as a piece of a boundary or a Message-ID (no dots: "a..b"
// is no dot-atom).
std::string IdToken(std::string_view AText) {
    std::string result;
    for (char c : AText) {
        if (result.size() == 24) break;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')
            result += c;
    }
    return result;
}

bool IsDigits(std::string_view AText, std::size_t AMax) {
    if (AText.empty() || AText.size() > AMax) return false;
    for (char c : AText)
        if (c < '0' || c > '9') return false;
    return true;
}

// RFC 3463 class.subject.detail of a failure (class 4 or 5).
bool IsFailureStatus(std::string_view AText) {
    if (AText.size() < 5 || (AText[0] != '4' && AText[0] != '5') || AText[1] != '.') return false;
    const std::size_t dot = AText.find('.', 2);
    return dot != std::string_view::npos && IsDigits(AText.substr(2, dot - 2), 3) &&
           IsDigits(AText.substr(dot + 1), 3);
}

std::string StatusOf(const TUndeliveredRecipient& ARecipient) {
    const std::string status = OneLine(ARecipient.Status);
    if (IsFailureStatus(status)) return status;
    return ARecipient.Expired ? "4.4.7" : "5.0.0";
}

std::string RandomHex() {
    std::random_device device;
    const uint64_t value = (uint64_t(device()) << 32) ^ device();
    static const char* kDigits = "0123456789abcdef";
    std::string result(16, '0');
    for (int i = 0; i < 16; ++i) result[i] = kDigits[(value >> (60 - 4 * i)) & 15];
    return result;
}

// Unix seconds as the RFC 5322 date of the local time then.
std::string DateText(int64_t AUnixSeconds) {
    TDateTime epoch = 0;
    Id::TryEncodeDate(1970, 1, 1, epoch);
    const TDateTime utc = epoch + double(AUnixSeconds) / 86400.0;
    int offset = 0;
    if (!Id::LocalOffsetAt(utc, offset)) throw EIdFailedToRetreiveTimeZoneInfo();
    return TIdMessageClient::FormatInternetDate(utc + offset / 1440.0);
}

// ALine with CR LF; a line too long is folded at its last blank before the
// limit, or cut there with a blank put in front of the rest, never inside a
// UTF-8 sequence. In a header field the blank makes the rest a continuation.
void AppendLine(std::string& AOut, std::string_view ALine) {
    std::string rest;
    while (ALine.size() > kMaxLine) {
        // A fold right after leading blanks would leave a line of blanks only.
        const std::size_t text = ALine.find_first_not_of(' ');
        std::size_t cut = ALine.rfind(' ', kMaxLine);
        if (cut == std::string_view::npos || cut <= text) cut = Utf8Prefix(ALine, kMaxLine).size();
        if (cut == 0) cut = kMaxLine;
        AOut.append(ALine.substr(0, cut));
        AOut += "\r\n";
        rest = ALine[cut] == ' ' ? std::string(ALine.substr(cut)) : " " + std::string(ALine.substr(cut));
        ALine = rest;
    }
    AOut.append(ALine);
    AOut += "\r\n";
}

// The original header with CR LF line ends (a lone CR or LF ends a line too),
// without NUL bytes and without empty lines at its end.
std::string NormalisedHeader(std::string_view AHeader) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < AHeader.size(); ++i) {
        if (AHeader[i] != '\r' && AHeader[i] != '\n') continue;
        lines.push_back(AHeader.substr(start, i - start));
        if (AHeader[i] == '\r' && i + 1 < AHeader.size() && AHeader[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < AHeader.size()) lines.push_back(AHeader.substr(start));
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    std::string result, line;
    for (std::string_view raw : lines) {
        line.clear();
        for (char c : raw)
            if (c != '\0') line += c;
        AppendLine(result, line);
    }
    return result;
}

std::string HumanPart(const TDeliveryReportInput& AInput, const std::string& AHost, bool& AEightBit) {
    std::string text;
    AppendLine(text, "This is the mail delivery system at " + AHost + ".");
    AppendLine(text, "");
    AppendLine(text,
               "Your message could not be delivered to the recipients below; it will not be tried again.");
    const std::string queueId = Id::BytesToUtf8(OneLine(AInput.QueueId));
    if (!queueId.empty()) AppendLine(text, "Its queue ID here was " + queueId + ".");
    AppendLine(text, "");
    for (const TUndeliveredRecipient& r : AInput.Recipients) {
        std::string reason = OneLine(r.Reason);
        if (reason.empty()) reason = OneLine(r.DiagnosticCode);
        if (reason.empty())
            reason = r.Expired ? "the message stayed in the queue past its lifetime" : "delivery failed";
        AppendLine(text, "<" + Id::BytesToUtf8(OneLine(r.Recipient)) + ">: " + Id::BytesToUtf8(reason));
    }
    AppendLine(text, "");
    AppendLine(text, "The delivery status of each recipient and the header of your message follow.");
    AEightBit = IsEightBit(text);
    return text;
}

std::string StatusPart(const TDeliveryReportInput& AInput, const std::string& AHost) {
    std::string text;
    AppendLine(text, "Reporting-MTA: dns; " + AHost);
    const std::string queueId = AsciiLine(AInput.QueueId);
    if (!queueId.empty()) AppendLine(text, "X-Tarvix-Queue-ID: " + queueId);
    AppendLine(text, "Arrival-Date: " + DateText(AInput.ArrivalTime));
    const std::string remote = HostToken(AInput.RemoteMta);
    const std::string lastAttempt = DateText(AInput.ReportTime);
    for (const TUndeliveredRecipient& r : AInput.Recipients) {
        AppendLine(text, "");
        AppendLine(text, "Final-Recipient: rfc822; " + AsciiLine(r.Recipient));
        AppendLine(text, "Action: failed");
        AppendLine(text, "Status: " + StatusOf(r));
        if (!remote.empty()) AppendLine(text, "Remote-MTA: dns; " + remote);
        const std::string diagnostic = AsciiLine(r.DiagnosticCode);
        if (!diagnostic.empty()) AppendLine(text, "Diagnostic-Code: smtp; " + diagnostic);
        AppendLine(text, "Last-Attempt-Date: " + lastAttempt);
    }
    return text;
}

}  // namespace

std::string DeliveryReportText(const TDeliveryReportInput& AInput) {
    const std::string sender = OneLine(AInput.OriginalSender);
    if (sender.empty()) throw EIdException("A delivery report needs a sender to go to");
    if (AInput.Recipients.empty()) throw EIdException("A delivery report needs a recipient it reports on");
    std::string host = HostToken(AInput.ReportingHost);
    if (host.empty()) {
        std::string error;
        if (!Id::LocalHostName(host, error) || (host = HostToken(host)).empty()) host = "localhost";
    }

    bool humanEightBit = false;
    const std::string human = HumanPart(AInput, host, humanEightBit);
    const std::string status = StatusPart(AInput, host);
    const std::string original = NormalisedHeader(AInput.OriginalHeader);
    const bool headerEightBit = IsEightBit(original);

    // Redrawn until none of the parts holds it: the original header and the
    // replies are not ours, and a line "--<boundary>" in them would cut a part.
    const std::string idToken = IdToken(AInput.QueueId);
    std::string boundary;
    do {
        boundary = "=_dsn." + idToken + "." + RandomHex();
    } while (human.find(boundary) != std::string::npos || status.find(boundary) != std::string::npos ||
             original.find(boundary) != std::string::npos);

    std::string out;
    AppendLine(out, "From: Mail Delivery System <MAILER-DAEMON@" + host + ">");
    AppendLine(out, "To: <" + sender + ">");
    AppendLine(out, "Subject: Undelivered Mail Returned to Sender");
    AppendLine(out, "Date: " + DateText(AInput.ReportTime));
    AppendLine(out,
               "Message-ID: <" + RandomHex() + (idToken.empty() ? "" : "." + idToken) + ".dsn@" + host + ">");
    AppendLine(out, "Auto-Submitted: auto-replied");
    AppendLine(out, "MIME-Version: 1.0");
    AppendLine(out, "Content-Type: multipart/report; report-type=delivery-status;");
    AppendLine(out, "\tboundary=\"" + boundary + "\"");
    if (humanEightBit || headerEightBit) AppendLine(out, "Content-Transfer-Encoding: 8bit");
    AppendLine(out, "");
    AppendLine(out, "This is a MIME-encapsulated message.");
    AppendLine(out, "");

    const auto part = [&](const std::string& ADescription, const std::string& AType, bool AEightBit,
                          const std::string& ABody) {
        AppendLine(out, "--" + boundary);
        AppendLine(out, "Content-Description: " + ADescription);
        AppendLine(out, "Content-Type: " + AType);
        if (AEightBit) AppendLine(out, "Content-Transfer-Encoding: 8bit");
        AppendLine(out, "");
        out += ABody;
        AppendLine(out, "");
    };
    part("Notification", humanEightBit ? "text/plain; charset=utf-8" : "text/plain; charset=us-ascii",
         humanEightBit, human);
    part("Delivery report", "message/delivery-status", false, status);
    part("Undelivered Message Headers", "text/rfc822-headers", headerEightBit, original);
    AppendLine(out, "--" + boundary + "--");
    return out;
}
