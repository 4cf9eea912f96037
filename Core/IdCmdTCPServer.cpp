/*
 * Turns the plain TCP server into a line-command server. EnsureReplies lazily builds the reply
 * texts and default replies, NewReply makes fresh replies tied to them, and PrepareSessions
 * settles all of this before the first session. Each ExecuteContext step reads one line and lets
 * HandleCommand try the handlers in order. A line no handler takes gets the unknown-command reply.
 */
#include "Core/IdCmdTCPServer.h"

#include <algorithm>

#include "Platform/IdGlobal.h"
#include "Platform/IdScopeExit.h"

TIdCmdTCPServer::TIdCmdTCPServer() : FCommandHandlers(*this) {}

// This runs while the handlers and replies still exist. Exceptions are swallowed because one
// escaping the implicitly noexcept destructor would terminate the program.
TIdCmdTCPServer::~TIdCmdTCPServer() {
    try {
        SetActive(false);
    } catch (...) {
    }
}

std::unique_ptr<TIdReply> TIdCmdTCPServer::CreateReply() const {
    return std::make_unique<TIdReplyRFC>();
}

std::unique_ptr<TIdReplies> TIdCmdTCPServer::CreateReplyTexts() const {
    return std::make_unique<TIdRepliesRFC>();
}

void TIdCmdTCPServer::EnsureReplies() {
    // FReplyTexts doubles as the done flag. It is set before the lambda calls NewReply, so
    // NewReply's own EnsureReplies call returns at once instead of recursing.
    if (FReplyTexts) return;
    FReplyTexts = CreateReplyTexts();
    auto make = [this](int ACode, const char* AText) {
        std::unique_ptr<TIdReply> r = NewReply();
        r->SetReply(ACode, AText);
        return r;
    };
    FExceptionReply = make(500, "Unknown Internal Error");
    FGreeting = make(200, "Welcome");
    FHelpReply = make(100, "Help follows");
    FMaxConnectionReply = make(300, "Too many connections. Try again later.");
    FReplyUnknownCommand = make(400, "Unknown Command");
}

std::unique_ptr<TIdReply> TIdCmdTCPServer::NewReply() {
    EnsureReplies();
    std::unique_ptr<TIdReply> r = CreateReply();
    r->SetReplyTexts(FReplyTexts.get());
    return r;
}

TIdReply& TIdCmdTCPServer::ExceptionReply() {
    EnsureReplies();
    return *FExceptionReply;
}

TIdReply& TIdCmdTCPServer::Greeting() {
    EnsureReplies();
    return *FGreeting;
}

TIdReply& TIdCmdTCPServer::HelpReply() {
    EnsureReplies();
    return *FHelpReply;
}

TIdReply& TIdCmdTCPServer::MaxConnectionReply() {
    EnsureReplies();
    return *FMaxConnectionReply;
}

TIdReply& TIdCmdTCPServer::ReplyUnknownCommand() {
    EnsureReplies();
    return *FReplyUnknownCommand;
}

TIdReplies& TIdCmdTCPServer::ReplyTexts() {
    EnsureReplies();
    return *FReplyTexts;
}

void TIdCmdTCPServer::PrepareSessions() {
    TIdTCPServer::PrepareSessions();
    // Everything connection threads read is made here, before any exists.
    EnsureReplies();
    // The flag keeps a restart from registering the handlers again and adding a second Help
    // handler.
    if (!FHandlersInitialized) {
        FHandlersInitialized = true;
        InitializeCommandHandlers();
        // A HelpReply code that is blank after trimming leaves the Help command unregistered.
        if (!Id::Trim(FHelpReply->Code()).empty()) AddHelpHandler();
    }
}

// The Help handler is added first, so it lists itself when it is help-visible. The upper-cased key
// makes the order case-insensitive, and stable_sort keeps registration order for equal keys. Each
// entry is the command, then its description lines indented by two blanks, then an empty line.
void TIdCmdTCPServer::AddHelpHandler() {
    TIdCommandHandler& help = FCommandHandlers.Add();
    help.SetCommand("Help");
    help.Description().Add("Displays commands that the servers supports.");
    help.NormalReply().Assign(*FHelpReply);
    std::vector<TIdCommandHandler*> visible;
    for (int i = 0; i < FCommandHandlers.Count(); ++i)
        if (FCommandHandlers.Items(i).HelpVisible()) visible.push_back(&FCommandHandlers.Items(i));
    auto key = [](TIdCommandHandler* h) { return Id::UpperCase(h->Command() + h->HelpSuperScript()); };
    std::stable_sort(visible.begin(), visible.end(),
                     [&](TIdCommandHandler* a, TIdCommandHandler* b) { return key(a) < key(b); });
    TStrings& list = help.Response();
    for (TIdCommandHandler* h : visible) {
        list.Add(h->Command() + h->HelpSuperScript());
        for (const std::string& line : h->Description()) list.Add("  " + line);
        list.Add("");
    }
}

