/*
 * Serves reads from the prefix string first and then from the borrowed stream, both tracked by one
 * position FPos over the joined content.
 */
#include "Platform/IdPrefixedStream.h"

#include <algorithm>
#include <cstring>

std::size_t TPrefixedStream::Read(void* ABuffer, std::size_t ACount) {
    auto* out = static_cast<char*>(ABuffer);
    std::size_t done = 0;
    const int64_t prefixSize = int64_t(FPrefix.size());
    if (FPos < prefixSize && ACount > 0) {
        // With a 10-byte prefix, FPos 8 and ACount 5, two bytes come from the prefix and three
        // from ARest at FRestStart.
        done = std::min(ACount, std::size_t(prefixSize - FPos));
        std::memcpy(out, FPrefix.data() + FPos, done);
        FPos += int64_t(done);
    }
    if (done < ACount && FPos >= prefixSize) {
        // Positioned on every read: someone else may have moved the stream.
        FRest.SetPosition(FRestStart + FPos - prefixSize);
        std::size_t n = FRest.Read(out + done, ACount - done);
        FPos += int64_t(n);
        done += n;
    }
    return done;
}

int64_t TPrefixedStream::Seek(int64_t AOffset, TSeekOrigin AOrigin) {
    int64_t base = AOrigin == soBeginning ? 0 : AOrigin == soCurrent ? FPos : Size();
    // Clamped at 0 only. A position past Size makes later reads from ARest return nothing.
    FPos = std::max<int64_t>(base + AOffset, 0);
    return FPos;
}
