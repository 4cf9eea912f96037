#pragma once
// A stream view of the reader's I/O handler, the source part decoders read
// from: reading takes bytes from the handler, writing sends bytes to it,
// seeking and resizing do nothing (the position is always 0).
#include <string>
#include <string_view>

#include "Platform/IdStream.h"

class TIdIOHandlerStreamMsg;

class TIdTCPStream : public TStream {
public:
    // AIOHandler is borrowed and must outlive the stream.
    explicit TIdTCPStream(TIdIOHandlerStreamMsg& AIOHandler) : FIOHandler(AIOHandler) {}

    std::size_t Read(void* ABuffer, std::size_t ACount) override;
    std::size_t Write(const void* ABuffer, std::size_t ACount) override;
    int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
    int64_t Size() override { return 0; }
    void SetSize(int64_t) override {}

    TIdIOHandlerStreamMsg& IOHandler() const { return FIOHandler; }
    // Message lines through the handler (see TIdIOHandlerStreamMsg).
    bool ReadMessageLine(std::string& ALine, std::string_view ATerminator, int AMaxLength);
    bool ReadMessageLinePiece(std::string& APiece, bool& AComplete, bool AFirst,
                              std::string_view ATerminator);

private:
    TIdIOHandlerStreamMsg& FIOHandler;
};
