#pragma once
// The part decoder for MIME parts: reads a part header, then the content up
// to the next delimiter of the enclosing multipart, decoding base64,
// quoted-printable or BinHex on the way.
#include <memory>
#include <string>

#include "Protocols/IdMessageCoder.h"

class TIdMessageDecoderMIME : public TIdMessageDecoder {
public:
    // Takes the boundary from the message's BoundaryStack and marks the body
    // as encoded when the message's Content-Transfer-Encoding is set and is
    // none of 8bit, 7bit, binary.
    explicit TIdMessageDecoderMIME(TIdMessage& AOwner);
    // The same with ALine pending as the first body line.
    TIdMessageDecoderMIME(TIdMessage& AOwner, std::string ALine);

    // A decoder for ALine: a delimiter of the current boundary starts a part;
    // with a base64 or quoted-printable message any line starts one (pending).
    static std::unique_ptr<TIdMessageDecoder> DetectStart(TIdMessage& AMsg, std::string_view ALine);

    std::unique_ptr<TIdMessageDecoder> ReadPartBody(TStream& AOutput, bool& AMsgEnd) override;
    void ReadPartHeader() override;

    const std::string& MIMEBoundary() const { return FMIMEBoundary; }
    bool BodyEncoded() const { return FBodyEncoded; }

private:
    std::string FMIMEBoundary;
    bool FBodyEncoded = false;
    std::string FFirstLine;
    bool FFirstLineRead = false;
};
