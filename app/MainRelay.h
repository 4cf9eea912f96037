#pragma once
// The message pipeline's relay half: a message for another domain goes to
// the upstream server through an SMTP client of its own. A logged-in client's
// message is rebuilt with its PDFs locked by the client's own password; any
// other message goes out as it was received, unless a setting overrides its
// sender, subject or body. Runs on the connection thread inside the
// pipeline lock.
#include <chrono>
#include <string>
#include <vector>

#include "app/MainPipeline.h"

class TIdMessage;
class TQueueDelivery;

// Time limits of one relay. The whole run ends by Deadline.
struct TRelayLimits {
    std::chrono::milliseconds Connect{30000};
    std::chrono::milliseconds Reply{120000};
    std::chrono::milliseconds DataReply{300000};
    std::chrono::steady_clock::time_point Deadline = std::chrono::steady_clock::time_point::max();
};

// What the relay tells the message's outcome: the upstream as "host:port"
// (empty when it was never named), its final reply to the message ("250
// ..."; empty unless it took the message) and the error shown (masked;
// empty when none).
struct TRelayOutcome {
    std::string Server;
    std::string Reply;
    std::string Error;
};

// Relays AMsg (read from the stored file AStoredPath, which holds the text
// as received) for the route address AAddress to the envelope's recipients.
// Writes the console lines; never throws. A refusal of the upstream for good
// gives prTransactionFailed with ARefusal filled; a failure for now (no
// connection, a time limit, a 4xx reply, the PDF tool missing) gives
// prLocalError; once the upstream has taken the message, prAccepted whatever
// follows. AOutcome, when given, gets what happened.
TPipelineResult RelayMessage(TPipelineHost& AHost, TIdMessage& AMsg, const std::string& AStoredPath,
                             const std::string& AAddress, const TSessionEnvelope& AEnvelope,
                             const TRelayLimits& ALimits, TPipelineRefusal& ARefusal,
                             TRelayOutcome* AOutcome = nullptr);

// The same preparation (the rebuilt message with its PDFs locked, or the
// text as received), but the message goes into AQueue for the envelope's
// recipients instead of to the upstream: prAccepted with AQueueId set once
// it is stored for good; a failure to prepare gives what RelayMessage
// gives, a failure to store prLocalError.
TPipelineResult QueueRelayMessage(TPipelineHost& AHost, TQueueDelivery& AQueue, TIdMessage& AMsg,
                                  const std::string& AStoredPath, const std::string& AAddress,
                                  const TSessionEnvelope& AEnvelope, const TRelayLimits& ALimits,
                                  TPipelineRefusal& ARefusal, TRelayOutcome& AOutcome, std::string& AQueueId);

// What the relay treats as a PDF: a name ending in ".pdf" (any case), the
// type application/pdf, or content that starts with "%PDF-".
bool IsPdfAttachment(const std::string& AFilename, const std::string& AContentType, const std::string& AHead);
