#pragma once
// A stream view of an I/O handler, the source part decoders read from:
// reading takes bytes from the handler, writing sends bytes to it, seeking
// and resizing do nothing (the position is always 0). It also carries the
// message line reading the decoders use.
#include <string>
#include <string_view>

#include "Platform/IdStream.h"

class TIdIOHandler;
class TIdIOHandlerStreamMsg;

class TIdTCPStream : public TStream {
public:
    // AIOHandler is borrowed and must outlive the stream.
    explicit TIdTCPStream(TIdIOHandler& AIOHandler);

    // Waits for ACount bytes (the handler's errors when they cannot come).
    std::size_t Read(void* ABuffer, std::size_t ACount) override;
    std::size_t Write(const void* ABuffer, std::size_t ACount) override;
    int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
    int64_t Size() override { return 0; }
    void SetSize(int64_t) override {}

    TIdIOHandler& IOHandler() const { return FIOHandler; }
    // One dot-unstuffed message line; false at the line ".". AMaxLength < 0:
    // the handler's limit with failure; 0: no limit (read in pieces and joined).
    bool ReadMessageLine(std::string& ALine, std::string_view ATerminator, int AMaxLength);
    // The next piece of a line, at most the handler's MaxLineLength bytes;
    // AComplete tells whether the line ended; dot rules on AFirst pieces only.
    bool ReadMessageLinePiece(std::string& APiece, bool& AComplete, bool AFirst,
                              std::string_view ATerminator);

    // The same without a copy where the handler allows it; AView stays valid
    // until the next read.
    bool ReadMessageLineView(std::string_view& AView, bool& AComplete, bool AFirst,
                             std::string_view ATerminator);

    // The handler when it is the reader's own stream handler (with its quick
    // line reading), else null.
    TIdIOHandlerStreamMsg* MsgHandler() const { return FMsgHandler; }

private:
    TIdIOHandler& FIOHandler;
    std::string FScratch;
    TIdIOHandlerStreamMsg* FMsgHandler;  // the same handler when it is the reader's own, for speed
};
