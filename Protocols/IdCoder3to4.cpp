#include "Protocols/IdCoder3to4.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "Platform/IdSysUtils.h"
#include "Protocols/IdCoder3to4Simd.h"

namespace {

// Collected output is written in blocks of this size; the stack block of a
// call without collecting is smaller. A vector step stores 32 bytes for 24,
// so every block has 8 spare bytes behind it.
constexpr std::size_t kCollectBlock = std::size_t(1) << 17;
constexpr std::size_t kCallBlock = 3 * 4096;
constexpr std::size_t kSpare = 8;

}  // namespace

TIdDecoder4to3::TIdDecoder4to3(std::string_view ACodingTable, char AFillChar)
    : FCodingTable(ACodingTable), FFillChar(AFillChar) {
    BuildTable();
}

void TIdDecoder4to3::SetFillChar(char AValue) {
    FFillChar = AValue;
    BuildTable();
}

void TIdDecoder4to3::BuildTable() {
    FDecodeTable.fill(kOther);
    FDecodeTable[0] = kRange;
    for (std::size_t c = 128; c < 256; ++c) FDecodeTable[c] = kRange;
    for (std::size_t k = 0; k < FCodingTable.size() && k < 64; ++k)
        FDecodeTable[static_cast<unsigned char>(FCodingTable[k])] = static_cast<uint8_t>(k);
    unsigned char fill = static_cast<unsigned char>(FFillChar);
    if (FDecodeTable[fill] != kRange) FDecodeTable[fill] |= kOther;

    // The vector path knows only the base64 alphabet: it may decode a run
    // when exactly those characters decode plainly here, to the same values,
    // and the processor runs it.
    FVectorTable = Id::Base64VectorUsable();
    std::array<int, 256> base64;
    base64.fill(-1);
    for (std::size_t k = 0; k < Id::kBase64VectorAlphabet.size(); ++k)
        base64[static_cast<unsigned char>(Id::kBase64VectorAlphabet[k])] = int(k);
    for (std::size_t c = 0; c < 256; ++c) {
        const bool plain = (FDecodeTable[c] & (kOther | kRange)) == 0;
        if (plain ? base64[c] != FDecodeTable[c] : base64[c] >= 0) FVectorTable = false;
    }
}

uint8_t TIdDecoder4to3::ValueOf(unsigned char AChar) const {
    uint8_t v = FDecodeTable[AChar];
    if (v & kRange) throw ERangeError();
    return v & 0x3F;
}

void TIdDecoder4to3::Decode(std::string_view AIn, int AStartPos, int ABytes) {
    std::string_view in = FromStart(AIn, AStartPos);
    DecodeGroups(reinterpret_cast<const unsigned char*>(in.data()), in.size(), ABytes);
}

void TIdDecoder4to3::BeginDecode(TStream& AStream) {
    TIdDecoder::BeginDecode(AStream);
    FBlockUsed = 0;
}

void TIdDecoder4to3::EndDecode() {
    const std::size_t n = FBlockUsed;
    FBlockUsed = 0;
    if (n) Output(FBlock.get(), n);
}

bool TIdDecoder4to3::DecodeGroups(const unsigned char* AIn, std::size_t ALength, int64_t ABytes,
                                  std::size_t* AForeignAt) {
    // Output goes through a block so that the stream sees few, large writes:
    // the collecting block, which outlives the call, or one on the stack.
    unsigned char callBlock[kCallBlock + kSpare];
    unsigned char* out = callBlock;
    std::size_t cap = kCallBlock;
    std::size_t o = 0;
    if (FCollectOutput) {
        if (!FBlock) FBlock = std::make_unique_for_overwrite<unsigned char[]>(kCollectBlock + kSpare);
        out = FBlock.get();
        cap = kCollectBlock;
        o = FBlockUsed;
    }
    // Held bytes count as gone before the write, so that a failing stream
    // does not get them twice. Until the call ends, FBlockUsed holds only
    // what was there before it (or nothing after a flush), which is what a
    // throwing call leaves behind.
    auto flush = [&] {
        const std::size_t n = o;
        o = 0;
        FBlockUsed = 0;
        Output(out, n);
    };
    auto done = [&] {
        if (FCollectOutput)
            FBlockUsed = o;
        else
            flush();
    };
    const uint8_t* table = FDecodeTable.data();
    const unsigned char* p = AIn;
    const unsigned char* end = AIn + (ALength & ~std::size_t(3));
    if (AForeignAt) *AForeignAt = std::size_t(end - AIn);

    if (ABytes < 0) {
        const bool vector = FVectorTable;
        // The usual base64 line: plain characters only, decoded at once.
        const std::size_t length = std::size_t(end - p);
        if (vector && length >= 32 && cap - o >= length / 4 * 3 && Id::Base64DecodeText(p, length, out + o)) {
            o += length / 4 * 3;
            done();
            return false;
        }
        // After a step the vector path refused, 8 groups go one by one.
        int single = 0;
        while (p != end) {
            if (vector && single == 0) {
                if (cap - o < 24) flush();
                const Id::TIdBase64VectorStep step = Id::Base64VectorStep(AIn, p, end, out, o, cap);
                p += step.Read;
                o += step.Read / 4 * 3;
                if (step.Refused) single = 8;
                continue;
            }
            if (single > 0) --single;
            if (cap - o < 3) flush();
            uint8_t a = table[p[0]], b = table[p[1]], c = table[p[2]], d = table[p[3]];
            if (((a | b | c | d) & (kOther | kRange)) == 0) {
                uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | d;
                out[o] = uint8_t(v >> 16);
                out[o + 1] = uint8_t(v >> 8);
                out[o + 2] = uint8_t(v);
                o += 3;
                p += 4;
                continue;
            }
            if (AForeignAt) {
                *AForeignAt = std::size_t(p - AIn);
                done();
                return false;
            }
            if ((a | b | c | d) & kRange) throw ERangeError();
            uint32_t v =
                uint32_t(a & 0x3F) << 18 | uint32_t(b & 0x3F) << 12 | uint32_t(c & 0x3F) << 6 | (d & 0x3F);
            out[o] = uint8_t(v >> 16);
            out[o + 1] = uint8_t(v >> 8);
            out[o + 2] = uint8_t(v);
            o += 3;
            const unsigned char fill = static_cast<unsigned char>(FFillChar);
            if (p[2] == fill || p[3] == fill) {
                o -= p[2] == fill ? 2 : 1;
                done();
                return true;
            }
            p += 4;
        }
        done();
        return false;
    }

    uint64_t remaining = static_cast<uint64_t>(ABytes);
    while (p != end && remaining > 0) {
        uint8_t a = table[p[0]], b = table[p[1]], c = table[p[2]], d = table[p[3]];
        if ((a | b | c | d) & kRange) throw ERangeError();
        uint32_t v =
            uint32_t(a & 0x3F) << 18 | uint32_t(b & 0x3F) << 12 | uint32_t(c & 0x3F) << 6 | (d & 0x3F);
        const unsigned char bytes[3] = {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
        std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(3, remaining));
        if (cap - o < n) flush();
        std::memcpy(out + o, bytes, n);
        o += n;
        remaining -= n;
        p += 4;
    }
    // Groups the text lacks come out as zero bytes.
    while (remaining > 0) {
        if (o == cap) flush();
        std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(cap - o, remaining));
        std::memset(out + o, 0, n);
        o += n;
        remaining -= n;
    }
    done();
    return false;
}

