#include "Protocols/IdDotStuffedStream.h"

#include <algorithm>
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
        // Up to the next line that begins with "." (dots are rare at a line
        // start, and a search for them passes over whole lines at once), the
        // end of the block or the room left. The first byte was seen above.
        const char* p = FBlock.get() + FHead;
        std::size_t n = std::min(FEnd - FHead, ACount - done);
        for (const char* q = p + 1; q < p + n; ++q) {
            q = static_cast<const char*>(std::memchr(q, '.', std::size_t(p + n - q)));
            if (!q) break;
            if (q[-1] == '\n') {
                n = std::size_t(q - p);
                break;
            }
        }
        FLineStart = p[n - 1] == '\n';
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

int64_t TIdDotStuffedStream::Size() {
    return FPosition + int64_t(FEnd - FHead) + std::max<int64_t>(0, FSource.Size() - FSource.Position());
}
