#include "Protocols/IdCoderBinHex4.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr unsigned char kRunMarker = 0x90;
constexpr std::size_t kOutBlock = std::size_t(1) << 16;

uint32_t BigEndian32(const std::string& AData, std::size_t AAt) {
    uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(AData[AAt + i]);
    return v;
}

}  // namespace

TIdDecoderBinHex4::TIdDecoderBinHex4() : TIdDecoder4to3(kCodingTable, '=') {}

void TIdDecoderBinHex4::Reset() {
    FFrame = kBeforeBlock;
    FCollected = FFillSeen = FMarker = FHeaderDone = false;
    FGroupUsed = 0;
    FLast = -1;
    FPos = FForkStart = FForkEnd = 0;
    FHeader.clear();
    FOutUsed = 0;
}

void TIdDecoderBinHex4::BeginDecode(TStream& AStream) {
    TIdDecoder4to3::BeginDecode(AStream);
    Reset();
}

void TIdDecoderBinHex4::Decode(std::string_view AIn, int AStartPos, int) {
    Reset();
    DecodeText(FromStart(AIn, AStartPos));
    FinishBlock();
}

void TIdDecoderBinHex4::DecodeText(std::string_view APiece) {
    for (char ch : APiece) {
        if (FFrame != kInBlock) {
            if (ch == ':' && FFrame == kBeforeBlock) FFrame = kInBlock;
            continue;
        }
        if (ch == ':') {
            FFrame = kAfterBlock;
            continue;
        }
        if (ch == '\r' || ch == '\n') continue;
        FCollected = true;
        if (FFillSeen) continue;
        FGroup[FGroupUsed++] = ch;
        if (FGroupUsed < 4) continue;
        FGroupUsed = 0;
        uint32_t v = 0;
        for (char c : FGroup) v = v << 6 | ValueOf(static_cast<unsigned char>(c));
        const char fill = FillChar();
        // A fill character ends the decoding, as in every four-to-three
        // decoder; BinHex text never has one.
        const int bytes = FGroup[2] == fill ? 1 : FGroup[3] == fill ? 2 : 3;
        FFillSeen = bytes < 3;
        for (int i = 0; i < bytes; ++i) Expand(static_cast<unsigned char>(v >> (16 - 8 * i)));
    }
}

void TIdDecoderBinHex4::Expand(unsigned char AByte) {
    // 0x90 is a marker followed by a count: 0 stands for 0x90 itself, any
    // other count for that many copies of the byte before the marker in all.
    if (FMarker) {
        FMarker = false;
        if (AByte == 0) {
            Emit(kRunMarker, 1);
            FLast = kRunMarker;
        } else if (FLast >= 0) {
            Emit(static_cast<unsigned char>(FLast), AByte - 1u);
        }
        return;
    }
    if (AByte == kRunMarker) {
        FMarker = true;
        return;
    }
    Emit(AByte, 1);
    FLast = AByte;
}

void TIdDecoderBinHex4::Emit(unsigned char AByte, uint64_t ACount) {
    // Header: name length L, name, version, type, creator, flags, data fork
    // length at L + 12, resource fork length at L + 16, header checksum.
    while (ACount > 0 && !FHeaderDone) {
        FHeader += static_cast<char>(AByte);
        ++FPos;
        --ACount;
        const std::size_t need = static_cast<unsigned char>(FHeader[0]) + std::size_t(22);
        if (FHeader.size() < need) continue;
        FHeaderDone = true;
        const std::size_t l = need - 22;
        uint64_t length = BigEndian32(FHeader, l + 12);
        FForkStart = l + 22;
        if (length == 0) {
            FForkStart = l + 24;  // past the empty data fork's checksum
            length = BigEndian32(FHeader, l + 16);
        }
        FForkEnd = FForkStart + length;
    }
    if (ACount == 0) return;
    // Only the part of the run inside the fork is written: the header's
    // length bounds the output, not the run counts.
    uint64_t from = std::max(FPos, FForkStart), to = std::min(FPos + ACount, FForkEnd);
    FPos += ACount;
    while (from < to) {
        if (!FOut) FOut = std::make_unique_for_overwrite<unsigned char[]>(kOutBlock);
        if (FOutUsed == kOutBlock) Flush();
        const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(to - from, kOutBlock - FOutUsed));
        std::memset(FOut.get() + FOutUsed, AByte, n);
        FOutUsed += n;
        from += n;
    }
}

void TIdDecoderBinHex4::Flush() {
    const std::size_t n = FOutUsed;
    FOutUsed = 0;
    Output(FOut.get(), n);
}

void TIdDecoderBinHex4::FinishBlock() {
    const TFrame frame = FFrame;
    const bool collected = FCollected;
    const bool headerDone = FHeaderDone;
    const bool forkShort = FPos < FForkEnd;
    const std::size_t held = FOutUsed;
    Reset();  // whatever happens, the next block starts afresh
    if (frame == kBeforeBlock)
        throw EIdMissingColon("Block passed to TIdDecoderBinHex4.Decode is missing a starting colon :");
    if (frame == kInBlock)
        throw EIdMissingColon("Block passed to TIdDecoderBinHex4.Decode is missing a terminating colon :");
    if (!collected) return;
    if (!headerDone) throw EIdBinHexLengthError("BinHex header is longer than the decoded data.");
    if (forkShort) throw EIdBinHexLengthError("BinHex fork is longer than the decoded data.");
    if (held) Output(FOut.get(), held);
}
