/*
 * Ties a connection to one I/O handler, either borrowed or owned, and runs the line-based command
 * and reply exchange over it. SetIOHandler and SetIntercept keep the handler, its intercept and
 * their free notifications in step, and Notification clears the pointers when either is destroyed
 * elsewhere. SendCommand writes a prepared command and hands over to ReadReply, which reads capped
 * lines into LastCmdResult, parses them and checks the code through CheckResponse. Greeting and
 * LastCmdResult are made on first use by MakeReply, so a derived reply class applies to both.
 */
#include "Core/IdTCPConnection.h"

#include <algorithm>
#include <exception>

#include "Core/IdExceptionCore.h"
#include "Platform/IdGlobal.h"

TIdTCPConnection::TIdTCPConnection() = default;

TIdTCPConnection::~TIdTCPConnection() {
    // Close errors are swallowed because a destructor must not throw; ReleaseIOHandler then
    // detaches the handler and frees it only when it is managed.
    if (FIOHandler && FIOHandler->Opened()) {
        try {
            FIOHandler->Close();
        } catch (...) {  // nothing can be reported from here
        }
    }
    ReleaseIOHandler();
}

void TIdTCPConnection::ReleaseIOHandler() {
    if (FIOHandler) {
        // Clearing the work target and the free notification means a borrowed handler that
        // outlives this connection no longer reports to it or calls back into it.
        FIOHandler->SetWorkTarget(nullptr);
        RemoveFreeNotification(*FIOHandler);
    }
    FIOHandler = nullptr;
    FSocket = nullptr;
    // Reset last, so an owned handler is freed only after every pointer to it is null.
    FManagedIOHandler.reset();
}

void TIdTCPConnection::SetIOHandler(TIdIOHandler* AValue) {
    // Without this return, passing the current managed handler would make ReleaseIOHandler free it
    // and then store the freed pointer again.
    if (AValue == FIOHandler) return;
    // The conflict check comes before ReleaseIOHandler, so a rejected handler leaves the current
    // one in place.
    if (AValue && FIntercept && AValue->Intercept() && AValue->Intercept() != FIntercept)
        throw EIdException("The IOHandler already has a different Intercept assigned");
    ReleaseIOHandler();
    if (!AValue) return;
    FIOHandler = AValue;
    FreeNotification(*AValue);
    AValue->SetWorkTarget(this);
    if (FIntercept) AValue->SetIntercept(FIntercept);
    FSocket = dynamic_cast<TIdIOHandlerSocket*>(AValue);
}

void TIdTCPConnection::SetIOHandler(std::unique_ptr<TIdIOHandler> AValue) {
    // The raw overload runs first because it releases any earlier managed handler; taking
    // ownership afterwards keeps that release from freeing the new one.
    SetIOHandler(AValue.get());
    if (AValue) FManagedIOHandler = std::move(AValue);
}

void TIdTCPConnection::Notification(TIdComponent& AComponent) {
    if (&AComponent == FIOHandler) {
        FIOHandler = nullptr;
        FSocket = nullptr;
        (void)FManagedIOHandler.release();  // already being destroyed elsewhere
    }
    if (&AComponent == FIntercept) FIntercept = nullptr;
}

TIdConnectionIntercept* TIdTCPConnection::Intercept() const {
    return FIOHandler ? FIOHandler->Intercept() : FIntercept;
}

void TIdTCPConnection::SetIntercept(TIdConnectionIntercept* AValue) {
    // Checked before anything changes, so a conflict leaves both the connection and the handler as
    // they were.
    if (AValue && FIOHandler && FIOHandler->Intercept() && FIOHandler->Intercept() != AValue)
        throw EIdException("The IOHandler already has a different Intercept assigned");
    // The free notification moves from the old intercept to the new one, so that Notification can
    // clear FIntercept if the intercept is destroyed.
    if (FIntercept) RemoveFreeNotification(*FIntercept);
    FIntercept = AValue;
    if (FIntercept) FreeNotification(*FIntercept);
    if (FIOHandler) FIOHandler->SetIntercept(AValue);
}

void TIdTCPConnection::Disconnect(bool ANotifyPeer) {
    // A failing goodbye is held here so that the handler is still closed; it is rethrown once
    // closing is done.
    std::exception_ptr notifyError;
    if (ANotifyPeer && IsConnected()) {
        try {
            NotifyPeerOfDisconnect();
        } catch (...) {
            notifyError = std::current_exception();
        }
    }
    // Only an opened handler gets the status events and OnDisconnected, so a Disconnect on a
    // closed handler raises none of them.
    if (FIOHandler && FIOHandler->Opened()) {
        DoStatus(hsDisconnecting);
        FIOHandler->Close();
        DoOnDisconnected();
        DoStatus(hsDisconnected);
    }
    if (notifyError) std::rethrow_exception(notifyError);
}

void TIdTCPConnection::DoOnDisconnected() {
    if (OnDisconnected) OnDisconnected(*this);
}

bool TIdTCPConnection::IsConnected() {
    return FIOHandler && FIOHandler->IsConnected();
}

void TIdTCPConnection::CheckConnected() const {
    // Checks only that a handler is assigned, not that it is open.
    if (!FIOHandler) throw EIdNotConnected();
}