void TIdCmdTCPServer::VerifyCanStart() {
    if (FCommandHandlers.Count() == 0) TIdTCPServer::VerifyCanStart();
}

// The result says whether the connection survived the line; for example, it is false after a
// handler's Disconnect. An empty line reaches no handler.
bool TIdCmdTCPServer::ExecuteContext(TIdContext& AContext) {
    if (FCommandHandlers.Count() == 0) return TIdTCPServer::ExecuteContext(AContext);
    TIdTCPConnection* connection = AContext.Connection();
    if (connection->IsConnected()) {
        std::string line = connection->IOHandler()->ReadLine();
        if (line.empty())
            DoEmptyLine(AContext);
        else if (!HandleCommand(AContext, line))
            DoReplyUnknownCommand(AContext, line);
    }
    return connection->IsConnected();
}

// ALine is a copy, so OnBeforeCommandHandler can rewrite it before dispatch. The scope guard
// raises OnAfterCommandHandler even when a Check throws. The first Check that returns true ends
// the search.
bool TIdCmdTCPServer::HandleCommand(TIdContext& AContext, std::string ALine) {
    if (OnBeforeCommandHandler) OnBeforeCommandHandler(*this, ALine, AContext);
    TIdScopeExit after([&] {
        if (OnAfterCommandHandler) OnAfterCommandHandler(*this, AContext);
    });
    bool handled = false;
    for (int i = 0; i < FCommandHandlers.Count() && !handled; ++i) {
        TIdCommandHandler& handler = FCommandHandlers.Items(i);
        if (handler.Enabled()) handled = handler.Check(ALine, AContext);
    }
    return handled;
}

void TIdCmdTCPServer::DoReplyUnknownCommand(TIdContext& AContext, const std::string& ALine) {
    // Copying FReplyUnknownCommand keeps the shared reply unchanged while the line is added for
    // this connection.
    std::unique_ptr<TIdReply> reply = NewReply();
    reply->Assign(*FReplyUnknownCommand);
    reply->Text().Add(ALine);
    reply->UpdateText();
    AContext.Connection()->IOHandler()->WriteLines(reply->FormatReply());
}

void TIdCmdTCPServer::NotifyConnect(TIdContext& AContext) {
    TIdTCPServer::NotifyConnect(AContext);
    TIdTCPConnection* connection = AContext.Connection();
    // The connection is checked again because OnConnect, raised by the base, may have closed it. A
    // greeting with no code and no text is skipped.
    if (connection->IsConnected() && FGreeting->ReplyExists()) {
        std::unique_ptr<TIdReply> greeting = NewReply();
        greeting->Assign(*FGreeting);
        greeting->UpdateText();
        WriteGreeting(AContext, *greeting);
    }
}

void TIdCmdTCPServer::RejectOverLimit(TIdIOHandler& AIOHandler) {
    // A copy: listeners of two bindings may reject at the same time, and
    // formatting writes into the reply.
    std::unique_ptr<TIdReply> reply = NewReply();
    reply->Assign(*FMaxConnectionReply);
    AIOHandler.WriteLines(reply->FormatReply());
}

void TIdCmdTCPServer::RejectPeer(TIdIOHandler& AIOHandler) {
    // Each call builds its reply fresh from a fixed code and text, so concurrent rejects share no
    // reply object.
    std::unique_ptr<TIdReply> reply = NewReply();
    reply->SetReply(554, AccessDeniedText);
    AIOHandler.WriteLines(reply->FormatReply());
}

void TIdCmdTCPServer::RejectNoThread(TIdIOHandler& AIOHandler) {
    std::unique_ptr<TIdReply> reply = NewReply();
    reply->SetReply(421, ServiceUnavailableText);
    AIOHandler.WriteLines(reply->FormatReply());
}
