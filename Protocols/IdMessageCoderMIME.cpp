#include "Protocols/IdMessageCoderMIME.h"

#include <exception>

#include "Platform/IdGlobal.h"
#include "Protocols/IdCoderBinHex4.h"
#include "Protocols/IdCoderMIME.h"
#include "Protocols/IdCoderQuotedPrintable.h"
#include "Protocols/IdIOHandlerStreamMsg.h"
#include "Protocols/IdMessage.h"
#include "Protocols/IdTCPStream.h"

namespace {

bool IsPlainEncoding(std::string_view AValue) {
    return Id::TextIsSame(AValue, "8bit") || Id::TextIsSame(AValue, "7bit") ||
           Id::TextIsSame(AValue, "binary");
}

}  // namespace

TIdMessageDecoderMIME::TIdMessageDecoderMIME(TIdMessage& AOwner)
    : TIdMessageDecoder(AOwner), FMIMEBoundary(AOwner.BoundaryStack.CurrentBoundary()) {
    const std::string& cte = AOwner.ContentTransferEncoding;
    FBodyEncoded = !cte.empty() && !IsPlainEncoding(cte);
}

TIdMessageDecoderMIME::TIdMessageDecoderMIME(TIdMessage& AOwner, std::string ALine)
    : TIdMessageDecoderMIME(AOwner) {
    FFirstLine = std::move(ALine);
    FFirstLineRead = true;
}

std::unique_ptr<TIdMessageDecoder> TIdMessageDecoderMIME::DetectStart(TIdMessage& AMsg,
                                                                      std::string_view ALine) {
    std::string boundary = AMsg.BoundaryStack.CurrentBoundary();
    if (boundary.empty()) return nullptr;
    if (ALine.size() == boundary.size() + 2 && ALine.substr(0, 2) == "--" &&
        Id::TextIsSame(ALine.substr(2), boundary))
        return std::make_unique<TIdMessageDecoderMIME>(AMsg);
    if (Id::TextIsSame(AMsg.ContentTransferEncoding, "base64") ||
        Id::TextIsSame(AMsg.ContentTransferEncoding, "quoted-printable"))
        return std::make_unique<TIdMessageDecoderMIME>(AMsg, std::string(ALine));
    return nullptr;
}

void TIdMessageDecoderMIME::ReadPartHeader() {
    TIdMessage& msg = Owner();
    if (FBodyEncoded) {
        ClassifyPart(msg.ContentType, msg.ContentDisposition);
        return;
    }
    std::string line;
    for (;;) {
        if (!ReadLn(line)) {
            PartType = UnknownPart;
            return;
        }
        if (line.empty()) break;
        if (line[0] == ' ' || line[0] == '\t') {
            if (Headers.Count() > 0) {
                std::string& previous = Headers[Headers.Count() - 1];
                previous += ' ';
                previous.append(line, 1);
            } else
                Headers.Add(line.substr(1));
            continue;
        }
        std::size_t colon = line.find(':');
        if (colon == std::string::npos) {
            Headers.Add(line);
            continue;
        }
        std::size_t nameEnd = colon, valueStart = colon + 1;
        while (nameEnd > 0 && (line[nameEnd - 1] == ' ' || line[nameEnd - 1] == '\t')) --nameEnd;
        while (valueStart < line.size() && (line[valueStart] == ' ' || line[valueStart] == '\t'))
            ++valueStart;
        Headers.Add(line.substr(0, nameEnd) + "=" + line.substr(valueStart));
    }
    std::string contentType = Headers.Values("Content-Type");
    if (Id::TextStartsWith(contentType, "multipart/")) {
        std::string b = TIdMIMEBoundary::FindBoundary(contentType);
        if (!b.empty()) {
            msg.BoundaryStack.PushBoundary(b, msg.Parts().Count());
            FMIMEBoundary = b;
        } else {
            msg.BoundaryStack.PushBoundary(FMIMEBoundary, msg.Parts().Count());
        }
    }
    ClassifyPart(contentType, Headers.Values("Content-Disposition"));
}

