/*
 * Presents an I/O handler as a stream for part decoders. The constructor detects once whether the
 * handler is the stream-message kind. If it is, every read and line method forwards to it;
 * otherwise reads go through the generic handler and the dot rules are applied here.
 */
#include "Protocols/IdTCPStream.h"

#include <cstring>

#include "Core/IdIOHandler.h"
#include "Protocols/IdIOHandlerStreamMsg.h"

TIdTCPStream::TIdTCPStream(TIdIOHandler& AIOHandler)
    : FIOHandler(AIOHandler), FMsgHandler(dynamic_cast<TIdIOHandlerStreamMsg*>(&AIOHandler)) {}

std::size_t TIdTCPStream::Read(void* ABuffer, std::size_t ACount) {
    if (FMsgHandler) return FMsgHandler->ReadRaw(ABuffer, ACount);
    std::string bytes;
    // Waits until all ACount bytes have arrived; the count is narrowed to int for the handler.
    FIOHandler.ReadExactBytes(bytes, int(ACount), false);
    std::memcpy(ABuffer, bytes.data(), bytes.size());
    return bytes.size();
}

std::size_t TIdTCPStream::Write(const void* ABuffer, std::size_t ACount) {
    FIOHandler.WriteText(std::string_view(static_cast<const char*>(ABuffer), ACount));
    // Always reports the whole count as written.
    return ACount;
}

bool TIdTCPStream::ReadMessageLinePiece(std::string& APiece, bool& AComplete, bool AFirst,
                                        std::string_view ATerminator) {
    if (FMsgHandler) return FMsgHandler->ReadMessageLinePiece(APiece, AComplete, AFirst, ATerminator);
    bool split = false;
    // split comes back true when the piece stopped at the handler's line limit before reaching the
    // terminator.
    APiece = FIOHandler.ReadLineSplit(split, ATerminator);
    AComplete = !split;
    if (AFirst) {
        // A lone "." ends the message only when it is the complete line; a first piece "." of a
        // longer, split line is kept as data.
        if (AComplete && APiece == ".") return false;
        // Unstuffing applies to first pieces only, because a dot in a later piece is not at the
        // start of the line; "..x" becomes ".x".
        if (!APiece.empty() && APiece[0] == '.') APiece.erase(0, 1);
    }
    return true;
}

bool TIdTCPStream::ReadMessageLine(std::string& ALine, std::string_view ATerminator, int AMaxLength) {
    if (FMsgHandler) return FMsgHandler->ReadMessageLine(ALine, ATerminator, AMaxLength);
    if (AMaxLength != 0) {
        ALine = FIOHandler.ReadLine(ATerminator, -1, AMaxLength);
    } else {
        // Pieces are appended until one reaches the terminator, so the line has no length limit.
        bool split = true;
        ALine.clear();
        while (split) ALine += FIOHandler.ReadLineSplit(split, ATerminator);
    }
    // "." ends the message, while ".." is returned as ".".
    if (ALine == ".") return false;
    if (!ALine.empty() && ALine[0] == '.') ALine.erase(0, 1);
    return true;
}

bool TIdTCPStream::ReadMessageLineView(std::string_view& AView, bool& AComplete, bool AFirst,
                                       std::string_view ATerminator) {
    if (FMsgHandler) return FMsgHandler->ReadMessageLineView(AView, AComplete, AFirst, ATerminator);
    // Here the piece lands in FScratch and the view points into it, so the next call overwrites
    // what the view shows.
    bool more = ReadMessageLinePiece(FScratch, AComplete, AFirst, ATerminator);
    AView = FScratch;
    return more;
}
