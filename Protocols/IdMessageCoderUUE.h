#pragma once
// The part decoder for a UUE or XXE block inside a plain body: from the line
// after "begin <mode> <name>" to the line "end"; and the encoders that write
// such a block.
#include <memory>
#include <string>

#include "Protocols/IdCoder00E.h"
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

// Writes one block: "begin <PermissionCode> <Filename>", the content from the
// source's start in lines of 45 bytes led by their count character, a line
// with the fill character alone and "end", each line followed by CR LF.
class TIdMessageEncoderUUEBase : public TIdMessageEncoder {
public:
    void WriteEncoded(TStream& ASource, TStream& ADest) override;
    // The content encoder the lines are made with.
    const TIdEncoder00E& Encoder() const { return *FEncoder; }

protected:
    explicit TIdMessageEncoderUUEBase(std::unique_ptr<TIdEncoder00E> AEncoder);

private:
    std::unique_ptr<TIdEncoder00E> FEncoder;
};

class TIdMessageEncoderUUE : public TIdMessageEncoderUUEBase {
public:
    TIdMessageEncoderUUE();
};

class TIdMessageEncoderXXE : public TIdMessageEncoderUUEBase {
public:
    TIdMessageEncoderXXE();
};
