/*
 * Turns a TMessageOutcome into the text the console and the history take. OutcomeResultText
 * condenses the per-recipient results into one phrase, and OutcomeLine puts the envelope and size
 * in front of it. OutcomeJson writes the same facts, plus each result, as one JSON line and
 * escapes every string through JsonString. Failed decides the JSON "ok" field, and OutcomeTimeNow
 * produces the Time value. Each function only reads the outcome, and nothing here keeps state
 * between calls.
 */
#include "app/Outcome.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "Platform/IdCharset.h"

// An outcome fails when any recipient was refused or failed, or when there are no results at all.
// Saved, nothing saved, relayed and queued all count as served, so a message that was only queued
// is not a failure.
bool TMessageOutcome::Failed() const {
    for (const TRecipientResult& r : Results)
        if (r.Action == TRecipientResult::TAction::raRefused ||
            r.Action == TRecipientResult::TAction::raFailed)
            return true;
    return Results.empty();
}

std::string OutcomeTimeNow() {
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&t, &local);
    char buf[64];
    // A zero return from strftime leaves r empty, and the size check below then skips the colon.
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &local);
    // For "2024-05-01T10:42:13+0200" the fifth character from the end is '+', so ':' goes in
    // before the last two digits, giving +02:00.
    std::string r(buf, n);
    // ISO 8601 writes the offset with a colon.
    if (r.size() >= 5 && (r[r.size() - 5] == '+' || r[r.size() - 5] == '-')) r.insert(r.size() - 2, ":");
    return r;
}

namespace {

using TAction = TRecipientResult::TAction;

// Puts ASeparator between items and none before the first; an empty list gives an empty string.
std::string Joined(const std::vector<std::string>& AItems, const char* ASeparator = ", ") {
    std::string r;
    for (const std::string& item : AItems) r += (r.empty() ? "" : ASeparator) + item;
    return r;
}

// These names fill the JSON "action" field; raRefused and any value outside the enum both fall
// through to "refused".
const char* ActionName(TAction AAction) {
    switch (AAction) {
        case TAction::raSaved:
            return "saved";
        case TAction::raNothingSaved:
            return "nothing_saved";
        case TAction::raRelayed:
            return "relayed";
        case TAction::raQueued:
            return "queued";
        case TAction::raFailed:
            return "failed";
        case TAction::raRefused:
            break;
    }
    return "refused";
}

}  // namespace

std::string JsonString(std::string_view AText) {
    static const char* const hex = "0123456789abcdef";
    std::string r = "\"";
    r.reserve(AText.size() + 2);
    for (std::size_t i = 0; i < AText.size();) {
        const unsigned char c = static_cast<unsigned char>(AText[i]);
        if (c == '"' || c == '\\') {
            r += '\\';
            r += char(c);
            ++i;
        } else if (c == '\n') {
            r += "\\n", ++i;
        } else if (c == '\r') {
            r += "\\r", ++i;
        } else if (c == '\t') {
            r += "\\t", ++i;
        } else if (c < 0x20 || c == 0x7F) {
            r += "\\u00";
            r += hex[c >> 4];
            r += hex[c & 15];
            ++i;
        } else if (const std::size_t n = Id::Utf8SequenceLength(AText, i)) {
            r.append(AText.substr(i, n));
            i += n;
        } else {
            // Not UTF-8: the byte as the Latin-1 character it would be.
            r += "\\u00";
            r += hex[c >> 4];
            r += hex[c & 15];
            ++i;
        }
    }
    r += '"';
    return r;
}

