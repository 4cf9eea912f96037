#pragma once
// Bases of the content coders: a decoder turns transfer-encoded text back
// into bytes and appends them to a bound output stream, in call order; an
// encoder turns bytes read from a stream into transfer-safe text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Platform/IdStream.h"

class TIdDecoder {
public:
    TIdDecoder() = default;
    TIdDecoder(const TIdDecoder&) = delete;
    TIdDecoder& operator=(const TIdDecoder&) = delete;
    virtual ~TIdDecoder() = default;

    // Decodes AIn from the 1-based position AStartPos; ABytes = -1 means as
    // many bytes as the text gives. Appends to the bound stream; throws
    // EIdException when no stream is bound, and the decoder's own errors.
    virtual void Decode(std::string_view AIn, int AStartPos = 1, int ABytes = -1) = 0;
    // Binds the output stream (borrowed: it must outlive the decoding).
    virtual void BeginDecode(TStream& AStream) { FStream = &AStream; }
    // Finishes a decoding. Nothing is pending in any decoder here (a line
    // decoder drops the characters it still holds), so it does nothing; the
    // stream stays bound.
    virtual void EndDecode() {}

    // Decodes the whole text into a fresh in-memory stream and returns its
    // bytes. A stream bound before is bound again afterwards, also on failure.
    std::string DecodeToText(std::string_view AIn);

protected:
    // Appends decoded bytes to the bound stream.
    void Output(const void* ABuffer, std::size_t ACount);
    // AIn from the 1-based AStartPos (clamped to the text).
    static std::string_view FromStart(std::string_view AIn, int AStartPos);

    TStream* FStream = nullptr;
};

class TIdEncoder {
public:
    TIdEncoder() = default;
    TIdEncoder(const TIdEncoder&) = delete;
    TIdEncoder& operator=(const TIdEncoder&) = delete;
    virtual ~TIdEncoder() = default;

    // Reads min(ABytes, bytes left) bytes from ASource's position (ABytes < 0:
    // to the end), advancing it, and returns their encoding; no bytes give the
    // empty text. Quoted-printable ignores ABytes and reads to the end. Throws
    // the stream's errors.
    virtual std::string EncodeStream(TStream& ASource, int64_t ABytes = -1) = 0;
    // EncodeStream over the bytes of AText, with no limit.
    std::string EncodeText(std::string_view AText);

protected:
    // Reads until ACount bytes are in ABuffer or the source ends; returns the
    // count read. Sources may hand out fewer bytes per Read than asked.
    static std::size_t ReadUpTo(TStream& ASource, void* ABuffer, std::size_t ACount);
};
