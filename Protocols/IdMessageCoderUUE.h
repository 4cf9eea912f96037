#pragma once
// The part decoder for a UUE or XXE block inside a plain body: from the line
// after "begin <mode> <name>" to the line "end".
#include <memory>
#include <string>

#include "Protocols/IdMessageCoder.h"

class TIdMessageDecoderUUE : public TIdMessageDecoder {
public:
    using TIdMessageDecoder::TIdMessageDecoder;

    // Decodes the block's lines into AOutput; the first line picks UUE (a
    // character from blank to "U") or XXE ("h"); anything else throws
    // EIdException "Unrecognized UUE encoding scheme.". Never returns a next decoder.
    std::unique_ptr<TIdMessageDecoder> ReadPartBody(TStream& AOutput, bool& AMsgEnd) override;

    // "UUE" or "XXE" once the body was read.
    const std::string& CodingType() const { return FCodingType; }

private:
    std::string FCodingType;
};