// Sorts each result into its bucket in one pass. The first raRefused returns its own text at once,
// and the other results are then not reported.
std::string OutcomeResultText(const TMessageOutcome& AOutcome) {
    std::vector<std::string> saved, nothing, queued, failed;
    std::size_t files = 0;
    struct TRelayed {
        std::string Server, Reply;
        std::vector<std::string> Recipients;
    };
    std::vector<TRelayed> relays;
    for (const TRecipientResult& r : AOutcome.Results) {
        switch (r.Action) {
            case TAction::raRefused:
                return "refused " + r.Code + ": " + r.Reason;
            case TAction::raSaved:
                saved.push_back(r.Recipient);
                // files sums the paths over every saved recipient: a with 2 files and b with 1
                // reads "saved 3 files for a, b".
                files += r.Files.size();
                break;
            case TAction::raNothingSaved:
                nothing.push_back(r.Recipient);
                break;
            case TAction::raQueued:
                queued.push_back(r.Recipient);
                break;
            case TAction::raFailed:
                failed.push_back("failed for " + r.Recipient + ": " + r.Reason);
                break;
            case TAction::raRelayed: {
                bool found = false;
                // Relayed recipients with the same server and the same reply share one part; a
                // different reply from the same server opens a new group.
                for (TRelayed& relay : relays)
                    if (relay.Server == r.Server && relay.Reply == r.Reply) {
                        relay.Recipients.push_back(r.Recipient);
                        found = true;
                    }
                if (!found) relays.push_back({r.Server, r.Reply, {r.Recipient}});
                break;
            }
        }
    }
    // Parts follow a fixed order whatever the recipient order: saved, nothing saved, each relay
    // group, queued, then the failures.
    std::vector<std::string> parts;
    if (!saved.empty()) parts.push_back("saved " + std::to_string(files) + " files for " + Joined(saved));
    // When the nothing-saved recipients are the only results, the phrase drops its " for" list.
    const bool alone = saved.empty() && relays.empty() && queued.empty() && failed.empty();
    if (!nothing.empty())
        parts.push_back(alone ? std::string("no attachment, nothing saved")
                              : "no attachment, nothing saved for " + Joined(nothing));
    for (const TRelayed& relay : relays)
        parts.push_back("relayed to " + relay.Server + " for " + Joined(relay.Recipients) + ": " +
                        relay.Reply);
    // Every queued recipient shares the outcome's single QueueId.
    if (!queued.empty()) parts.push_back("queued " + AOutcome.QueueId + " for " + Joined(queued));
    parts.insert(parts.end(), failed.begin(), failed.end());
    return Joined(parts, "; ");
}

// Client prints as "?" when it is empty, the login part is left out when there is no login, and
// each recipient is wrapped in angle brackets.
std::string OutcomeLine(const TMessageOutcome& AOutcome, const std::string& ADateTime) {
    std::vector<std::string> to;
    for (const std::string& r : AOutcome.Recipients) to.push_back("<" + r + ">");
    return ADateTime + " Outcome: client " + (AOutcome.Client.empty() ? std::string("?") : AOutcome.Client) +
           (AOutcome.Login.empty() ? std::string() : " login " + AOutcome.Login) + " from <" + AOutcome.From +
           "> to " + Joined(to) + " (" + std::to_string(AOutcome.Size) +
           " bytes): " + OutcomeResultText(AOutcome);
}

std::string OutcomeJson(const TMessageOutcome& AOutcome) {
    const auto list = [](const std::vector<std::string>& AItems) {
        std::string r = "[";
        // r.size() > 1 means something already follows the opening bracket, so commas fall only
        // between items.
        for (const std::string& item : AItems) r += (r.size() > 1 ? "," : "") + JsonString(item);
        return r + "]";
    };
    // queue_id appears only when QueueId is set. ok is the inverse of Failed(), so an outcome with
    // no results writes false.
    std::string j =
        "{\"time\":" + JsonString(AOutcome.Time) + ",\"client\":" + JsonString(AOutcome.Client) +
        ",\"login\":" + JsonString(AOutcome.Login) + ",\"from\":" + JsonString(AOutcome.From) +
        ",\"to\":" + list(AOutcome.Recipients) + ",\"size\":" + std::to_string(AOutcome.Size) +
        ",\"subject\":" + JsonString(AOutcome.Subject) + ",\"message_id\":" + JsonString(AOutcome.MessageId) +
        (AOutcome.QueueId.empty() ? std::string() : ",\"queue_id\":" + JsonString(AOutcome.QueueId)) +
        ",\"result\":" + JsonString(OutcomeResultText(AOutcome)) +
        ",\"ok\":" + (AOutcome.Failed() ? "false" : "true") + ",\"results\":[";
    // Collects every saved path across recipients, in result order, for the top-level files array.
    std::vector<std::string> files;
    bool first = true;
    for (const TRecipientResult& r : AOutcome.Results) {
        j += first ? "" : ",";
        first = false;
        j += "{\"recipient\":" + JsonString(r.Recipient) + ",\"action\":\"" + ActionName(r.Action) + "\"";
        // Each action writes only the fields that apply to it: files for saved, server and reply
        // for relayed, and codes and reason for refused and failed.
        switch (r.Action) {
            case TAction::raSaved:
                j += ",\"files\":" + list(r.Files);
                files.insert(files.end(), r.Files.begin(), r.Files.end());
                break;
            case TAction::raRelayed:
                j += ",\"server\":" + JsonString(r.Server) + ",\"reply\":" + JsonString(r.Reply);
                break;
            case TAction::raRefused:
            case TAction::raFailed:
                j += ",\"code\":" + JsonString(r.Code) + ",\"enhanced_code\":" + JsonString(r.EnhancedCode) +
                     ",\"reason\":" + JsonString(r.Reason);
                break;
            case TAction::raNothingSaved:
            case TAction::raQueued:
                break;
        }
        j += "}";
    }
    j += "],\"files\":" + list(files) + ",\"duration_ms\":" + std::to_string(AOutcome.DurationMs) + "}";
    return j;
}
