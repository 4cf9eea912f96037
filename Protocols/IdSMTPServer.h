#pragma once
// The SMTP service: the command server with the SMTP commands registered as
// handlers, one session object per connection, replies with RFC 3463
// enhanced status codes, and the events through which the application
// decides on logins, senders and recipients and receives each message.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "Core/IdReplySMTP.h"
#include "Platform/IdStream.h"
#include "Protocols/IdEMailAddress.h"
#include "Protocols/IdExplicitTLSServer.h"
#include "Protocols/IdSMTPReplies.h"

class TIdSMTPServer;

// What OnMailFrom decides; values outside the list give the normal reply.
enum TIdMailFromReply : int { mfAccept = 0, mfReject = 1 };

// What OnRcptTo decides; 2 and values outside the list answer "Address Error".
// rtBadAddress refuses an address the application cannot serve for its form
// (550 5.1.3); the handler words the reply's text in VForward.
enum TIdRCPToReply : int {
    rtAccept = 0,
    rtRelayDenied = 1,
    rtInvalid = 2,
    rtAcceptNotLocal = 3,
    rtNotLocalForward = 4,
    rtTooManyRecipients = 5,
    rtDisabledPermanently = 6,
    rtDisabledTemporarily = 7,
    rtBadAddress = 8
};

// What OnMsgReceive decides about a received message.
enum TIdDataReply : int {
    drAccepted = 0,
    drMailboxFull = 1,
    drSystemFull = 2,
    drLocalProcessingError = 3,
    drTransactionFailed = 4,
    drSizeLimitExceeded = 5
};

class EIdSMTPServerError : public EIdException {
public:
    using EIdException::EIdException;
};

// RCPT arrived while the server has no OnRcptTo handler.
class EIdSMTPServerNoRcptTo : public EIdSMTPServerError {
public:
    EIdSMTPServerNoRcptTo() : EIdSMTPServerError("No OnRcptTo event") {}
};

// Transaction progress of a session.
enum TIdSMTPState { ssStart = 0, ssGreeted = 1, ssSenderGiven = 2, ssRecipientGiven = 3 };

// One SMTP session: the context of one accepted connection. Owned by the
// connection's thread and used only there; the application's handlers get
// it as ASender.
class TIdSMTPServerContext : public TIdContext {
public:
    TIdSMTPServerContext(std::unique_ptr<TIdTCPConnection> AConnection, TIdYarn* AYarn,
                         TIdContextThreadList* AList);

    TIdSMTPState State() const { return FState; }
    // The address accepted by MAIL (bare address part).
    const std::string& Sender() const { return FSender; }
    // The addresses accepted by RCPT, in order, duplicates kept; owned.
    TIdEMailAddressList& Recipients() { return FRecipients; }
    const TIdEMailAddressList& Recipients() const { return FRecipients; }
    // The client greeted with HELO / with EHLO (EHLO selects enhanced codes).
    bool HeloUsed() const { return FHelo; }
    bool EhloUsed() const { return FEhlo; }
    // The argument of the last HELO or EHLO.
    const std::string& GreetingName() const { return FGreetingName; }
    // The user name of the last AUTH.
    const std::string& UserName() const { return FUserName; }
    // Free for the application (the login handler stores the AUTH password
    // here); the server only clears it on a session reset.
    const std::string& Password() const { return FPassword; }
    void SetPassword(std::string_view AValue) { FPassword = AValue; }
    // The result of the last AUTH.
    bool LoggedIn() const { return FLoggedIn; }
    // Replies are being collected in the connection's write buffer.
    bool ReplyBuffering() const { return FReplyBuffering; }
    // For the OnMsgReceive handler: the enhanced code and text of the DATA
    // reply in place of the fixed ones of its action, so that a refusal can
    // say why. An enhanced code whose class differs from the reply's is not
    // used. Cleared before each OnMsgReceive.
    void SetDataReplyText(std::string_view AEnhancedCode, std::string_view AText) {
        FDataReplyCode = AEnhancedCode;
        FDataReplyText = AText;
    }

private:
    friend class TIdSMTPServer;

    // Clears the transaction and the login; keeps the greeting unless
    // ATLSReset or no greeting was made. Re-evaluates reply buffering.
    void ResetSession(bool ATLSReset);
    // Starts collecting replies when a further command line of the client
    // is already waiting.
    void CheckReplyBuffering();
    // Switching off sends what was collected; while on, every 64 KB
    // collected are sent at once.
    void SetReplyBuffering(bool AValue);

