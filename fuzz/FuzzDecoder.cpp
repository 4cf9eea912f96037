// One content decoder, fed as the message reader feeds it: base64 in pieces
// of a line, quoted-printable one line plus CR LF per call, UUE and XXE one
// line per call, BinHex the whole block at once. The whole-text base64
// decoder also gets a start position and a byte count from the first bytes.
#include <cstddef>
#include <cstdint>

#include "Platform/IdStream.h"
#include "Protocols/IdCoderBinHex4.h"
#include "Protocols/IdCoderMIME.h"
#include "Protocols/IdCoderQuotedPrintable.h"
#include "Protocols/IdCoderUUE.h"
#include "Protocols/IdCoderXXE.h"
#include "fuzz/FuzzSupport.h"

namespace {

void Feed(std::string_view AData, TStream& AOut) {
#if defined(FUZZ_DECODER_BASE64)
    // Byte 0: start position 1..8; byte 1: 0xFF = every group, else a byte count.
    if (AData.size() < 2) return;
    int start = 1 + (static_cast<unsigned char>(AData[0]) & 7);
    int bytes = static_cast<unsigned char>(AData[1]) == 0xFF ? -1 : static_cast<unsigned char>(AData[1]);
    std::string_view text = AData.substr(2);
    TIdDecoderMIME decoder;
    decoder.BeginDecode(AOut);
    decoder.Decode(text, start, bytes);
    decoder.EndDecode();
    std::size_t from = std::min<std::size_t>(text.size(), static_cast<std::size_t>(start - 1));
    std::size_t limit = bytes < 0 ? (text.size() - from) / 4 * 3 : static_cast<std::size_t>(bytes);
    if (static_cast<std::size_t>(AOut.Size()) > limit) fuzz::Fail("base64 gave more bytes than possible");
#elif defined(FUZZ_DECODER_BASE64_LINES)
    TIdDecoderMIMELineByLine decoder;
    decoder.BeginDecode(AOut);
    std::size_t textLength = 0;
    for (const std::string& line : fuzz::SplitLines(AData)) {
        textLength += line.size();
        if (!line.empty()) decoder.Decode(line);
        if (decoder.Kept().size() > 3) fuzz::Fail("more than three characters kept", decoder.Kept());
    }
    decoder.EndDecode();
    if (static_cast<std::size_t>(AOut.Size()) > textLength / 4 * 3)
        fuzz::Fail("base64 gave more bytes than possible");
    // The same lines as part content: foreign characters skipped, a last
    // unfilled group decoded; at most 6 bits per alphabet character.
    TIdDecoderMIMELineByLine lenient;
    lenient.SetLenient(true);
    TMemoryStream lenientOut;
    lenient.BeginDecode(lenientOut);
    std::size_t alphabet = 0;
    for (const std::string& line : fuzz::SplitLines(AData)) {
        for (char c : line) alphabet += TIdDecoderMIME::kCodingTable.find(c) != std::string_view::npos;
        lenient.DecodeLine(line);
        if (lenient.Kept().size() > 3) fuzz::Fail("more than three characters kept", lenient.Kept());
    }
    lenient.EndDecode();
    if (static_cast<std::size_t>(lenientOut.Size()) > alphabet * 6 / 8)
        fuzz::Fail("lenient base64 gave more bytes than possible");
#elif defined(FUZZ_DECODER_QP)
    TIdDecoderQuotedPrintable decoder;
    decoder.BeginDecode(AOut);
    for (const std::string& line : fuzz::SplitLines(AData)) {
        decoder.Decode(line + "\r\n");
        // Holding back the line break leaves everything else as it was.
        TIdDecoderQuotedPrintable check;
        TMemoryStream whole, held;
        check.BeginDecode(whole);
        check.Decode(line + "\r\n");
        check.BeginDecode(held);
        const bool heldBreak = check.DecodeHoldingBreak(line + "\r\n");
        if (held.DataString() + (heldBreak ? "\r\n" : "") != whole.DataString())
            fuzz::Fail("holding back the line break changed the line", line);
    }
    decoder.EndDecode();
#elif defined(FUZZ_DECODER_UUE) || defined(FUZZ_DECODER_XXE)
#if defined(FUZZ_DECODER_UUE)
    TIdDecoderUUE decoder;
#else
    TIdDecoderXXE decoder;
#endif
    decoder.BeginDecode(AOut);
    for (const std::string& line : fuzz::SplitLines(AData)) {
        int64_t before = AOut.Size();
        decoder.Decode(line);
        // a line decodes to at most the 63 bytes its count character can give
        if (AOut.Size() - before > 63) fuzz::Fail("line gave more than 63 bytes", line);
    }
    decoder.EndDecode();
#elif defined(FUZZ_DECODER_BINHEX4)
    std::string block;
    for (const std::string& line : fuzz::SplitLines(AData)) block += line;
    TIdDecoderBinHex4 decoder;
    decoder.BeginDecode(AOut);
    decoder.Decode(block);
    decoder.EndDecode();
#else
#error "define the decoder to fuzz"
#endif
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
    TMemoryStream out;
    try {
        Feed(std::string_view(reinterpret_cast<const char*>(AData), ASize), out);
    } catch (const EIdException&) {
        // the decoders' own errors (range, missing colon, length) are expected
    }
    return 0;
}
