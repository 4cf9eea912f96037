#pragma once
// A connection: owns (or borrows) its I/O handler and adds disconnecting, the
// connected test, status and progress events, and the command/reply exchange
// of line-based protocols (SendCommand, ReadReply).
//
// Used by one thread at a time; the one cross-thread call is a server's
// Disconnect(false) to end a connection thread blocked in a read.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Core/IdIOHandler.h"
#include "Core/IdIOHandlerSocket.h"
#include "Core/IdReplyRFC.h"

class TIdTCPConnection : public TIdComponent {
public:
    TIdTCPConnection();
    // Closes and releases the handler (freeing a managed one).
    ~TIdTCPConnection() override;

    TIdIOHandler* IOHandler() const { return FIOHandler; }
    // The handler when it is a socket handler, else null.
    TIdIOHandlerSocket* Socket() const { return FSocket; }
    // Borrows AValue (null: none). A managed handler held so far is freed; the
    // new one reports progress to this connection and gets its intercept.
    // Throws EIdException "The IOHandler already has a different Intercept
    // assigned" when both have different intercepts.
    virtual void SetIOHandler(TIdIOHandler* AValue);
    // As above, but the connection owns (manages) the handler.
    void SetIOHandler(std::unique_ptr<TIdIOHandler> AValue);
    bool ManagedIOHandler() const { return FManagedIOHandler != nullptr; }

    // The handler's intercept when there is a handler, else the connection's own.
    TIdConnectionIntercept* Intercept() const;
    // Installs AValue on the handler too; same conflict check as SetIOHandler.
    virtual void SetIntercept(TIdConnectionIntercept* AValue);

    // With ANotifyPeer and while connected, NotifyPeerOfDisconnect runs first
    // (its error passes on after closing). An opened handler is then closed
    // with status "Disconnecting.", OnDisconnected and status "Disconnected.".
    // Disconnect(false) may be called from another thread.
    virtual void Disconnect(bool ANotifyPeer = true);
    // There is a handler and it IsConnected.
    virtual bool IsConnected();
    // Throws EIdNotConnected "Not Connected" without a handler.
    void CheckConnected() const;
    // The handler's CheckPeerClosed (buffer counts); without a handler
    // EIdException "Not Connected" when ARaise.
    virtual bool CheckForGracefulDisconnect(bool ARaiseExceptionIfDisconnected = true);
    // CheckConnected, then the handler's WriteDotStuffedLines with the end line.
    void WriteResponseLines(const TStrings& ALines);

    // Replies of the connection's reply class (TIdReplyRFC here), made on first use.
    TIdReply& Greeting();
    TIdReply& LastCmdResult();

    // Most lines (blank ones before it included) and most bytes of text one
    // reply may have.
    static constexpr int MaxReplyLines = 100;
    static constexpr int MaxReplyBytes = 65536;

    // Reads one reply into LastCmdResult: the first line with
    // ReadNonEmptyLine, then lines as read until an end marker; parses it and,
    // when AAllowed is not empty and the code is not in it, raises it as an
    // error (the whole reply has been read). Returns the code. Throws
    // EIdNotConnected, the reply's error, ReadLine's errors, EIdReadTimeout
    // when a line does not come within the read time-out, and for a reply
    // over the caps EIdMaxCaptureLineExceeded (lines) or
    // EIdReadLnMaxLineLengthExceeded (bytes); the connection is then in the
    // middle of that reply.
    virtual int ReadReply(const std::vector<int>& AAllowed = {});
    // One allowed code; below 0 accepts any.
    int ReadReply(int AAllowed);
    // Checks the code text instead (case ignored); returns the code text.
    std::string ReadReply(std::string_view AExpectedCode);
    // CheckConnected, PrepareCommand, WriteLine, then ReadReply(AAllowed).
    virtual int SendCommand(std::string ACommand, const std::vector<int>& AAllowed = {});
    int SendCommand(std::string ACommand, int AAllowed);
    // Raises LastCmdResult as its error class.
    [[noreturn]] void RaiseExceptionForLastCmdResult() const;
    // Raises E with the last reply's text lines, each followed by CR LF.
    template <typename E>
    [[noreturn]] void RaiseExceptionForLastCmdResult() const {
        throw E(const_cast<TIdTCPConnection*>(this)->LastCmdResult().Text().Text());
    }

    // Raised when Disconnect closes the handler; on the disconnecting thread.
    TNotifyEvent OnDisconnected;

protected:
    // The reply class of Greeting and LastCmdResult.
    virtual std::unique_ptr<TIdReply> MakeReply() const;
    // May change a command before it is written; nothing here.
    virtual void PrepareCommand(std::string& VCommand) {}
    // The goodbye to the peer before a Disconnect(true); nothing here.
    virtual void NotifyPeerOfDisconnect() {}
    virtual void DoOnDisconnected();
    // Raises the last reply when AAllowed is not empty and ACode is not in it.
    void CheckResponse(int ACode, const std::vector<int>& AAllowed);
    void Notification(TIdComponent& AComponent) override;

private:
    void ReleaseIOHandler();

    std::unique_ptr<TIdReply> FGreeting;
    std::unique_ptr<TIdReply> FLastCmdResult;
    TIdConnectionIntercept* FIntercept = nullptr;
    TIdIOHandler* FIOHandler = nullptr;
    std::unique_ptr<TIdIOHandler> FManagedIOHandler;
    TIdIOHandlerSocket* FSocket = nullptr;
};
