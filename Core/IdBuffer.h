#pragma once
// The byte queue behind an I/O handler's input and write buffers. Bytes are
// appended at the end and consumed from the head; storage grows in steps and
// is given back once enough consumed bytes precede the data.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

class TIdBuffer {
public:
    // Told the number of bytes of every removal.
    using TOnRemoved = std::function<void(int64_t ACount)>;

    static constexpr int GrowthFactor = 2048;

    explicit TIdBuffer(TOnRemoved AOnRemoved = {}) : FOnRemoved(std::move(AOnRemoved)) {}

    // Unconsumed bytes.
    int Size() const { return FSize; }
    // Appends. Throws EIdTooMuchDataInBuffer beyond 2147483647 bytes.
    void Write(std::string_view ABytes);
    // Position of ABytes at or after AStartPos (from the head), or -1; -1 for an
    // empty buffer. Throws EIdException "Buffer terminator must be specified."
    // for empty ABytes, "Buffer start position is invalid." for AStartPos
    // outside 0 .. Size()-1.
    int IndexOf(std::string_view ABytes, int AStartPos = 0) const;
    // Moves the first ACount bytes (-1: all) out, appended to VBytes or
    // replacing them. Throws EIdNotEnoughDataInBuffer "Not enough data in
    // buffer. (<n>/<size>)".
    void ExtractToBytes(std::string& VBytes, int ACount = -1, bool AAppend = true);
    std::string Extract(int ACount = -1);
    // Drops the first ACount bytes (at most Size()).
    void Remove(int ACount);
    void Clear();
    // The unconsumed bytes, valid until the next change.
    std::string_view Peek() const {
        return std::string_view(FBytes).substr(std::size_t(FHead), std::size_t(FSize));
    }
    // Allocated storage (bytes), for memory checks.
    std::size_t Capacity() const { return FBytes.size(); }

private:
    std::string FBytes;
    int FHead = 0;
    int FSize = 0;
    TOnRemoved FOnRemoved;
};
