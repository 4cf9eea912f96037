#include "Protocols/IdMessageCoderUUE.h"

#include "Platform/IdGlobal.h"
#include "Protocols/IdCoderUUE.h"
#include "Protocols/IdCoderXXE.h"

std::unique_ptr<TIdMessageDecoder> TIdMessageDecoderUUE::ReadPartBody(TStream& AOutput, bool& AMsgEnd) {
    std::string line;
    if (!ReadLn(line)) {
        AMsgEnd = true;
        return nullptr;
    }
    if (line.empty()) return nullptr;
    std::unique_ptr<TIdDecoder00E> decoder;
    const char first = line[0];
    if (first >= ' ' && first <= 'U') {
        decoder = std::make_unique<TIdDecoderUUE>();
        FCodingType = "UUE";
    } else if (first == 'h') {
        decoder = std::make_unique<TIdDecoderXXE>();
        FCodingType = "XXE";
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
