#pragma once
// BinHex 4.0 blocks: colon-framed four-to-three text, run-length coded, with
// a file header; the data fork (or, when that is empty, the resource fork)
// is the output.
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
    // text before the first ":" is ignored, CR and LF inside are skipped.
    // Throws EIdMissingColon without the first or the second ":",
    // EIdBinHexLengthError when the header or fork runs past the decoded
    // bytes, ERangeError for a character with code 0 or above 127. Names,
    // types, flags and checksums are not verified. ABytes is not used.
    void Decode(std::string_view AIn, int AStartPos = 1, int ABytes = -1) override;
};
