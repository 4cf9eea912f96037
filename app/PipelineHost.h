#pragma once
// The door of a received message: what one message run reads and writes,
// and nothing else. The window's controller (TForm1) is the host of the
// program; tests and benches use a small host of their own. Every member may
// be called from any connection thread and must never wait for the window.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "Platform/IdCancel.h"
#include "Platform/IdDeadlineLock.h"
#include "Platform/IdRecycledFile.h"
#include "Platform/IdStrings.h"
#include "app/Outcome.h"
#include "app/Settings.h"

// What the SMTP session said about a message: MAIL FROM (empty for a
// bounce), the RCPT TO addresses in order, the login password (empty
// without a login), and for the message's outcome the client's address and
// its login name.
class TQueueDelivery;

struct TSessionEnvelope {
    std::string From;
    std::vector<std::string> Recipients;
    std::string Password;
    // Initialised, so that the envelopes written {from, recipients,
    // password} stay whole.
    std::string Client{};
    std::string Login{};
};

// How a run ends, in the terms of the SMTP server's data reply: accepted
// (250), a local failure the client should retry (451), or a message that
// can never succeed (554).
enum class TPipelineResult { prAccepted, prLocalError, prTransactionFailed };

// Why a message can never succeed, for the client: an RFC 3463 enhanced code
// of class 5 and a text. Empty unless the run ended prTransactionFailed.
struct TPipelineRefusal {
    std::string EnhancedCode;
    std::string Text;
};

class TPipelineHost {
public:
    virtual ~TPipelineHost() = default;

    // --- What the run reads ---------------------------------------------
    // Everything read at start-up; read-only while messages are handled.
    virtual const TAppSettings& Settings() const = 0;
    // The relay host and port texts as kept beside their controls.
    virtual std::string HostText() const = 0;
    virtual std::string PortText() const = 0;
    // P, absolute, with a trailing "/".
    virtual const std::string& ProgramFolder() const = 0;
    // A settings path as used: an absolute one as it is, any other inside P.
    std::string InProgramFolder(const std::string& APath) const {
        return APath.empty() || APath[0] == '/' ? APath : ProgramFolder() + APath;
    }

    // --- What the run shows ---------------------------------------------
    // Puts ALine on top of the status console (control characters written out).
    virtual void InsertStatusLine(const std::string& ALine) = 0;
    // Clears the status console when it holds too many rows.
    virtual void ApplyConsoleRule() = 0;
    virtual void SetToLabel(const std::string& AText) = 0;
    virtual void SetFromLabel(const std::string& AText) = 0;
    virtual void SetSubjectLabel(const std::string& AText) = 0;
    // The message-text display.
    virtual void SetMemo1Lines(const TPackedStrings& ALines) = 0;
    // What became of a message, once per message, just before its client
    // is answered (after its outcome line): the history and the message
    // list. Must not throw.
    virtual void RecordMessage(const TMessageOutcome& AOutcome) {}

    // --- What the runs share ---------------------------------------------
    // Where stored messages are made and removed.
    virtual TRecycledFiles& StoredFiles() = 0;
    // Lets one message at a time through the shared part of a run.
    virtual TDeadlineLock& PipelineLock() = 0;
    // How long one message may take from the end of its data, the wait for
    // the lock included.
    virtual std::chrono::milliseconds HandlingLimit() const = 0;
    // Raised when the server is switched off: a relay or a PDF tool in
    // progress registers how to cut itself short.
    virtual TIdCancelSignal& SwitchOffSignal() = 0;
    // The relay queue while the server runs with "Queue=on"; none: the
    // relay goes to the upstream while the client waits.
    virtual TQueueDelivery* RelayQueue() { return nullptr; }
    // How many messages wait in the queue and how many it gave up on (the
    // queue's thread calls it). Must not throw.
    virtual void ShowQueueCounts(std::size_t AQueued, std::size_t AFailed) {}
};
