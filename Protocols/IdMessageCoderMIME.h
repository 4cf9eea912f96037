#pragma once
// The part decoder for MIME parts: reads a part header, then the content up
// to the next delimiter of the enclosing multipart, decoding base64,
// quoted-printable or BinHex on the way. The base64 message encoder.
#include <memory>
#include <string>

#include "Protocols/IdMessageCoder.h"

class TIdMessageDecoderMIME : public TIdMessageDecoder {
public:
    // Takes the boundary from the message's BoundaryStack and marks the body
    // as encoded when the message's BodyTransferEncoding is set and is none
    // of 8bit, 7bit, binary.
    explicit TIdMessageDecoderMIME(TIdMessage& AOwner);
    // The same with ALine pending as the first body line.
    TIdMessageDecoderMIME(TIdMessage& AOwner, std::string ALine);

    // A decoder for ALine: a delimiter of an open boundary starts a part
    // (the boundaries opened above it are closed); with a base64 or
    // quoted-printable message any line starts one (pending).
    static std::unique_ptr<TIdMessageDecoder> DetectStart(TIdMessage& AMsg, std::string_view ALine);

    // The message's Content-Transfer-Encoding as the body is read: none for
    // a multipart message, where only 7bit, 8bit and binary are allowed
    // (RFC 2045 6.4) and anything else is ignored.
    static std::string BodyTransferEncoding(const TIdMessage& AMsg);
    // The message's whole Content-Type value (with its parameters), or its
    // ContentType when the header is missing.
    static std::string EntityContentType(const TIdMessage& AMsg);

    std::unique_ptr<TIdMessageDecoder> ReadPartBody(TStream& AOutput, bool& AMsgEnd) override;
    void ReadPartHeader() override;

    const std::string& MIMEBoundary() const { return FMIMEBoundary; }
    bool BodyEncoded() const { return FBodyEncoded; }

    // After ReadPartBody: the line break after the part's last line was not
    // written, as it belongs to the delimiter that follows (RFC 2046 5.1.1),
    // or the part ran into the message end (unencoded and quoted-printable
    // content only; a single entity keeps it).
    bool HeldLineBreak() const { return FHeldLineBreak; }
    // While ReadPartBody runs with a content decoder that can fail, the
    // part's lines as read go to ARaw (borrowed; null: none), so that a text
    // part keeps its raw text when the content cannot be decoded.
    void SetRawCopy(TStream* ARaw) { FRawCopy = ARaw; }
    // ReadPartBody failed because the content could not be decoded (not
    // because the lines could not be read).
    bool ContentFailed() const { return FContentFailed; }

private:
    std::string FMIMEBoundary;
    bool FBodyEncoded = false;
    std::string FFirstLine;
    bool FFirstLineRead = false;
    bool FHeldLineBreak = false;
    bool FContentFailed = false;
    TStream* FRawCopy = nullptr;
};

class TIdMessageEncoderMIME : public TIdMessageEncoder {
public:
    // Sets ASource to its start and writes all of it as base64 lines of 76
    // characters (57 bytes; the last line shorter and padded), each followed
    // by CR LF. An empty source writes nothing.
    void WriteEncoded(TStream& ASource, TStream& ADest) override;
};
