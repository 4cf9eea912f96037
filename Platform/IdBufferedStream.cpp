#include "Platform/IdBufferedStream.h"

#include <cstring>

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
    // Cleared before writing so a failing write is not retried by the destructor.
    std::string pending;
    pending.swap(FBuffer);
    FBuffer.reserve(FCapacity);
    FTarget->WriteBuffer(pending.data(), pending.size());
}

std::size_t TBufferedWriteStream::Read(void* ABuffer, std::size_t ACount) {
    Flush();
    return FTarget->Read(ABuffer, ACount);
}

std::size_t TBufferedWriteStream::Write(const void* ABuffer, std::size_t ACount) {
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
    if (AOffset == 0 && AOrigin == soCurrent) return FTarget->Seek(0, soCurrent) + int64_t(FBuffer.size());
    Flush();
    return FTarget->Seek(AOffset, AOrigin);
}

void TBufferedWriteStream::SetSize(int64_t ANewSize) {
    Flush();
    FTarget->SetSize(ANewSize);
}
