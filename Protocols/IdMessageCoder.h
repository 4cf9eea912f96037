#pragma once
// Part decoders of the message reader: one object per MIME part or UUE/XXE
// block, found by the registry of decoder kinds, reading the part's header and
// body lines from the reader's line source. Message encoders: the writer's
// counterpart, one object per body or attachment.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/IdStrings.h"
#include "Protocols/IdMessageParts.h"

class TIdMessage;
class TIdTCPStream;
class TStream;

class TIdMessageDecoder {
public:
    // AOwner is the message being read (borrowed; it outlives the decoder).
    explicit TIdMessageDecoder(TIdMessage& AOwner);
    virtual ~TIdMessageDecoder();
    TIdMessageDecoder(const TIdMessageDecoder&) = delete;
    TIdMessageDecoder& operator=(const TIdMessageDecoder&) = delete;

    // Decodes the part's content into AOutput; sets AMsgEnd when the message
    // ended. Returns the decoder of the part that follows, if any. Throws the
    // content decoder's errors and the line source's.
    virtual std::unique_ptr<TIdMessageDecoder> ReadPartBody(TStream& AOutput, bool& AMsgEnd) = 0;
    // Reads the part's header lines and decides PartType and Filename.
    virtual void ReadPartHeader() {}

    TIdMessage& Owner() const { return FOwner; }
    // The part's header lines as name=value.
    TStrings Headers;
    TIdMessagePartType PartType = UnknownPart;
    std::string Filename;
    // The line source (owned).
    void SetSourceStream(std::unique_ptr<TIdTCPStream> AStream);
    TIdTCPStream* SourceStream() const { return FSourceStream.get(); }

    // After ReadPartBody failed: the decoder of the part that follows, when the
    // failing decoder had already read up to the next delimiter.
    std::unique_ptr<TIdMessageDecoder> TakeNextAfterFailure() { return std::move(FNextAfterFailure); }

    // PartType and Filename from a content type and a content disposition.
    void ClassifyPart(std::string_view AContentType, std::string_view AContentDisposition);

protected:
    // One line of the part (no length limit; CR LF terminated when ABinary,
    // else LF with a CR before it dropped), dot-unstuffed. False at the
    // message end (the line "."). Throws when there is no source.
    bool ReadLn(std::string& ALine, bool ABinary = false);

    std::unique_ptr<TIdMessageDecoder> FNextAfterFailure;

private:
    TIdMessage& FOwner;
    std::unique_ptr<TIdTCPStream> FSourceStream;
};

// Writes the whole content of one body or attachment as encoded lines; one
// object per part, created by its TIdMessageEncoderInfo.
class TIdMessageEncoder {
public:
    virtual ~TIdMessageEncoder() = default;
    // The attachment's file name and mode, for encodings that carry them;
    // set by the caller before WriteEncoded.
    std::string Filename;
    int PermissionCode = 660;
    // Writes the encoded content as CR LF terminated lines onto ADest. Throws
    // the streams' errors.
    virtual void WriteEncoded(TStream& ASource, TStream& ADest) = 0;
};

// One registered decoder kind.
class TIdMessageDecoderInfo {
public:
    virtual ~TIdMessageDecoderInfo() = default;
    // A new decoder when ALine starts a part of this kind, else null.
    virtual std::unique_ptr<TIdMessageDecoder> DetectStart(TIdMessage& AMsg,
                                                           std::string_view ALine) const = 0;
};

// The process-wide registry, "UUE" then "MIME"; built on first use, read-only after.
class TIdMessageDecoderList {
public:
    static const TIdMessageDecoderInfo* FindDecoder(std::string_view AName);
    // The first decoder any kind (in registration order) returns for ALine.
    static std::unique_ptr<TIdMessageDecoder> DetectStart(TIdMessage& AMsg, std::string_view ALine);

private:
    struct Entry {
        std::string Name;
        std::unique_ptr<TIdMessageDecoderInfo> Info;
    };
    static const std::vector<Entry>& Entries();
};

// The file name of a part, in UTF-8: the "filename" parameter of the
// disposition parameters ADispositionParams (the text after the disposition
// type's ";"), else the "name" parameter of the whole content type. Each in
// its RFC 2231 form (filename*=, filename*0*= ...) when present, else plain:
// quoted or up to ";", raw bytes that are not UTF-8 read as the content type's
// charset (else windows-1252), encoded words decoded. Parameters match by
// whole name only. Cleaned to a single path component. Never throws.
std::string PartFileName(std::string_view AContentType, std::string_view ADispositionParams);
// The text after the last "/" or "\", with \ / : * ? " < > | and the control
// bytes 0-31 and 127 replaced by "_"; "." and ".." become "_" and "__".
std::string CleanFileName(std::string_view AName);
