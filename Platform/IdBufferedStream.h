#pragma once
// A write buffer in front of another stream, so that content written in many
// small pieces (one decoded line at a time) reaches the file in large writes.
#include <memory>
#include <string>

#include "Platform/IdStream.h"

class TBufferedWriteStream : public TStream {
public:
    // Owns ATarget. ABufferSize bytes are collected before each write through.
    explicit TBufferedWriteStream(std::unique_ptr<TStream> ATarget, std::size_t ABufferSize = 1 << 16);
    // Flushes; a failure here is lost, so callers that care call Flush first.
    ~TBufferedWriteStream() override;

    // Reading flushes first and then reads the target.
    std::size_t Read(void* ABuffer, std::size_t ACount) override;
    std::size_t Write(const void* ABuffer, std::size_t ACount) override;
    int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) override;
    void SetSize(int64_t ANewSize) override;

    // Writes the collected bytes to the target; throws EIdStreamError when it cannot.
    void Flush();
    TStream& Target() { return *FTarget; }

private:
    std::unique_ptr<TStream> FTarget;
    std::string FBuffer;
    std::size_t FCapacity;
};
