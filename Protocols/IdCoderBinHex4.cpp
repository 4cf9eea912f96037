#include "Protocols/IdCoderBinHex4.h"

#include <algorithm>
#include <array>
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

namespace {

// The BinHex CRC register after one more byte: the bitwise rule (each bit
// shifted in from the low end, 0x1021 added when bit 15 falls out) taken a
// byte at a time. The byte's own bits never reach bit 15 within the byte,
// so the additions depend on the high byte alone.
struct TBinHexCrc {
    static constexpr std::array<uint16_t, 256> kTable = [] {
        std::array<uint16_t, 256> t{};
        for (unsigned h = 0; h < 256; ++h) {
            unsigned crc = h << 8;
            for (int bit = 0; bit < 8; ++bit) crc = (crc << 1) ^ ((crc & 0x8000) ? 0x1021 : 0);
            t[h] = static_cast<uint16_t>(crc);
        }
        return t;
    }();
    void Add(const unsigned char* AData, std::size_t ACount) {
        for (std::size_t i = 0; i < ACount; ++i)
            Value = static_cast<uint16_t>((Value << 8 | AData[i]) ^ kTable[Value >> 8]);
    }
    uint16_t Value = 0;
};

// Escapes, encodes and frames the byte stream of one file as it is fed.
class TBinHexWriter {
public:
    explicit TBinHexWriter(TStream& ADest) : FDest(ADest) {
        FOut.reserve(2 * kFlushAt);
        FOut += "(This file must be converted with BinHex 4.0)\r\n";
        Text(":", 1);
    }

    void Put(const unsigned char* AData, std::size_t ACount) {
        while (ACount > 0) {
            const std::size_t take = std::min(ACount, kPiece);
            for (std::size_t i = 0; i < take;) {
                const void* marker = std::memchr(AData + i, kRunMarker, take - i);
                const std::size_t run =
                    marker ? std::size_t(static_cast<const unsigned char*>(marker) - AData) + 1 - i
                           : take - i;
                std::memcpy(FRaw + FRawUsed, AData + i, run);
                FRawUsed += run;
                i += run;
                if (marker) FRaw[FRawUsed++] = 0;
            }
            AData += take;
            ACount -= take;
            EncodeRaw(FRawUsed / 3 * 3);
        }
    }
    void PutCrc(uint16_t ACrc) {
        const unsigned char bytes[2] = {static_cast<unsigned char>(ACrc >> 8),
                                        static_cast<unsigned char>(ACrc)};
        Put(bytes, 2);
    }
    void Finish() {
        while (FRawUsed % 3 != 0) FRaw[FRawUsed++] = 0;
        EncodeRaw(FRawUsed);
        Text(":", 1);
        if (FColumn > 0) FOut += "\r\n";
        FDest.WriteBuffer(FOut.data(), FOut.size());
        FOut.clear();
    }

private:
    static constexpr std::size_t kPiece = 16384;
    static constexpr std::size_t kRawRoom = 2 * kPiece + 4;
    static constexpr std::size_t kFlushAt = 65536;

    // Encodes the first ACount raw bytes (a multiple of 3) and keeps the rest.
    void EncodeRaw(std::size_t ACount) {
        const char* end = FEncoder.EncodeTo(FRaw, ACount, FChars);
        Text(FChars, std::size_t(end - FChars));
        std::memmove(FRaw, FRaw + ACount, FRawUsed - ACount);
        FRawUsed -= ACount;
    }
    // Appends characters, ending a line after every 64th.
    void Text(const char* AChars, std::size_t ACount) {
        while (ACount > 0) {
            const std::size_t n = std::min(ACount, 64 - FColumn);
            FOut.append(AChars, n);
            AChars += n;
            ACount -= n;
            FColumn += n;
            if (FColumn == 64) {
                FOut += "\r\n";
                FColumn = 0;
            }
        }
        if (FOut.size() >= kFlushAt) {
            FDest.WriteBuffer(FOut.data(), FOut.size());
            FOut.clear();
        }
    }

    TStream& FDest;
    TIdEncoderBinHex4 FEncoder;
    unsigned char FRaw[kRawRoom];
    std::size_t FRawUsed = 0;
    char FChars[kRawRoom / 3 * 4 + 4];
    std::string FOut;
    std::size_t FColumn = 0;
};

constexpr TIdEncoder3to4::TPairTable kPairs = TIdEncoder3to4::BuildPairTable(TIdDecoderBinHex4::kCodingTable);

}  // namespace

TIdEncoderBinHex4::TIdEncoderBinHex4() : TIdEncoder3to4(TIdDecoderBinHex4::kCodingTable, '=', kPairs) {}

void EncodeBinHexFile(const std::string& AFileName, TStream& ASource, TStream& ADest) {
    const int64_t length = std::max<int64_t>(0, ASource.Size() - ASource.Position());
    if (length > int64_t(UINT32_MAX)) throw EIdBinHexLengthError("BinHex data fork is 4 GB or longer.");
    const std::string name = AFileName.substr(0, 255);

    // Name length, name, version, type and creator (blanks), flags, data and
    // resource fork lengths (big-endian).
    std::string header(1, static_cast<char>(name.size()));
    header += name;
    header += '\0';
    header.append(8, ' ');
    header.append(2, '\0');
    for (int shift = 24; shift >= 0; shift -= 8) header += static_cast<char>(uint64_t(length) >> shift);
    header.append(4, '\0');

    auto put = [](TBinHexWriter& AWriter, TBinHexCrc& ACrc, const void* AData, std::size_t ACount) {
        ACrc.Add(static_cast<const unsigned char*>(AData), ACount);
        AWriter.Put(static_cast<const unsigned char*>(AData), ACount);
    };
    auto writer = std::make_unique<TBinHexWriter>(ADest);
    TBinHexCrc headerCrc;
    put(*writer, headerCrc, header.data(), header.size());
    writer->PutCrc(headerCrc.Value);

    TBinHexCrc dataCrc;
    constexpr std::size_t kStep = 65536;
    auto block = std::make_unique_for_overwrite<unsigned char[]>(kStep);
    for (int64_t left = length; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<int64_t>(left, kStep));
        ASource.ReadBuffer(block.get(), n);
        put(*writer, dataCrc, block.get(), n);
        left -= int64_t(n);
    }
    writer->PutCrc(dataCrc.Value);
    writer->Finish();
}
