#pragma once
// A read-only view of a short text followed by another stream, so that a
// header line can be put in front of a large captured message without
// copying the message.
#include <algorithm>
#include <cstdint>
#include <string>

#include "Platform/IdStream.h"

class TPrefixedStream : public TStream {
public:
    // Borrows ARest, which must outlive the view; the view moves ARest's
    // position as it reads. Starts at position 0. ARest's content counts
    // from ARestStart (a header block replaced by APrefix, say).
    TPrefixedStream(std::string APrefix, TStream& ARest, int64_t ARestStart = 0)
        : FPrefix(std::move(APrefix)), FRest(ARest), FRestStart(ARestStart) {}

    // Read and Seek behave as a memory stream's over the prefix and then
    // ARest's content from ARestStart; errors of ARest pass
    // through. Write writes nothing (WriteBuffer then throws EIdStreamError
    // "Stream write error"); SetSize throws EIdStreamError.
    std::size_t Read(void* ABuffer, std::size_t ACount) override;
    std::size_t Write(const void*, std::size_t) override { return 0; }
    int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) override;
    int64_t Size() override {
        return int64_t(FPrefix.size()) + std::max<int64_t>(0, FRest.Size() - FRestStart);
    }

private:
    std::string FPrefix;
    TStream& FRest;
    int64_t FRestStart = 0;
    int64_t FPos = 0;
};
