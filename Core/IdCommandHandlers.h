#pragma once
// Command handlers of the command server: each takes the lines whose first
// word is its command and answers them with a reply and optional response
// lines. A TIdCommand is the one-line execution of a handler.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Core/IdReply.h"
#include "Platform/IdStrings.h"

class TIdCmdTCPServer;
class TIdCommand;
class TIdCommandHandler;
class TIdCommandHandlers;
class TIdContext;

using TIdCommandEvent = std::function<void(TIdCommand& ASender)>;

// One command being executed; lives for one line, on the connection's thread.
class TIdCommand {
public:
    TIdCommand(TIdCommandHandler& AHandler, TIdContext& AContext);
    ~TIdCommand();

    TIdCommandHandler& CommandHandler() const { return FHandler; }
    TIdContext& Context() const { return FContext; }
    const std::string& RawLine() const { return FRawLine; }
    // The text after the command word and its delimiter, unchanged.
    const std::string& UnparsedParams() const { return FUnparsedParams; }
    // The parameter words (when the handler parses parameters).
    TStrings& Params() { return FParams; }
    // The reply sent at the end of the command (or earlier by SendReply);
    // owned, of the server's reply class.
    TIdReply& Reply() { return *FReply; }
    // Lines sent after the reply, dot-stuffed and ended by a lone ".".
    TStrings& Response() { return FResponse; }

    // Close the connection after the command; starts as the handler's Disconnect.
    bool Disconnect() const { return FDisconnect; }
    void SetDisconnect(bool AValue) { FDisconnect = AValue; }
    // Whether the reply is still to be sent at the end.
    bool PerformReply() const { return FPerformReply; }
    void SetPerformReply(bool AValue) { FPerformReply = AValue; }
    // Send the (empty) response list even when it has no lines.
    bool SendEmptyResponse() const { return FSendEmptyResponse; }
    void SetSendEmptyResponse(bool AValue) { FSendEmptyResponse = AValue; }

    // Sends Reply now (default text filled, all lines in one send) and clears
    // PerformReply, so it is not sent again at the end: for intermediate
    // replies such as 334 or 354. Throws the connection's write errors.
    void SendReply();

private:
    friend class TIdCommandHandler;
    TIdCommandHandler& FHandler;
    TIdContext& FContext;
    std::string FRawLine;
    std::string FUnparsedParams;
    TStrings FParams;
    std::unique_ptr<TIdReply> FReply;
    TStrings FResponse;
    bool FDisconnect = false;
    bool FPerformReply = true;
    bool FSendEmptyResponse = false;
};

class TIdCommandHandler {
public:
    // Made by TIdCommandHandlers::Add with replies of the server's class.
    TIdCommandHandler(TIdCommandHandlers& ACollection, std::unique_ptr<TIdReply> ANormalReply,
                      std::unique_ptr<TIdReply> AExceptionReply);
    virtual ~TIdCommandHandler() = default;
    TIdCommandHandler(const TIdCommandHandler&) = delete;
    TIdCommandHandler& operator=(const TIdCommandHandler&) = delete;

    const std::string& Command() const { return FCommand; }
    void SetCommand(std::string AValue) { FCommand = std::move(AValue); }
    // Separates the command word from its parameters; '\0': none.
    char CmdDelimiter() const { return FCmdDelimiter; }
    void SetCmdDelimiter(char AValue) { FCmdDelimiter = AValue; }
    bool Disconnect() const { return FDisconnect; }
    void SetDisconnect(bool AValue) { FDisconnect = AValue; }
    bool Enabled() const { return FEnabled; }
    void SetEnabled(bool AValue) { FEnabled = AValue; }
    // Sent when OnCommand fails; no code by default (the server's then).
    TIdReply& ExceptionReply() { return *FExceptionReply; }
    // The reply a command starts with; code 200, no text by default.
    TIdReply& NormalReply() { return *FNormalReply; }
    char ParamDelimiter() const { return FParamDelimiter; }
    void SetParamDelimiter(char AValue) { FParamDelimiter = AValue; }
    bool ParseParams() const { return FParseParams; }
    void SetParseParams(bool AValue) { FParseParams = AValue; }
    // Lines sent after the reply when the command leaves its own Response empty.
    TStrings& Response() { return FResponse; }
    TStrings& Description() { return FDescription; }
    const std::string& HelpSuperScript() const { return FHelpSuperScript; }
    void SetHelpSuperScript(std::string AValue) { FHelpSuperScript = std::move(AValue); }
    bool HelpVisible() const { return FHelpVisible; }
    void SetHelpVisible(bool AValue) { FHelpVisible = AValue; }

    // The command's work; raised on the connection's thread. An error becomes
    // the exception reply (unless an intermediate reply already went out).
    TIdCommandEvent OnCommand;

    // Position in the collection.
    int Index() const;
    // The command word, or the class name and number when there is none.
    std::string DisplayName() const;
    TIdCommandHandlers& Collection() const { return FCollection; }

    // Whether ALine is this handler's command (command word ignoring case,
    // then the delimiter); when it is, the command is run on AContext and the
    // result is true. Connection thread; errors the command does not turn into
    // a reply pass on (they end the connection).
    virtual bool Check(const std::string& ALine, TIdContext& AContext);

protected:
    // Runs the command for a matched line.
    virtual void DoCommand(const std::string& ALine, TIdContext& AContext,
                           const std::string& AUnparsedParams);

private:
    TIdCommandHandlers& FCollection;
    std::string FCommand;
    char FCmdDelimiter = ' ';
    bool FDisconnect = false;
    bool FEnabled = true;
    std::unique_ptr<TIdReply> FNormalReply;
    std::unique_ptr<TIdReply> FExceptionReply;
    char FParamDelimiter = ' ';
    bool FParseParams = true;
    TStrings FResponse;
    TStrings FDescription;
    std::string FHelpSuperScript;
    bool FHelpVisible = true;
};

// The owned, ordered handlers of one server.
class TIdCommandHandlers {
public:
    // AServer: borrowed; makes the replies of new handlers and commands.
    explicit TIdCommandHandlers(TIdCmdTCPServer& AServer) : FServer(AServer) {}

    // Appends a new handler; the address stays valid while the collection lives.
    TIdCommandHandler& Add();
    int Count() const { return static_cast<int>(FItems.size()); }
    TIdCommandHandler& Items(int AIndex) { return *FItems.at(static_cast<std::size_t>(AIndex)); }
    int IndexOf(const TIdCommandHandler& AHandler) const;
    void Clear() { FItems.clear(); }
    TIdCmdTCPServer& Server() const { return FServer; }

private:
    TIdCmdTCPServer& FServer;
    std::vector<std::unique_ptr<TIdCommandHandler>> FItems;
};
