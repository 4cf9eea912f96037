/*
 * Line coders with a leading count. Decoding reads the count character and lets the four-to-three
 * group loop emit exactly that many bytes, padding with zeros. Encoding gathers the source bytes
 * and writes one counted line.
 */
#include "Protocols/IdCoder00E.h"

#include <algorithm>

void TIdDecoder00E::Decode(std::string_view AIn, int AStartPos, int) {
    std::string_view line = FromStart(AIn, AStartPos);
    if (line.empty()) return;
    // ValueOf throws ERangeError for code 0 or above 127 and masks the value to 6 bits.
    uint8_t count = ValueOf(static_cast<unsigned char>(line[0]));
    line.remove_prefix(1);
    DecodeGroups(reinterpret_cast<const unsigned char*>(line.data()), line.size(), count);
}

std::string TIdEncoder00E::EncodeStream(TStream& ASource, int64_t ABytes) {
    std::string bytes;
    char block[4096];
    uint64_t left = ABytes < 0 ? UINT64_MAX : static_cast<uint64_t>(ABytes);
    while (left > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(sizeof block, left));
        const std::size_t got = ReadUpTo(ASource, block, want);
        bytes.append(block, got);
        left -= got;
        // A short read means the source ended, so no further block is asked for.
        if (got < want) break;
    }
    std::string r;
    if (bytes.empty()) return r;
    // One extra character for the count: 45 bytes give 60 group characters plus 1, 61 in all.
    r.resize(EncodedLength(bytes.size()) + 1);
    EncodeLine(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), r.data());
    return r;
}

char* TIdEncoder00E::EncodeLine(const unsigned char* AIn, std::size_t ALength, char* AOut) const {
    *AOut = CodingTable()[ALength & 63];
    return EncodeTo(AIn, ALength, AOut + 1);
}
