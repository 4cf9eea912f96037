#pragma once
// Base64 content decoders (RFC 2045 alphabet, fill "=").
#include <string>
#include <string_view>

#include "Protocols/IdCoder3to4.h"

class TIdDecoderMIME : public TIdDecoder4to3 {
public:
    TIdDecoderMIME();
    static constexpr std::string_view kCodingTable =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
};

// Base64 fed one line per Decode call: characters that do not complete a
// group of four are kept and put in front of the next call's text. Kept
// characters still held when decoding ends are dropped. Decoding a line
// touches only that line (no copy of earlier content).
class TIdDecoderMIMELineByLine final : public TIdDecoderMIME {
public:
    void Decode(std::string_view AIn, int AStartPos = 1, int ABytes = -1) override;
    // Decode(ALine), with the usual line (whole groups, nothing kept) decoded inline.
    void DecodeLine(std::string_view ALine) {
        if (FKept.empty() && ALine.size() % 4 == 0)
            DecodeGroups(reinterpret_cast<const unsigned char*>(ALine.data()), ALine.size(), -1);
        else
            Decode(ALine);
    }
    // Forgets the kept characters (done before each header word).
    void Clear() { FKept.clear(); }
    // The characters kept from the previous call (0 to 3 of them).
    const std::string& Kept() const { return FKept; }

private:
    std::string FKept;
};
