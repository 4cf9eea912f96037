#pragma once
// A line-oriented command server: greets each connection, reads one command
// line at a time, runs the first enabled handler whose command word matches,
// and sends its reply; other lines get the unknown-command reply, connections
// over the limit the max-connection reply.
#include <functional>
#include <memory>
#include <string>

#include "Core/IdCommandHandlers.h"
#include "Core/IdReplyRFC.h"
#include "Core/IdTCPServer.h"

class TIdCmdTCPServer;
using TIdCmdTCPServerBeforeCommandEvent =
    std::function<void(TIdCmdTCPServer& ASender, std::string& AData, TIdContext& AContext)>;
using TIdCmdTCPServerAfterCommandEvent = std::function<void(TIdCmdTCPServer& ASender, TIdContext& AContext)>;

class TIdCmdTCPServer : public TIdTCPServer {
public:
    // What a connection is told when no thread could be started for it (421).
    static constexpr const char* ServiceUnavailableText =
        "Service not available, closing transmission channel";
    // What a connection refused by OnCheckPeer is told (554).
    static constexpr const char* AccessDeniedText = "Access denied";

    TIdCmdTCPServer();
    // Switches off before the handlers and replies go.
    ~TIdCmdTCPServer() override;

    // The handlers, in dispatch order; read-only while the server is active.
    TIdCommandHandlers& CommandHandlers() { return FCommandHandlers; }

    // The server's replies, of its reply class, made on first use with their
    // defaults; read-only while the server is active.
    // 500 "Unknown Internal Error": a failing handler without its own.
    TIdReply& ExceptionReply();
    // 200 "Welcome": sent to each new connection when it has a code or text.
    TIdReply& Greeting();
    // 100 "Help follows": with a code, a "Help" handler is registered.
    TIdReply& HelpReply();
    // 300 "Too many connections. Try again later.": the only line a
    // connection over the limit gets.
    TIdReply& MaxConnectionReply();
    // 400 "Unknown Command": a line no handler takes (the line is added as a
    // text line).
    TIdReply& ReplyUnknownCommand();
    // Default texts for every reply the server sends.
    TIdReplies& ReplyTexts();

    // A new empty reply of the server's reply class, referring to ReplyTexts.
    std::unique_ptr<TIdReply> NewReply();

    // Raised on the connection thread before dispatch; may change the line.
    TIdCmdTCPServerBeforeCommandEvent OnBeforeCommandHandler;
    // Raised on the connection thread after dispatch, also when it failed.
    TIdCmdTCPServerAfterCommandEvent OnAfterCommandHandler;

protected:
    // The reply class and its collection class: TIdReplyRFC, TIdRepliesRFC.
    virtual std::unique_ptr<TIdReply> CreateReply() const;
    virtual std::unique_ptr<TIdReplies> CreateReplyTexts() const;
    // Where a subclass registers its handlers; called once, at the first switch-on.
    virtual void InitializeCommandHandlers() {}
    // Sends the unknown-command reply for ALine. Connection thread.
    virtual void DoReplyUnknownCommand(TIdContext& AContext, const std::string& ALine);
    // An empty command line, which is dispatched to no handler and answered
    // nothing. Connection thread.
    virtual void DoEmptyLine(TIdContext& AContext) {}
    // Runs the first enabled handler whose check takes ALine; false when none did.
    virtual bool HandleCommand(TIdContext& AContext, std::string ALine);

    // The first call registers the command handlers (InitializeCommandHandlers,
    // then the help handler when HelpReply has a code); later calls register
    // nothing.
    void PrepareSessions() override;
    // The OnExecute check only when there are no handlers.
    void VerifyCanStart() override;
    // Reads and dispatches one line; without handlers, the plain server's step.
    bool ExecuteContext(TIdContext& AContext) override;
    // OnConnect, then the greeting (a copy with its default text filled).
    void NotifyConnect(TIdContext& AContext) override;
    // Writes MaxConnectionReply.
    void RejectOverLimit(TIdIOHandler& AIOHandler) override;
    // Writes 421 "Service not available, closing transmission channel".
    void RejectNoThread(TIdIOHandler& AIOHandler) override;
    // Writes 554 "Access denied".
    void RejectPeer(TIdIOHandler& AIOHandler) override;

private:
    void EnsureReplies();
    void AddHelpHandler();

    TIdCommandHandlers FCommandHandlers;
    bool FHandlersInitialized = false;
    std::unique_ptr<TIdReplies> FReplyTexts;
    std::unique_ptr<TIdReply> FExceptionReply;
    std::unique_ptr<TIdReply> FGreeting;
    std::unique_ptr<TIdReply> FHelpReply;
    std::unique_ptr<TIdReply> FMaxConnectionReply;
    std::unique_ptr<TIdReply> FReplyUnknownCommand;
};
