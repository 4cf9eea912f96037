/*
 * Matches command lines to handlers and runs them. Check tests the command word and cuts off the
 * parameter text. DoCommand wraps the line in a TIdCommand and lets OnCommand fill its reply. It
 * then sends the reply, any dot-stuffed response and, if asked, disconnects. The reply falls back
 * from the command's own code to the handler's normal reply, and on error to an exception reply.
 */
#include "Core/IdCommandHandlers.h"

#include "Core/IdCmdTCPServer.h"
#include "Core/IdContext.h"
#include "Platform/IdGlobal.h"

namespace {

bool HasCode(const TIdReply& AReply) {
    return !Id::Trim(AReply.Code()).empty();
}

// With a blank delimiter, "a  b" gives "a","b". With ',', "a,,b" gives "a","","b" and "a," gives
// "a","". Empty text gives no parameters.
void SplitParams(const std::string& AText, char ADelimiter, TStrings& AParams) {
    if (AText.empty()) return;
    std::size_t start = 0;
    while (true) {
        std::size_t end = AText.find(ADelimiter, start);
        std::string piece = AText.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Blanks run together; any other delimiter keeps empty pieces.
        if (ADelimiter != ' ' || !piece.empty()) AParams.Add(piece);
        if (end == std::string::npos) break;
        start = end + 1;
    }
}

}  // namespace

TIdCommand::TIdCommand(TIdCommandHandler& AHandler, TIdContext& AContext)
    : FHandler(AHandler), FContext(AContext), FReply(AHandler.Collection().Server().NewReply()) {}

TIdCommand::~TIdCommand() = default;

void TIdCommand::SendReply() {
    FPerformReply = false;
    FReply->UpdateText();
    FContext.Connection()->IOHandler()->WriteLines(FReply->FormatReply());
}

TIdCommandHandler::TIdCommandHandler(TIdCommandHandlers& ACollection, std::unique_ptr<TIdReply> ANormalReply,
                                     std::unique_ptr<TIdReply> AExceptionReply)
    : FCollection(ACollection),
      FNormalReply(std::move(ANormalReply)),
      FExceptionReply(std::move(AExceptionReply)) {
    // A command that sets no code of its own therefore still answers 200.
    FNormalReply->SetCode("200");
}

int TIdCommandHandler::Index() const {
    return FCollection.IndexOf(*this);
}

std::string TIdCommandHandler::DisplayName() const {
    return FCommand.empty() ? "TIdCommandHandler" + Id::IntToStr(Index()) : FCommand;
}

// Matching ignores case. With command "USER" and the default ' ' delimiter, "user bob" gives
// params "bob", "USER" gives none, and "USERS" does not match. With delimiter '\0', "USERS"
// matches with params "S".
bool TIdCommandHandler::Check(const std::string& ALine, TIdContext& AContext) {
    std::string params;
    bool match = false;
    if (Id::TextIsSame(ALine, FCommand)) {
        match = true;
    } else if (FCmdDelimiter != '\0') {
        std::string prefix = FCommand + FCmdDelimiter;
        if (Id::TextStartsWith(ALine, prefix)) {
            match = true;
            params = ALine.substr(prefix.size());
        }
    } else if (Id::TextStartsWith(ALine, FCommand)) {
        match = true;
        params = ALine.substr(FCommand.size());
    }
    if (match) DoCommand(ALine, AContext, params);
    return match;
}

void TIdCommandHandler::DoCommand(const std::string& ALine, TIdContext& AContext,
                                  const std::string& AUnparsedParams) {
    TIdCommand command(*this, AContext);
    command.FRawLine = ALine;
    command.FUnparsedParams = AUnparsedParams;
    command.FDisconnect = FDisconnect;
    if (FParseParams) SplitParams(AUnparsedParams, FParamDelimiter, command.FParams);
    TIdReply& reply = command.Reply();
    command.FPerformReply = true;
    // OnCommand sees the normal reply already in place and may edit it. If it clears the code, the
    // normal reply is copied in again.
    if (!HasCode(reply) && HasCode(*FNormalReply)) reply.Assign(*FNormalReply);
    try {
        if (OnCommand) OnCommand(command);
        if (!HasCode(reply)) reply.Assign(*FNormalReply);
        reply.UpdateText();
    } catch (const std::exception& e) {
        // Only std::exception is turned into a reply, and the partial reply is dropped. If neither
        // the handler nor the server has an exception reply code, the error propagates to the
        // connection. Otherwise the message becomes the text and SendReply sends it now, clearing
        // PerformReply so the reply is not sent twice.
        reply.Clear();
        // After an intermediate reply the client is mid-exchange: only ending
        // the session is safe.
        if (!command.FPerformReply) throw;
        if (HasCode(*FExceptionReply))
            reply.Assign(*FExceptionReply);
        else
            reply.Assign(FCollection.Server().ExceptionReply());
        if (!HasCode(reply)) throw;
        reply.Text().SetText(e.what());
        command.SendReply();
    }
    if (command.FPerformReply) command.SendReply();
    TIdIOHandler* io = AContext.Connection()->IOHandler();
    // The command's own lines, or its request for an empty list, take precedence over the
    // handler's fixed Response.
    if (command.FResponse.Count() > 0 || command.FSendEmptyResponse)
        io->WriteDotStuffedLines(command.FResponse, true);
    else if (FResponse.Count() > 0)
        io->WriteDotStuffedLines(FResponse, true);
    if (command.FDisconnect) AContext.Connection()->Disconnect();
}

TIdCommandHandler& TIdCommandHandlers::Add() {
    // unique_ptr storage keeps handler addresses stable as the vector grows. Both replies come
    // from the server and share its reply texts.
    FItems.push_back(std::make_unique<TIdCommandHandler>(*this, FServer.NewReply(), FServer.NewReply()));
    return *FItems.back();
}

int TIdCommandHandlers::IndexOf(const TIdCommandHandler& AHandler) const {
    for (std::size_t i = 0; i < FItems.size(); ++i)
        if (FItems[i].get() == &AHandler) return static_cast<int>(i);
    return -1;
}
