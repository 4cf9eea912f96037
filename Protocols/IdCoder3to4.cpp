#include "Protocols/IdCoder3to4.h"

#include <algorithm>
#include <cstring>

#include "Platform/IdSysUtils.h"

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

bool TIdDecoder4to3::DecodeGroups(const unsigned char* AIn, std::size_t ALength, int64_t ABytes) {
    // Output goes through a block on the stack so that the stream sees few,
    // large writes; the block size is a multiple of 3.
    constexpr std::size_t kBlock = 3 * 4096;
    unsigned char out[kBlock];
    std::size_t o = 0;
    const uint8_t* table = FDecodeTable.data();
    const unsigned char* p = AIn;
    const unsigned char* end = AIn + (ALength & ~std::size_t(3));

    if (ABytes < 0) {
        while (p != end) {
            uint8_t a = table[p[0]], b = table[p[1]], c = table[p[2]], d = table[p[3]];
            if (((a | b | c | d) & (kOther | kRange)) == 0) {
                uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | d;
                out[o] = uint8_t(v >> 16);
                out[o + 1] = uint8_t(v >> 8);
                out[o + 2] = uint8_t(v);
                o += 3;
                p += 4;
                if (o == kBlock) {
                    Output(out, o);
                    o = 0;
                }
                continue;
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
                Output(out, o);
                return true;
            }
            p += 4;
            if (o == kBlock) {
                Output(out, o);
                o = 0;
            }
        }
        Output(out, o);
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
        if (o + n > kBlock) {
            Output(out, o);
            o = 0;
        }
        std::memcpy(out + o, bytes, n);
        o += n;
        remaining -= n;
        p += 4;
    }
    // Groups the text lacks come out as zero bytes.
    while (remaining > 0) {
        if (o == kBlock) {
            Output(out, o);
            o = 0;
        }
        std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(kBlock - o, remaining));
        std::memset(out + o, 0, n);
        o += n;
        remaining -= n;
    }
    Output(out, o);
    return false;
}
