#include "Core/IdBuffer.h"

#include <algorithm>
#include <cstring>

#include "Core/IdExceptionCore.h"

void TIdBuffer::Write(std::string_view ABytes) {
    if (ABytes.empty()) return;
    if (int64_t(FSize) + int64_t(ABytes.size()) > 2147483647) throw EIdTooMuchDataInBuffer();
    if (FSize == 0) {
        FBytes.assign(ABytes);
        FHead = 0;
        FSize = int(ABytes.size());
        return;
    }
    const std::size_t need = std::size_t(FSize) + ABytes.size();
    if (FBytes.size() - std::size_t(FHead) - std::size_t(FSize) < ABytes.size()) {
        // Moving the data to the front only when the consumed bytes outweigh
        // it, and doubling the storage otherwise, keeps appends amortised
        // O(bytes): a queue fed in small pieces and read slowly (a write
        // buffer collecting replies) would else be copied whole per append.
        if (FHead > 0 && (std::size_t(FHead) >= std::size_t(FSize) || FBytes.size() >= 2 * need)) {
            std::memmove(FBytes.data(), FBytes.data() + FHead, std::size_t(FSize));
            FHead = 0;
        }
        if (FBytes.size() - std::size_t(FHead) < need) {
            const std::size_t want = std::size_t(FHead) + need + GrowthFactor;
            FBytes.resize(std::max(want, 2 * FBytes.size()));
        }
    }
    std::memcpy(FBytes.data() + FHead + FSize, ABytes.data(), ABytes.size());
    FSize = int(need);
}

int TIdBuffer::IndexOf(std::string_view ABytes, int AStartPos) const {
    if (FSize == 0) return -1;
    if (ABytes.empty()) throw EIdException("Buffer terminator must be specified.");
    if (AStartPos < 0 || AStartPos >= FSize) throw EIdException("Buffer start position is invalid.");
    std::size_t p = Peek().find(ABytes, std::size_t(AStartPos));
    return p == std::string_view::npos ? -1 : int(p);
}

void TIdBuffer::ExtractToBytes(std::string& VBytes, int ACount, bool AAppend) {
    if (ACount < 0) ACount = FSize;
    if (ACount > FSize)
        throw EIdNotEnoughDataInBuffer("Not enough data in buffer. (" + std::to_string(ACount) + "/" +
                                       std::to_string(FSize) + ")");
    if (!AAppend) VBytes.clear();
    VBytes.append(FBytes, std::size_t(FHead), std::size_t(ACount));
    Remove(ACount);
}

std::string TIdBuffer::Extract(int ACount) {
    std::string r;
    ExtractToBytes(r, ACount, false);
    return r;
}

void TIdBuffer::Remove(int ACount) {
    if (ACount <= 0) return;
    if (ACount >= FSize) {
        ACount = FSize;
        Clear();
    } else {
        FHead += ACount;
        FSize -= ACount;
        // Compacting only once the consumed bytes outweigh the rest keeps the
        // copying in proportion to the bytes read: a line reader consuming a
        // large receive block line by line would otherwise move the whole
        // block again every few lines.
        if (FHead > GrowthFactor && FHead >= FSize) {
            std::memmove(FBytes.data(), FBytes.data() + FHead, std::size_t(FSize));
            FHead = 0;
            const std::size_t keep = std::size_t(FSize) + GrowthFactor;
            if (FBytes.size() > 2 * keep) {
                FBytes.resize(keep);
                FBytes.shrink_to_fit();
            }
        }
    }
    if (FOnRemoved) FOnRemoved(ACount);
}

void TIdBuffer::Clear() {
    std::string().swap(FBytes);
    FHead = 0;
    FSize = 0;
}
