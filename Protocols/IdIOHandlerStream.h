#pragma once
// An I/O handler whose transport is a pair of streams instead of a socket:
// bytes are received from the receive stream and sent to the send stream.
#include <functional>
#include <memory>

#include "Core/IdIOHandler.h"
#include "Platform/IdStream.h"

enum TIdIOHandlerStreamType { stRead, stWrite, stReadWrite };

class TIdIOHandlerStream;

// Supplies borrowed streams when the handler is opened (both may stay null).
using TIdIOHandlerStreamGetStreamsEvent =
    std::function<void(TIdIOHandlerStream& ASender, TStream*& VReceiveStream, TStream*& VSendStream)>;

class TIdIOHandlerStream : public TIdIOHandler {
public:
    // Borrows the streams: they must outlive the handler and are never closed by it.
    explicit TIdIOHandlerStream(TStream* AReceiveStream = nullptr, TStream* ASendStream = nullptr);
    // Owns the streams: Close and the destructor destroy them.
    TIdIOHandlerStream(std::unique_ptr<TStream> AReceiveStream, std::unique_ptr<TStream> ASendStream);
    ~TIdIOHandlerStream() override;

    TIdIOHandlerStreamType StreamType = stReadWrite;
    // Called by Open when assigned; raised on the opening thread.
    TIdIOHandlerStreamGetStreamsEvent OnGetStreams;

    TStream* ReceiveStream() const { return FReceiveStream; }
    TStream* SendStream() const { return FSendStream; }

    // Reads up to RecvBufferSize bytes from the receive stream; 0 when it is
    // exhausted (the peer-closed flag is then set).
    int FillInput(bool ARaiseExceptionIfDisconnected = true, int ATimeout = IdTimeoutDefault,
                  bool ARaiseExceptionOnTimeout = true) override;
    bool CheckPeerClosed(bool ARaiseExceptionIfDisconnected = true, bool AIgnoreBuffer = true) override;
    bool IsConnected() override;
    void Open() override;
    void Close() override;

protected:
    // Writes to the send stream; throws EIdException "Not Connected" without one.
    void WriteDirect(const std::string& ABytes) override;

    // The streams in use; they point at the owned ones when there are any.
    TStream* FReceiveStream;
    TStream* FSendStream;

private:
    std::unique_ptr<TStream> FOwnedReceiveStream;
    std::unique_ptr<TStream> FOwnedSendStream;
};
