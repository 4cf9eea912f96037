#pragma once
// BinHex 4.0 blocks: colon-framed four-to-three text, run-length coded, with
// a file header; the data fork (or, when that is empty, the resource fork)
// is the output. Decoded as a stream: nothing but the header and one output
// block is held, whatever the size of the block or of its runs. Written as a
// stream too, with a data fork only and no runs compressed.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Platform/IdException.h"
#include "Protocols/IdCoder3to4.h"

// A BinHex block without its starting or terminating colon.
class EIdMissingColon : public EIdException {
public:
    using EIdException::EIdException;
};

// A BinHex header or fork length pointing beyond the decoded bytes.
class EIdBinHexLengthError : public EIdException {
public:
    using EIdException::EIdException;
};

class TIdDecoderBinHex4 : public TIdDecoder4to3 {
public:
    TIdDecoderBinHex4();
    static constexpr std::string_view kCodingTable =
        "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";

    // Decodes one whole block (the part's lines joined without line ends):
    // DecodeText on the text from AStartPos, then FinishBlock. ABytes is not
    // used.
    void Decode(std::string_view AIn, int AStartPos = 1, int ABytes = -1) override;

    // Starts a new block on the stream (borrowed).
    void BeginDecode(TStream& AStream) override;
    // Feeds the next piece of the block, in order; pieces may split lines and
    // groups anywhere. Text before the first ":" and after the second is
    // ignored, CR and LF inside are skipped. Bytes of the output fork are
    // written as they are produced, never more than the header's fork length.
    // Throws ERangeError for a character with code 0 or above 127 in a group,
    // and the stream's errors.
    void DecodeText(std::string_view APiece);
    // Ends the block: throws EIdMissingColon without the first or the second
    // ":", EIdBinHexLengthError when the header or the fork runs past the
    // decoded bytes (bytes already written stay written; callers discard
    // them). Names, types, flags and checksums are not verified.
    void FinishBlock();

private:
    void Reset();
    void Expand(unsigned char AByte);
    // AByte ACount times at the next positions of the expanded data.
    void Emit(unsigned char AByte, uint64_t ACount);
    void Flush();

    enum TFrame { kBeforeBlock, kInBlock, kAfterBlock } FFrame = kBeforeBlock;
    bool FCollected = false;  // a character between the colons
    bool FFillSeen = false;   // a fill group ended the decoding
    char FGroup[4] = {};
    int FGroupUsed = 0;
    bool FMarker = false;  // a run marker waits for its count
    int FLast = -1;        // last expanded byte, -1 before the first
    uint64_t FPos = 0;     // bytes expanded so far
    std::string FHeader;   // the header's bytes, until complete
    bool FHeaderDone = false;
    uint64_t FForkStart = 0, FForkEnd = 0;
    std::unique_ptr<unsigned char[]> FOut;
    std::size_t FOutUsed = 0;
};

// Three-to-four encoding over the BinHex alphabet. BinHex text is padded to
// whole groups with zero bytes, so its fill "=" never occurs there.
class TIdEncoderBinHex4 : public TIdEncoder3to4 {
public:
    TIdEncoderBinHex4();
};

// Writes one BinHex 4.0 file onto ADest: the line "(This file must be
// converted with BinHex 4.0)", then the colon-framed text in lines of 64
// characters, each followed by CR LF. The file holds the name AFileName (its
// first 255 characters) and, as its data fork, the bytes from ASource's
// position to its end; their count is taken from ASource's Size up front and
// the content is streamed, never held whole. Each block is followed by its
// CRC; every 0x90 is written as 0x90 0x00. Throws EIdStreamError "Stream
// read error" when ASource delivers fewer bytes than its size said,
// EIdBinHexLengthError for 4 GB of content or more, and the streams' errors.
void EncodeBinHexFile(const std::string& AFileName, TStream& ASource, TStream& ADest);
