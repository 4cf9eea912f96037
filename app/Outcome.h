#pragma once
// What became of one received message, in the words the office asks in:
// who sent what to whom, and how each recipient was served. The pipeline
// fills it; the status console gets one line of it and the history one JSON
// object.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// How one recipient was served.
struct TRecipientResult {
    // raQueued: taken into the relay queue; the queue's own records say
    // raRelayed once delivered and raFailed once given up.
    enum class TAction { raSaved, raNothingSaved, raRelayed, raRefused, raQueued, raFailed };
    std::string Recipient;
    TAction Action = TAction::raRefused;
    std::vector<std::string> Files;  // raSaved: the paths written for this recipient
    std::string Server;              // raRelayed: "host:port"
    std::string Reply;               // raRelayed: the upstream's final reply ("250 ...")
    std::string Code;  // raRefused: what the client heard, "451" or "554"; raFailed: the upstream's code
    std::string EnhancedCode;  // raRefused: "4.3.0", "5.6.0", ...
    std::string Reason;        // raRefused, raFailed
};

struct TMessageOutcome {
    std::string Time;                     // local, ISO 8601 with the offset: 2024-05-01T10:42:13+02:00
    std::string Client;                   // the client's address
    std::string Login;                    // the login name; empty without a login (never a password)
    std::string From;                     // the envelope sender; empty for a bounce
    std::vector<std::string> Recipients;  // the envelope, in RCPT order
    int64_t Size = 0;                     // bytes received
    std::string Subject;                  // decoded (UTF-8 where the reader converted it)
    std::string MessageId;
    std::string QueueId;                    // the relay queue's id of the message; empty when not queued
    std::vector<TRecipientResult> Results;  // one per recipient (a refusal: one per recipient too)
    int64_t DurationMs = 0;                 // from the end of the data to the client's answer

    // Some recipient was not served.
    bool Failed() const;
};

// The local time as TMessageOutcome::Time writes it.
std::string OutcomeTimeNow();

// The results joined by "; ": "saved N files for a, b", "no attachment,
// nothing saved" (with " for a, b" beside other results), "relayed to
// host:port for c, d: <reply>", "queued <id> for e, f", "failed for g:
// <reason>", or alone "refused <code>: <reason>".
std::string OutcomeResultText(const TMessageOutcome& AOutcome);

// The console line: ADateTime " Outcome: client <address> [login <name> ]from
// <sender> to <r1>, <r2> (<size> bytes): " and the result text.
std::string OutcomeLine(const TMessageOutcome& AOutcome, const std::string& ADateTime);

// One JSON object, one line, no line end. Fields: time, client, login,
// from, to[], size, subject, message_id, queue_id (when queued), result
// (the result text), ok, results[] ({recipient, action:
// saved|nothing_saved|relayed|refused|queued|failed,
// files[], server, reply, code, enhanced_code, reason} as they apply),
// files[] (every path saved), duration_ms.
std::string OutcomeJson(const TMessageOutcome& AOutcome);

// AText as a JSON string with its quotes: valid UTF-8 passes as it is; '"',
// '\' and control characters are escaped; every byte that is not part of
// valid UTF-8 becomes \u00XX, its Latin-1 value.
std::string JsonString(std::string_view AText);
