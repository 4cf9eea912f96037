/*
 * Shared plumbing of the coders: decoders write through Output to the stream bound by BeginDecode,
 * and the encoder helpers turn streams or texts into EncodeStream calls.
 */
#include "Protocols/IdCoder.h"
#include "Platform/IdScopeExit.h"

std::string TIdDecoder::DecodeToText(std::string_view AIn) {
    TStream* previous = FStream;
    TMemoryStream out;
    BeginDecode(out);
    {
        // EndDecode runs before the earlier stream is bound again, so collected bytes still reach
        // out, also when Decode throws.
        TIdScopeExit restore([&] {
            EndDecode();
            FStream = previous;
        });
        Decode(AIn, 1, -1);
    }
    return std::move(out.Data());
}

void TIdDecoder::Output(const void* ABuffer, std::size_t ACount) {
    if (ACount == 0) return;
    if (FStream == nullptr) throw EIdException("Decoder has no output stream.");
    FStream->WriteBuffer(ABuffer, ACount);
}

std::string_view TIdDecoder::FromStart(std::string_view AIn, int AStartPos) {
    if (AStartPos <= 1) return AIn;
    std::size_t skip = static_cast<std::size_t>(AStartPos - 1);
    // A start past the text gives nothing; AStartPos 3 on "abcd" skips 2 characters and gives
    // "cd".
    return skip >= AIn.size() ? std::string_view() : AIn.substr(skip);
}

std::string TIdEncoder::EncodeText(std::string_view AText) {
    TMemoryStream source{std::string(AText)};
    return EncodeStream(source, -1);
}

std::size_t TIdEncoder::ReadUpTo(TStream& ASource, void* ABuffer, std::size_t ACount) {
    auto* p = static_cast<char*>(ABuffer);
    std::size_t got = 0;
    while (got < ACount) {
        const std::size_t n = ASource.Read(p + got, ACount - got);
        // A Read of zero bytes means the source has ended.
        if (n == 0) break;
        got += n;
    }
    return got;
}
