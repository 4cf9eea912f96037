#pragma once
// Coders that map groups of three bytes to four characters of a 64-character
// alphabet and back (base64, UUE, XXE, BinHex).
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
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
    // the vector path decodes with the same result, on a processor that runs it.
    bool FVectorTable = false;
    bool FCollectOutput = false;
    std::unique_ptr<unsigned char[]> FBlock;  // collected bytes, allocated on first use
    std::size_t FBlockUsed = 0;
};

class TIdEncoder3to4 : public TIdEncoder {
public:
    // Two characters for each 12-bit value, so that a group of three bytes
    // takes two lookups.
    using TPairTable = std::array<std::array<char, 2>, 4096>;

    // The three-to-four encoding of min(ABytes, bytes left) bytes (ABytes <
    // 0: to the end), the last group padded; one text without line breaks.
    std::string EncodeStream(TStream& ASource, int64_t ABytes = -1) override;

    // Appends the encoding of ALength bytes at AIn to AOut. A last group of
    // two bytes ends in one FillChar, one of one byte in two.
    void EncodeBytes(const unsigned char* AIn, std::size_t ALength, std::string& AOut) const;
    // The same into AOut, which has room for EncodedLength(ALength)
    // characters; returns the end of what was written.
    char* EncodeTo(const unsigned char* AIn, std::size_t ALength, char* AOut) const;
    static constexpr std::size_t EncodedLength(std::size_t ALength) { return (ALength + 2) / 3 * 4; }

    // Encodes ASource from its position to its end as lines of ALineBytes
    // bytes (the last may be shorter), each made by EncodeLine and followed
    // by CR LF, onto ADest. Reads and writes in steps of 1024 lines: one Write
    // per step. An empty source writes nothing. ALineBytes is 1 to 63 and a
    // multiple of 3 (only the last line pads). Throws the streams' errors.
    void WriteLines(TStream& ASource, TStream& ADest, std::size_t ALineBytes) const;

    // The 64 characters; position k stands for the value k.
    std::string_view CodingTable() const { return FCodingTable; }
    // Pads a last incomplete group.
    char FillChar() const { return FFillChar; }

    static constexpr TPairTable BuildPairTable(std::string_view ACodingTable) {
        TPairTable pairs{};
        for (std::size_t v = 0; v < pairs.size(); ++v)
            pairs[v] = {ACodingTable[v >> 6], ACodingTable[v & 63]};
        return pairs;
    }

protected:
    // ACodingTable holds 64 characters and APairs is its BuildPairTable;
    // both are borrowed and must live as long as the encoder (constants).
    TIdEncoder3to4(std::string_view ACodingTable, char AFillChar, const TPairTable& APairs);

    // One line of WriteLines without its line end, into AOut (room for
    // EncodedLength(ALength) + 1 characters); returns the end.
    virtual char* EncodeLine(const unsigned char* AIn, std::size_t ALength, char* AOut) const {
        return EncodeTo(AIn, ALength, AOut);
    }

private:
    std::string_view FCodingTable;
    char FFillChar;
    const TPairTable& FPairs;
};