std::unique_ptr<TIdMessageDecoder> TIdMessageDecoderMIME::ReadPartBody(TStream& AOutput, bool& AMsgEnd) {
    TIdMessage& msg = Owner();
    std::string encoding;
    if (FBodyEncoded) {
        encoding = msg.ContentTransferEncoding;
    } else {
        encoding = Headers.Values("Content-Transfer-Encoding");
        if (encoding.empty() &&
            Id::TextStartsWith(Headers.Values("Content-Type"), "application/mac-binhex40"))
            encoding = "binhex40";
    }
    enum { kCopy, kBase64, kQP, kBinHex } kind = kCopy;
    std::unique_ptr<TIdDecoder> decoder;
    TIdDecoderMIMELineByLine* base64 = nullptr;
    TIdDecoderBinHex4* binhex = nullptr;
    if (Id::TextIsSame(encoding, "base64")) {
        kind = kBase64;
        auto lines = std::make_unique<TIdDecoderMIMELineByLine>();
        // One decoded line is small; the part's file gets large blocks instead.
        lines->SetCollectOutput(true);
        base64 = lines.get();
        decoder = std::move(lines);
    } else if (Id::TextIsSame(encoding, "quoted-printable")) {
        kind = kQP;
        decoder = std::make_unique<TIdDecoderQuotedPrintable>();
    } else if (Id::TextIsSame(encoding, "binhex40")) {
        kind = kBinHex;
        auto block = std::make_unique<TIdDecoderBinHex4>();
        binhex = block.get();
        decoder = std::move(block);
    }
    if (decoder) decoder->BeginDecode(AOutput);
    const bool binary = Id::TextIsSame(encoding, "binary");
    const std::string_view terminator = binary ? "\r\n" : "\n";
    const bool noBoundary = FMIMEBoundary.empty();
    const std::string delimiter = "--" + FMIMEBoundary;
    TIdTCPStream* source = SourceStream();
    if (!source && !FFirstLineRead) throw EIdException("Not Connected");
    // Base64 lines mostly lie whole in the reader's block and need no dot
    // rule: they are taken from there directly.
    TIdIOHandlerStreamMsg* plain = base64 && !binary && source ? source->MsgHandler() : nullptr;

    std::unique_ptr<TIdMessageDecoder> next;
    std::string qpLine;
    std::string_view line;
    bool firstCopied = true;
    // Content arrives in pieces of at most 16384 bytes; only the line types
    // that must see a whole line (quoted-printable) join them.
    auto content = [&](std::string_view APiece, bool ALineStart, bool ALineEnd) {
        switch (kind) {
            case kQP:
                break;
            case kBase64:
                if (!APiece.empty()) base64->DecodeLine(APiece);
                break;
            case kBinHex:
                binhex->DecodeText(APiece);
                break;
            case kCopy:
                if (binary && !noBoundary) {
                    if (ALineStart && !firstCopied) AOutput.WriteBuffer("\r\n", 2);
                    AOutput.WriteBuffer(APiece.data(), APiece.size());
                    firstCopied = false;
                } else {
                    AOutput.WriteBuffer(APiece.data(), APiece.size());
                    if (ALineEnd) AOutput.WriteBuffer("\r\n", 2);
                }
                break;
        }
    };
    // When the content cannot be decoded, the rest of the part is skipped up to
    // its delimiter, so that neither its lines nor the parts after it are lost
    // to the message body; the error is raised once the part is over.
    std::exception_ptr failure;
    auto guarded = [&](auto&& AStep) {
        if (failure) return;
        try {
            AStep();
        } catch (const std::exception&) {
            failure = std::current_exception();
        }
    };
    for (;;) {
        bool complete = true;
        if (FFirstLineRead) {
            FFirstLineRead = false;
            line = FFirstLine;
            if (line == ".") {
                AMsgEnd = true;
                break;
            }
        } else if (plain && plain->NextPlainLine(line)) {
        } else if (!source->ReadMessageLineView(line, complete, true, terminator)) {
            AMsgEnd = true;
            break;
        }
        if (!noBoundary && complete && line.size() >= delimiter.size() && line[0] == '-' && line[1] == '-') {
            if (line.size() == delimiter.size() && Id::TextIsSame(line, delimiter)) {
                next = std::make_unique<TIdMessageDecoderMIME>(msg);
                break;
            }
            if (line.size() == delimiter.size() + 2 && Id::TextIsSame(line, delimiter + "--")) {
                msg.BoundaryStack.PopBoundary();
                break;
            }
        }
        if (kind == kQP) {
            qpLine = line;
            while (!complete) {
                source->ReadMessageLineView(line, complete, false, terminator);
                qpLine += line;
            }
            qpLine += "\r\n";
            guarded([&] { decoder->Decode(qpLine); });
            continue;
        }
        guarded([&] { content(line, true, complete); });
        while (!complete) {
            source->ReadMessageLineView(line, complete, false, terminator);
            guarded([&] { content(line, false, complete); });
        }
    }
    if (kind == kBinHex) guarded([&] { binhex->FinishBlock(); });
    if (decoder) guarded([&] { decoder->EndDecode(); });
    if (failure) {
        FNextAfterFailure = std::move(next);
        std::rethrow_exception(failure);
    }
    return next;
}
