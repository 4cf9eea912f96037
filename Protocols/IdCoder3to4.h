#pragma once
// Decoders that map groups of four characters of a 64-character alphabet to
// three bytes (base64, UUE, XXE, BinHex).
#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "Protocols/IdCoder.h"

class TIdDecoder4to3 : public TIdDecoder {
public:
    // Four-to-three decoding of AIn from AStartPos. ABytes = -1: every whole
    // group, stopping after a group whose third or fourth character is the
    // fill character (which drops 2 or 1 bytes). ABytes >= 0: exactly that
    // many bytes, zero bytes standing in for missing groups. One to three
    // characters left at the end are ignored. A character with code 0 or
    // above 127 throws ERangeError; any other character outside the alphabet
    // contributes zero bits.
    void Decode(std::string_view AIn, int AStartPos = 1, int ABytes = -1) override;

    // The 64 characters; position k stands for the value k.
    std::string_view CodingTable() const { return FCodingTable; }
    char FillChar() const { return FFillChar; }
    void SetFillChar(char AValue);

    // Off (the default): each Decode call has written all its bytes when it
    // returns. On: decoded bytes are collected across calls and written in
    // large blocks, when a block is full and at EndDecode, which is then
    // required; a call that throws adds none of its bytes still held.
    // BeginDecode drops bytes held from an unfinished decoding.
    void SetCollectOutput(bool AValue) { FCollectOutput = AValue; }
    void BeginDecode(TStream& AStream) override;
    // Writes the bytes still held; throws the stream's errors.
    void EndDecode() override;

protected:
    TIdDecoder4to3(std::string_view ACodingTable, char AFillChar);

    // The group loop on raw bytes. Returns true when a fill group ended it
    // (ABytes = -1 only). Writes in blocks as it goes (see SetCollectOutput).
    // With AForeignAt (ABytes = -1 only), the first group that holds a
    // character outside the alphabet (the fill included) is not decoded:
    // *AForeignAt is its offset, else the length of the whole groups.
    bool DecodeGroups(const unsigned char* AIn, std::size_t ALength, int64_t ABytes,
                      std::size_t* AForeignAt = nullptr);

    // Per character: its 6-bit value; kOther set for characters outside the
    // alphabet and for the fill character; kRange for 0 and 128..255.
    static constexpr uint8_t kOther = 0x40;
    static constexpr uint8_t kRange = 0x80;
    // Value of one character for the count of a UUE/XXE line; throws ERangeError.
    uint8_t ValueOf(unsigned char AChar) const;
    bool InAlphabet(unsigned char AChar) const { return (FDecodeTable[AChar] & (kOther | kRange)) == 0; }

private:
    void BuildTable();

    std::string_view FCodingTable;
    char FFillChar;
    std::array<uint8_t, 256> FDecodeTable{};
    // The table is the base64 one with the fill outside the alphabet, which
    // the vector path decodes with the same result.
    bool FVectorTable = false;
    bool FCollectOutput = false;
    std::unique_ptr<unsigned char[]> FBlock;  // collected bytes, allocated on first use
    std::size_t FBlockUsed = 0;
};