    TIdSMTPState FState = ssStart;
    std::string FSender;
    TIdEMailAddressList FRecipients;
    bool FHelo = false;
    bool FEhlo = false;
    std::string FGreetingName;
    std::string FUserName;
    std::string FPassword;
    bool FLoggedIn = false;
    bool FReplyBuffering = false;
    std::string FDataReplyCode;
    std::string FDataReplyText;
    // NOOP, RSET and unknown commands since the last completed message.
    int FJunkCommands = 0;
};

// The events. All are raised on the connection's thread of the session
// (ASender); a handler that touches shared state serialises itself and must
// never wait for the thread that switches the server off.
using TIdOnUserLoginEvent = std::function<void(TIdSMTPServerContext& ASender, const std::string& AUsername,
                                               const std::string& APassword, bool& VAuthenticated)>;
using TIdOnMailFromEvent = std::function<void(TIdSMTPServerContext& ASender, const std::string& AAddress,
                                              TIdMailFromReply& VAction)>;
using TIdOnRcptToEvent = std::function<void(TIdSMTPServerContext& ASender, const std::string& AAddress,
                                            TIdRCPToReply& VAction, std::string& VForward)>;
using TIdOnReceivedEvent = std::function<void(TIdSMTPServerContext& ASender, std::string& AReceived)>;
using TIdOnMsgReceiveEvent =
    std::function<void(TIdSMTPServerContext& ASender, TStream& AMsg, TIdDataReply& LAction)>;
using TIdOnSMTPResetEvent = std::function<void(TIdSMTPServerContext& ASender)>;

class TIdSMTPServer : public TIdExplicitTLSServer {
public:
    // The trace header put in front of a received message unless OnReceived
    // changes it.
    static constexpr const char* TraceTemplate =
        "Received: from $hostname[$ipaddress] (helo=$helo) by $svrhostname[$svripaddress] with $protocol "
        "($servername)";

    // NOOP, RSET and unknown commands (HELP among them) a session may send
    // without completing a message; the next one is answered 421 4.7.0 and
    // the connection closed, so that no client keeps a slot by chatting.
    static constexpr int JunkCommandLimit = 100;

    // Port 25, greeting 220 "Welcome to the SMTP Server", unknown command
    // 500 5.5.2 "Syntax Error", no help command, contexts of class
    // TIdSMTPServerContext and replies of class TIdReplySMTP.
    TIdSMTPServer();
    ~TIdSMTPServer() override;

    // Used only by the trace-header variable $servername.
    const std::string& ServerName() const { return FServerName; }
    void SetServerName(std::string_view AValue) { FServerName = AValue; }
    // Advertise PIPELINING after EHLO.
    bool AllowPipelining() const { return FAllowPipelining; }
    void SetAllowPipelining(bool AValue) { FAllowPipelining = AValue; }
    // Longest time in milliseconds one command line, one message line or one
    // send of a session may take; a line over it is answered 421 "Idle
    // timeout" and the session closed, a send over it closes the session.
    // -1 (the default) waits without limit. Applies to connections accepted
    // after the change.
    int IdleTimeout() const { return FIdleTimeout; }
    void SetIdleTimeout(int AValue) { FIdleTimeout = AValue; }

