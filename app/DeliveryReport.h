#pragma once
// The delivery status notification the relay's queue sends back to the
// sender of a message it gave up on: a multipart/report of type
// delivery-status (a text for people, the machine-readable status of each
// recipient, the original header block).
#include <cstdint>
#include <string>
#include <vector>

// One recipient the queue gave up on.
struct TUndeliveredRecipient {
    std::string Recipient;  // the envelope address
    std::string Status;  // RFC 3463 code: the upstream's enhanced code ("5.1.1"), "4.4.7" when the lifetime
                         // passed, else "5.0.0"
    std::string DiagnosticCode;  // the upstream's last reply as one line ("550 5.1.1 No such user"); empty
                                 // when there was none (no connection)
    std::string Reason;          // why, in words, for the text part (e.g. the reply, or "no connection to
                                 // mail.example:25 for 120 hours")
    bool Expired = false;        // the lifetime passed (Action: failed still; Status 4.4.7)
};
struct TDeliveryReportInput {
    std::string ReportingHost;   // this host's name: From MAILER-DAEMON@<host>, Reporting-MTA: dns; <host>
    std::string RemoteMta;       // the upstream host name; empty: no Remote-MTA field
    std::string QueueId;         // X-Tarvix-Queue-ID field of the report and named in the text
    std::string OriginalSender;  // the original envelope sender: the notification's To
    int64_t ArrivalTime = 0;     // unix seconds: Arrival-Date
    int64_t ReportTime = 0;      // unix seconds: Date of the notification, Last-Attempt-Date
    std::vector<TUndeliveredRecipient> Recipients;
    std::string OriginalHeader;  // the original message's header block (lines end CRLF or LF; without the
                                 // empty line after it)
};

// The whole notification as message text: lines end with CR LF, NOT
// dot-stuffed, ends with CR LF. Every line stays under 998 octets (longer
// values are folded). Values from outside lose their control characters
// (CR, LF and TAB become a blank) before they reach a field, so none can add
// a field or a part. A Status that is no RFC 3463 code becomes "4.4.7" for an
// expired recipient, else "5.0.0". Dates are local time with its offset.
// When a part holds 8-bit bytes (a reason that is not ASCII, an original
// header with 8-bit bytes) the message says Content-Transfer-Encoding: 8bit
// and must be sent with BODY=8BITMIME.
// Throws EIdException when OriginalSender is empty (a bounce gets no
// notification) or Recipients is empty, EIdFailedToRetreiveTimeZoneInfo when
// a date cannot be written. Any thread.
std::string DeliveryReportText(const TDeliveryReportInput& AInput);
