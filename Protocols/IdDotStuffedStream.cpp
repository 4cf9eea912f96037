#include "Protocols/IdDotStuffedStream.h"

#include <cstring>

#include "Platform/IdException.h"

namespace {
// Blocks start small, so that a small message's passing buffers stay below
// the allocator's trim threshold (freeing them must not hand memory back per
// message), and grow for a large one.
constexpr std::size_t kFirstBlock = 16384;
constexpr std::size_t kLargestBlock = 65536;
}  // namespace

std::size_t TIdDotStuffedStream::Read(void* ABuffer, std::size_t ACount) {
    char* out = static_cast<char*>(ABuffer);
    std::size_t done = 0;
    while (done < ACount) {
        if (FHead == FEnd) {
            if (!FBlock) {
                FBlock = std::make_unique_for_overwrite<char[]>(kLargestBlock);
                FBlockSize = kFirstBlock;
            } else {
                FBlockSize = std::min(kLargestBlock, FBlockSize * 2);
            }
            FEnd = FSource.Read(FBlock.get(), FBlockSize);
            FHead = 0;
            if (FEnd == 0) break;
        }
        if (FLineStart) {
            FLineStart = false;
            FDotOwed = FBlock[FHead] == '.';
        }
        if (FDotOwed) {
            out[done++] = '.';
            FDotOwed = false;
            continue;
        }
        // Up to the end of the line, the block or the room left.
        const char* p = FBlock.get() + FHead;
        std::size_t n = std::min(FEnd - FHead, ACount - done);
        if (const void* lf = std::memchr(p, '\n', n)) {
            n = std::size_t(static_cast<const char*>(lf) - p) + 1;
            FLineStart = true;
        }
        std::memcpy(out + done, p, n);
        FHead += n;
        done += n;
    }
    FPosition += int64_t(done);
    return done;
}

std::size_t TIdDotStuffedStream::Write(const void*, std::size_t) {
    throw EIdStreamError("Stream write error");
}

int64_t TIdDotStuffedStream::Seek(int64_t AOffset, TSeekOrigin AOrigin) {
    if (AOffset == 0 && AOrigin == soCurrent) return FPosition;
    throw EIdStreamError("Stream seek error");
}
