#include "Protocols/IdMessageCoderUUE.h"

#include <string_view>

#include "Platform/IdGlobal.h"
#include "Protocols/IdCoderUUE.h"
#include "Protocols/IdCoderXXE.h"

namespace {

constexpr std::string_view kXXEAlphabet = "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// The characters of a line of ACount bytes, the count included.
constexpr std::size_t LineLength(std::size_t ACount) {
    return 1 + (ACount + 2) / 3 * 4;
}

// Whether a first body line is XXE rather than UUE. The alphabets share
// "+", "-", digits and "A" to "U"; where a line fits both, the byte count its
// first character announces in each coding decides which one the line's
// length matches (a short XXE file has no "h" line).
bool IsXXELine(std::string_view ALine) {
    bool uue = true, xxe = true;
    for (char c : ALine) {
        uue = uue && c >= ' ' && c <= '`';
        xxe = xxe && kXXEAlphabet.find(c) != std::string_view::npos;
    }
    if (!uue || !xxe || ALine.empty()) return xxe && !ALine.empty();
    const std::size_t uueCount = std::size_t(ALine[0] - ' ') & 63;
    const std::size_t xxeCount = kXXEAlphabet.find(ALine[0]);
    return ALine.size() == LineLength(xxeCount) && ALine.size() != LineLength(uueCount);
}

}  // namespace

std::unique_ptr<TIdMessageDecoder> TIdMessageDecoderUUE::ReadPartBody(TStream& AOutput, bool& AMsgEnd) {
    std::string line;
    if (!ReadLn(line)) {
        AMsgEnd = true;
        return nullptr;
    }
    if (line.empty()) return nullptr;
    std::unique_ptr<TIdDecoder00E> decoder;
    const char first = line[0];
    if (IsXXELine(line)) {
        decoder = std::make_unique<TIdDecoderXXE>();
        FCodingType = "XXE";
    } else if ((first >= ' ' && first <= 'U') || first == '`') {
        decoder = std::make_unique<TIdDecoderUUE>();
        FCodingType = "UUE";
    } else {
        throw EIdException("Unrecognized UUE encoding scheme.");
    }
    decoder->BeginDecode(AOutput);
    const std::string fill(1, decoder->FillChar());
    for (;;) {
        std::string trimmed = Id::Trim(line);
        if (Id::TextIsSame(trimmed, "end")) break;
        if (!trimmed.empty() && trimmed != fill) decoder->Decode(line);
        if (!ReadLn(line)) {
            AMsgEnd = true;
            break;
        }
    }
    decoder->EndDecode();
    return nullptr;
}

TIdMessageEncoderUUEBase::TIdMessageEncoderUUEBase(std::unique_ptr<TIdEncoder00E> AEncoder)
    : FEncoder(std::move(AEncoder)) {}

void TIdMessageEncoderUUEBase::WriteEncoded(TStream& ASource, TStream& ADest) {
    ASource.SetPosition(0);
    ADest.WriteString("begin " + std::to_string(PermissionCode) + " " + Filename + "\r\n");
    FEncoder->WriteLines(ASource, ADest, TIdEncoder00E::kLineBytes);
    ADest.WriteString(std::string(1, FEncoder->FillChar()) + "\r\nend\r\n");
}

TIdMessageEncoderUUE::TIdMessageEncoderUUE() : TIdMessageEncoderUUEBase(std::make_unique<TIdEncoderUUE>()) {}

TIdMessageEncoderXXE::TIdMessageEncoderXXE() : TIdMessageEncoderUUEBase(std::make_unique<TIdEncoderXXE>()) {}
