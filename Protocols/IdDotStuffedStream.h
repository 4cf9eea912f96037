#pragma once
// A read-only view of a message text in its stored form: every line that
// begins with "." gets one more "." in front, as on the wire, so that the
// message reader (which takes one away) reads back exactly the text given.
// Reading it costs no copy of the whole text.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "Platform/IdStream.h"

class TIdDotStuffedStream : public TStream {
public:
    // Reads ASource from its position on; the source is borrowed.
    explicit TIdDotStuffedStream(TStream& ASource) : FSource(ASource) {}

    std::size_t Read(void* ABuffer, std::size_t ACount) override;
    // Read-only: throws EIdStreamError.
    std::size_t Write(const void* ABuffer, std::size_t ACount) override;
    // Only the position can be asked (a seek of 0 from the current place);
    // any other seek throws EIdStreamError.
    int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) override;
    // The bytes handed on and those of the source still to come, without the
    // dots still to be added: the size of the text a reader (which drops
    // them again) gets back, at most.
    int64_t Size() override;

private:
    TStream& FSource;
    std::unique_ptr<char[]> FBlock;  // source bytes, FHead..FEnd not yet handed on
    std::size_t FHead = 0;
    std::size_t FEnd = 0;
    std::size_t FBlockSize = 0;  // what the next read asks for
    bool FLineStart = true;
    bool FDotOwed = false;  // the extra "." of the line at FHead is still to come
    int64_t FPosition = 0;  // bytes handed on
};
