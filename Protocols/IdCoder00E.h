#pragma once
// Line coders whose first character gives the line's byte count (UUE, XXE).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Protocols/IdCoder3to4.h"

class TIdDecoder00E : public TIdDecoder4to3 {
public:
    // Decodes one line from AStartPos: its first character, looked up in the
    // alphabet, is the byte count N; exactly N bytes follow from the groups
    // after it, zero bytes standing in for groups the line lacks. An empty
    // line gives nothing. ABytes is not used: the line carries its own count.
    // Throws ERangeError for a character with code 0 or above 127.
    void Decode(std::string_view AIn, int AStartPos = 1, int ABytes = -1) override;

protected:
    using TIdDecoder4to3::TIdDecoder4to3;
};

class TIdEncoder00E : public TIdEncoder3to4 {
public:
    // One line without its end: the table character of the byte count N =
    // min(ABytes, bytes left), then the three-to-four encoding of the N
    // bytes. Callers read lines of 45 bytes; a count has a character only up
    // to 63 (larger ones give the character of N mod 64). No bytes give the
    // empty text.
    std::string EncodeStream(TStream& ASource, int64_t ABytes = -1) override;
    // Bytes per line of a UUE or XXE block (61 characters).
    static constexpr std::size_t kLineBytes = 45;

protected:
    // FillChar is the table's first character (the value 0).
    TIdEncoder00E(std::string_view ACodingTable, const TPairTable& APairs)
        : TIdEncoder3to4(ACodingTable, ACodingTable[0], APairs) {}
    char* EncodeLine(const unsigned char* AIn, std::size_t ALength, char* AOut) const override;
};