bool TIdTCPConnection::CheckForGracefulDisconnect(bool ARaiseExceptionIfDisconnected) {
    if (FIOHandler) return FIOHandler->CheckPeerClosed(ARaiseExceptionIfDisconnected, false);
    // Without a handler the peer counts as gone: true, or the error when raising is asked for.
    if (ARaiseExceptionIfDisconnected) throw EIdException("Not Connected");
    return true;
}

void TIdTCPConnection::WriteResponseLines(const TStrings& ALines) {
    CheckConnected();
    FIOHandler->WriteDotStuffedLines(ALines, true);
}

std::unique_ptr<TIdReply> TIdTCPConnection::MakeReply() const {
    return std::make_unique<TIdReplyRFC>();
}

TIdReply& TIdTCPConnection::Greeting() {
    if (!FGreeting) FGreeting = MakeReply();
    return *FGreeting;
}

TIdReply& TIdTCPConnection::LastCmdResult() {
    if (!FLastCmdResult) FLastCmdResult = MakeReply();
    return *FLastCmdResult;
}

int TIdTCPConnection::ReadReply(const std::vector<int>& AAllowed) {
    CheckConnected();
    TStrings lines;
    // A peer that never ends its reply must not fill memory: blank lines
    // before it count towards the line cap, its text towards the byte cap.
    std::string first;
    // Blank or whitespace-only lines are trimmed away and skipped, but counted: after 100 of them,
    // the pass with tries equal to 100 throws.
    for (int tries = 0; first.empty(); ++tries) {  // ReadNonEmptyLine, bounded
        if (tries >= MaxReplyLines) throw EIdMaxCaptureLineExceeded();
        first = Id::Trim(FIOHandler->ReadLine());
        if (FIOHandler->ReadLnTimedOut()) throw EIdReadTimeout();
    }
    // The byte cap counts text as ReadLine returns it, with the first line counted after trimming.
    int bytes = int(first.size());
    lines.Add(std::move(first));
    TIdReply& reply = LastCmdResult();
    // The reply class decides what ends a reply, tested on the latest line read.
    while (!reply.IsEndMarker(lines[lines.Count() - 1])) {
        if (lines.Count() >= MaxReplyLines) throw EIdMaxCaptureLineExceeded();
        // Each read is limited to the smaller of the handler's line limit and the room left under
        // MaxReplyBytes; a handler limit of 0 or less leaves only the room. For example, with
        // 65000 bytes read and a limit of 1024, the read limit is min(1024, 536) = 536; once the
        // room reaches 0 the next pass throws.
        const int room = MaxReplyBytes - bytes;
        const int limit =
            FIOHandler->MaxLineLength() > 0 ? std::min(FIOHandler->MaxLineLength(), room) : room;
        if (limit <= 0) throw EIdReadLnMaxLineLengthExceeded();
        std::string line = FIOHandler->ReadLine("\n", IdTimeoutDefault, limit);
        if (FIOHandler->ReadLnTimedOut()) throw EIdReadTimeout();
        bytes += int(line.size());
        lines.Add(std::move(line));
    }
    // Parsing waits for the end marker, so a code rejected by CheckResponse is raised only after
    // the whole reply has been consumed.
    reply.ParseReply(lines);
    int code = reply.NumericCode();
    CheckResponse(code, AAllowed);
    return code;
}

int TIdTCPConnection::ReadReply(int AAllowed) {
    // A negative code becomes an empty list, which accepts any code.
    return AAllowed < 0 ? ReadReply(std::vector<int>{}) : ReadReply(std::vector<int>{AAllowed});
}

std::string TIdTCPConnection::ReadReply(std::string_view AExpectedCode) {
    ReadReply(std::vector<int>{});
    // The numeric check is skipped by passing an empty list, and the code text is compared
    // instead, ignoring case.
    if (!Id::TextIsSame(LastCmdResult().Code(), AExpectedCode)) RaiseExceptionForLastCmdResult();
    return LastCmdResult().Code();
}

void TIdTCPConnection::CheckResponse(int ACode, const std::vector<int>& AAllowed) {
    if (AAllowed.empty()) return;
    // Codes outside the 16-bit range raise a range error in place of the reply's own error.
    if (ACode < -32768 || ACode > 32767) throw EIdException("Range check error");
    if (std::find(AAllowed.begin(), AAllowed.end(), ACode) == AAllowed.end())
        RaiseExceptionForLastCmdResult();
}

int TIdTCPConnection::SendCommand(std::string ACommand, const std::vector<int>& AAllowed) {
    CheckConnected();
    // The command is taken by value so that PrepareCommand can change this copy before it is
    // written.
    PrepareCommand(ACommand);
    FIOHandler->WriteLine(ACommand);
    return ReadReply(AAllowed);
}

int TIdTCPConnection::SendCommand(std::string ACommand, int AAllowed) {
    return SendCommand(std::move(ACommand), AAllowed < 0 ? std::vector<int>{} : std::vector<int>{AAllowed});
}

void TIdTCPConnection::RaiseExceptionForLastCmdResult() const {
    // const_cast is needed because LastCmdResult creates the reply on first use.
    const_cast<TIdTCPConnection*>(this)->LastCmdResult().RaiseReplyError();
    __builtin_unreachable();
}