TIdEncoder3to4::TIdEncoder3to4(std::string_view ACodingTable, char AFillChar, const TPairTable& APairs)
    : FCodingTable(ACodingTable), FFillChar(AFillChar), FPairs(APairs) {}

char* TIdEncoder3to4::EncodeTo(const unsigned char* AIn, std::size_t ALength, char* AOut) const {
    const TPairTable& pairs = FPairs;
    // Six bytes at a time from one eight-byte load (the last two bytes are
    // read but not used), as four 12-bit pair lookups.
    while (ALength >= 8) {
        uint64_t v;
        std::memcpy(&v, AIn, 8);
        if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
        std::memcpy(AOut, pairs[v >> 52].data(), 2);
        std::memcpy(AOut + 2, pairs[(v >> 40) & 0xFFF].data(), 2);
        std::memcpy(AOut + 4, pairs[(v >> 28) & 0xFFF].data(), 2);
        std::memcpy(AOut + 6, pairs[(v >> 16) & 0xFFF].data(), 2);
        AIn += 6;
        ALength -= 6;
        AOut += 8;
    }
    while (ALength >= 3) {
        const uint32_t v = uint32_t(AIn[0]) << 16 | uint32_t(AIn[1]) << 8 | AIn[2];
        std::memcpy(AOut, pairs[v >> 12].data(), 2);
        std::memcpy(AOut + 2, pairs[v & 0xFFF].data(), 2);
        AIn += 3;
        ALength -= 3;
        AOut += 4;
    }
    if (ALength > 0) {
        const uint32_t v = uint32_t(AIn[0]) << 16 | (ALength > 1 ? uint32_t(AIn[1]) << 8 : 0u);
        AOut[0] = FCodingTable[v >> 18];
        AOut[1] = FCodingTable[(v >> 12) & 63];
        AOut[2] = ALength > 1 ? FCodingTable[(v >> 6) & 63] : FFillChar;
        AOut[3] = FFillChar;
        AOut += 4;
    }
    return AOut;
}

void TIdEncoder3to4::EncodeBytes(const unsigned char* AIn, std::size_t ALength, std::string& AOut) const {
    const std::size_t old = AOut.size();
    AOut.resize(old + EncodedLength(ALength));
    EncodeTo(AIn, ALength, AOut.data() + old);
}

std::string TIdEncoder3to4::EncodeStream(TStream& ASource, int64_t ABytes) {
    std::string r;
    unsigned char block[3 * 4096];
    uint64_t left = ABytes < 0 ? UINT64_MAX : static_cast<uint64_t>(ABytes);
    while (left > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(sizeof block, left));
        const std::size_t got = ReadUpTo(ASource, block, want);
        EncodeBytes(block, got, r);
        left -= got;
        if (got < want) break;
    }
    return r;
}

void TIdEncoder3to4::WriteLines(TStream& ASource, TStream& ADest, std::size_t ALineBytes) const {
    constexpr std::size_t kLinesPerStep = 1024;
    const std::size_t step = ALineBytes * kLinesPerStep;
    // Longest line: a count character, the groups, CR LF.
    const std::size_t lineRoom = EncodedLength(ALineBytes) + 3;
    auto in = std::make_unique_for_overwrite<unsigned char[]>(step);
    auto out = std::make_unique_for_overwrite<char[]>(lineRoom * kLinesPerStep);
    for (;;) {
        const std::size_t got = ReadUpTo(ASource, in.get(), step);
        char* o = out.get();
        for (std::size_t i = 0; i < got; i += ALineBytes) {
            o = EncodeLine(in.get() + i, std::min(ALineBytes, got - i), o);
            *o++ = '\r';
            *o++ = '\n';
        }
        if (o != out.get()) ADest.WriteBuffer(out.get(), std::size_t(o - out.get()));
        if (got < step) break;
    }
}
