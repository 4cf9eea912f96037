/*
 * Buffers writes in memory up to a fixed capacity and passes them to an owned target stream in
 * blocks. Reads, seeks and resizes flush first so that the target has seen every earlier write,
 * and the destructor flushes whatever is left, dropping any error.
 */
#include "Platform/IdBufferedStream.h"

#include <cstring>

#include "Platform/IdScopeExit.h"

TBufferedWriteStream::TBufferedWriteStream(std::unique_ptr<TStream> ATarget, std::size_t ABufferSize)
    : FTarget(std::move(ATarget)), FCapacity(ABufferSize ? ABufferSize : 1) {
    FBuffer.reserve(FCapacity);
}

TBufferedWriteStream::~TBufferedWriteStream() {
    try {
        Flush();
    } catch (...) {
    }
}

void TBufferedWriteStream::Flush() {
    if (FBuffer.empty()) return;
    // Emptied even when the write fails, so the destructor does not retry it;
    // the storage stays for the next block.
    TIdScopeExit emptyAfter([this] { FBuffer.clear(); });
    FTarget->WriteBuffer(FBuffer.data(), FBuffer.size());
}

std::size_t TBufferedWriteStream::Read(void* ABuffer, std::size_t ACount) {
    Flush();
    return FTarget->Read(ABuffer, ACount);
}

std::size_t TBufferedWriteStream::Write(const void* ABuffer, std::size_t ACount) {
    // For example, with capacity 8 and 5 bytes buffered, a write of 4 flushes the 5 and then
    // buffers the 4; a write of 8 or more goes straight to the target after the flush.
    if (FBuffer.size() + ACount > FCapacity) {
        Flush();
        if (ACount >= FCapacity) {
            FTarget->WriteBuffer(ABuffer, ACount);
            return ACount;
        }
    }
    FBuffer.append(static_cast<const char*>(ABuffer), ACount);
    return ACount;
}

int64_t TBufferedWriteStream::Seek(int64_t AOffset, TSeekOrigin AOrigin) {
    // A query of the current position needs no flush: it is the target's position plus the bytes
    // still buffered.
    if (AOffset == 0 && AOrigin == soCurrent) return FTarget->Seek(0, soCurrent) + int64_t(FBuffer.size());
    Flush();
    return FTarget->Seek(AOffset, AOrigin);
}

void TBufferedWriteStream::SetSize(int64_t ANewSize) {
    Flush();
    FTarget->SetSize(ANewSize);
}
