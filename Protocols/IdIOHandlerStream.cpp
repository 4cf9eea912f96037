/*
 * Adapts a pair of streams to the I/O handler interface. FillInput reads chunks from the receive
 * stream into the input buffer, and WriteDirect writes to the send stream. Owned streams are
 * destroyed at Close, while borrowed ones stay set for the next Open, where OnGetStreams may
 * replace them. A read of zero bytes marks the peer closed. After that, IsConnected and
 * CheckPeerClosed report the end once the buffered input is used up.
 */
#include "Protocols/IdIOHandlerStream.h"

#include "Core/IdExceptionCore.h"

TIdIOHandlerStream::TIdIOHandlerStream(TStream* AReceiveStream, TStream* ASendStream)
    : FReceiveStream(AReceiveStream), FSendStream(ASendStream) {}

TIdIOHandlerStream::TIdIOHandlerStream(std::unique_ptr<TStream> AReceiveStream,
                                       std::unique_ptr<TStream> ASendStream)
    : FReceiveStream(AReceiveStream.get()),
      FSendStream(ASendStream.get()),
      FOwnedReceiveStream(std::move(AReceiveStream)),
      FOwnedSendStream(std::move(ASendStream)) {}

TIdIOHandlerStream::~TIdIOHandlerStream() = default;

void TIdIOHandlerStream::Open() {
    TIdIOHandler::Open();
    // The callback may overwrite both pointers, after the base Open has run.
    if (OnGetStreams) OnGetStreams(*this, FReceiveStream, FSendStream);
}

void TIdIOHandlerStream::Close() {
    TIdIOHandler::Close();
    if (FOwnedReceiveStream) {
        FOwnedReceiveStream.reset();
        FReceiveStream = nullptr;
    }
    if (FOwnedSendStream) {
        FOwnedSendStream.reset();
        FSendStream = nullptr;
    }
}

int TIdIOHandlerStream::FillInput(bool ARaiseExceptionIfDisconnected, int, bool) {
    if (!FReceiveStream || StreamType == stWrite) {
        // A handler set to stWrite behaves like a handler with no receive stream.
        if (ARaiseExceptionIfDisconnected) throw EIdException("Not Connected");
        return 0;
    }
    std::string bytes(std::size_t(RecvBufferSize()), '\0');
    std::size_t n = FReceiveStream->Read(bytes.data(), bytes.size());
    bytes.resize(n);
    // Zero bytes read is taken as the end of the stream.
    if (n == 0) MarkPeerClosed();
    return TakeReceived(std::move(bytes));
}

bool TIdIOHandlerStream::CheckPeerClosed(bool ARaiseExceptionIfDisconnected, bool AIgnoreBuffer) {
    const bool ended = ClosedGracefully() || !Opened();
    // The exception waits until buffered input is read, unless AIgnoreBuffer.
    if (ended && ARaiseExceptionIfDisconnected && (AIgnoreBuffer || InputBufferIsEmpty()))
        throw EIdConnClosedGracefully();
    return ended;
}

bool TIdIOHandlerStream::IsConnected() {
    // Buffered input still counts as connected after the stream ends.
    return (Opened() && !ClosedGracefully()) || !InputBufferIsEmpty();
}

void TIdIOHandlerStream::WriteDirect(const std::string& ABytes) {
    if (!FSendStream || StreamType == stRead) throw EIdException("Not Connected");
    FSendStream->WriteBuffer(ABytes.data(), ABytes.size());
}