    // AUTH; when assigned, EHLO also advertises AUTH LOGIN. VAuthenticated starts false.
    TIdOnUserLoginEvent OnUserLogin;
    // MAIL, with the bare sender address; VAction starts mfAccept.
    TIdOnMailFromEvent OnMailFrom;
    // RCPT, with the bare recipient address; VAction starts rtRelayDenied and
    // VForward empty. Must be assigned: RCPT fails without it.
    TIdOnRcptToEvent OnRcptTo;
    // DATA, after the message was read; AReceived starts as TraceTemplate,
    // empty means no trace header.
    TIdOnReceivedEvent OnReceived;
    // DATA, with the complete message positioned at its start; LAction starts
    // drAccepted (ASender.SetDataReplyText can word the reply). An error
    // raised here ends the session without a reply.
    TIdOnMsgReceiveEvent OnMsgReceive;
    // After every session reset (RSET, HELO, EHLO).
    TIdOnSMTPResetEvent OnReset;

protected:
    std::unique_ptr<TIdReply> CreateReply() const override;
    std::unique_ptr<TIdReplies> CreateReplyTexts() const override;
    std::unique_ptr<TIdContext> NewContext(std::unique_ptr<TIdTCPConnection> AConnection, TIdYarn* AYarn,
                                           TIdContextThreadList* AList) override;
    void InitializeCommandHandlers() override;
    void DoReplyUnknownCommand(TIdContext& AContext, const std::string& ALine) override;
    // Counts as a junk command: a stream of empty lines holds a slot and a
    // core without moving mail.
    void DoEmptyLine(TIdContext& AContext) override;
    void ContextMade(TIdContext& AContext) override;
    bool ExecuteContext(TIdContext& AContext) override;
    // 421 4.3.2 "Service not available, closing transmission channel".
    void RejectNoThread(TIdIOHandler& AIOHandler) override;
    // 554 5.7.1 "Access denied", instead of the greeting.
    void RejectPeer(TIdIOHandler& AIOHandler) override;

private:
    void CommandEHLO(TIdCommand& ASender);
    void CommandHELO(TIdCommand& ASender);
    void CommandAUTH(TIdCommand& ASender);
    void CommandNOOP(TIdCommand& ASender);
    void CommandQUIT(TIdCommand& ASender);
    void CommandRCPT(TIdCommand& ASender);
    void CommandMAIL(TIdCommand& ASender);
    void CommandDATA(TIdCommand& ASender);
    void CommandRSET(TIdCommand& ASender);
    void CommandSTARTTLS(TIdCommand& ASender);

    void ResetSession(TIdSMTPServerContext& AContext, bool ATLSReset);
    // DATA's steps. Reads the message into ACaptured; false when the session
    // was answered already (idle limit, or no room to store it).
    bool CaptureMessage(TIdCommand& ASender, TStream& ACaptured);
    // Puts the trace header in front and raises OnMsgReceive; its decision.
    TIdDataReply DeliverMessage(TIdSMTPServerContext& AContext, TStream& ACaptured);
    // The DATA reply of AAction, worded by the handler when it asked to.
    void ReplyToMessage(TIdCommand& ASender, TIdDataReply AAction);
    // How reading an AUTH answer ended: read; failed (an empty line, or
    // credentials of the wrong form); timed out; cancelled by the client's
    // "*"; not base64.
    enum TAuthRead { arRead, arFailed, arTimedOut, arCancelled, arUndecodable };
    // Reads one AUTH answer line, trimmed, and base64-decodes it into AValue.
    // Throws for a read error.
    TAuthRead ReadAuthLine(TIdSMTPServerContext& AContext, std::string& AValue);
    // The same for an answer already at hand (an initial response sent with
    // the AUTH command).
    static TAuthRead DecodeAuthText(const std::string& AText, std::string& AValue);
    // User name and password of an AUTH LOGIN or AUTH PLAIN exchange, the
    // client's initial response AInitial (trimmed; may be empty) included.
    // arRead when both were read. Throws for a read error.
    TAuthRead ReadLoginCredentials(TIdCommand& ASender, const std::string& AInitial, std::string& AUser,
                                   std::string& APassword);
    TAuthRead ReadPlainCredentials(TIdCommand& ASender, const std::string& AInitial, std::string& AUser,
                                   std::string& APassword);
    // Counts a NOOP, RSET, unknown command or empty line; true once past
    // JunkCommandLimit.
    static bool CountJunkCommand(TIdSMTPServerContext& AContext);
    // Sets ASender's reply to 421 4.7.0 and closes the connection after it.
    static void ReplyTooManyJunkCommands(TIdCommand& ASender);
    // The same outside a command handler: 421 4.7.0, then the connection closes.
    void CloseForJunkCommands(TIdSMTPServerContext& AContext);
    // Answers 421 "Idle timeout" and closes the connection.
    void ReplyIdleTimeout(TIdSMTPServerContext& AContext);
    // The trace header with its variables replaced.
    std::string ExpandTrace(TIdSMTPServerContext& AContext, const std::string& ATemplate) const;

    std::string FServerName = "Tarvix";
    bool FAllowPipelining = false;
    int FIdleTimeout = -1;
};
