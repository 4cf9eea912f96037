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
    const std::string cte = BodyTransferEncoding(AOwner);
    FBodyEncoded = !cte.empty() && !IsPlainEncoding(cte);
}

TIdMessageDecoderMIME::TIdMessageDecoderMIME(TIdMessage& AOwner, std::string ALine)
    : TIdMessageDecoderMIME(AOwner) {
    FFirstLine = std::move(ALine);
    FFirstLineRead = true;
}

std::string TIdMessageDecoderMIME::BodyTransferEncoding(const TIdMessage& AMsg) {
    return Id::TextStartsWith(AMsg.ContentType, "multipart/") ? std::string() : AMsg.ContentTransferEncoding;
}

std::string TIdMessageDecoderMIME::EntityContentType(const TIdMessage& AMsg) {
    std::string value = AMsg.RawHeaders.ValueOf("Content-Type");
    return value.empty() ? AMsg.ContentType : value;
}

std::unique_ptr<TIdMessageDecoder> TIdMessageDecoderMIME::DetectStart(TIdMessage& AMsg,
                                                                      std::string_view ALine) {
    if (AMsg.BoundaryStack.CurrentBoundary().empty()) return nullptr;
    bool closing = false;
    const int depth = AMsg.BoundaryStack.FindDelimiter(ALine, closing);
    if (depth >= 0 && !closing) {
        for (int k = 0; k < depth; ++k) AMsg.BoundaryStack.PopBoundary();
        return std::make_unique<TIdMessageDecoderMIME>(AMsg);
    }
    const std::string cte = BodyTransferEncoding(AMsg);
    if (Id::TextIsSame(cte, "base64") || Id::TextIsSame(cte, "quoted-printable"))
        return std::make_unique<TIdMessageDecoderMIME>(AMsg, std::string(ALine));
    return nullptr;
}

void TIdMessageDecoderMIME::ReadPartHeader() {
    TIdMessage& msg = Owner();
    if (FBodyEncoded) {
        ClassifyPart(EntityContentType(msg), msg.ContentDisposition);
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
    FHeldLineBreak = false;
    FContentFailed = false;
    std::string encoding;
    if (FBodyEncoded) {
        encoding = BodyTransferEncoding(msg);
    } else {
        encoding = Headers.Values("Content-Transfer-Encoding");
        if (encoding.empty() &&
            Id::TextStartsWith(Headers.Values("Content-Type"), "application/mac-binhex40"))
            encoding = "binhex40";
        // A multipart entity is never transfer-encoded itself (RFC 2045 6.4).
        if (Id::TextStartsWith(Headers.Values("Content-Type"), "multipart/")) encoding.clear();
    }
    enum { kCopy, kBase64, kQP, kBinHex } kind = kCopy;
    std::unique_ptr<TIdDecoder> decoder;
    TIdDecoderMIMELineByLine* base64 = nullptr;
    TIdDecoderQuotedPrintable* quotedPrintable = nullptr;
    TIdDecoderBinHex4* binhex = nullptr;
    if (Id::TextIsSame(encoding, "base64")) {
        kind = kBase64;
        auto lines = std::make_unique<TIdDecoderMIMELineByLine>();
        // One decoded line is small; the part's file gets large blocks instead.
        lines->SetCollectOutput(true);
        lines->SetLenient(true);
        base64 = lines.get();
        decoder = std::move(lines);
    } else if (Id::TextIsSame(encoding, "quoted-printable")) {
        kind = kQP;
        auto qp = std::make_unique<TIdDecoderQuotedPrintable>();
        quotedPrintable = qp.get();
        decoder = std::move(qp);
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
    TIdTCPStream* source = SourceStream();
    if (!source && !FFirstLineRead) throw EIdException("Not Connected");
    // Base64 lines mostly lie whole in the reader's block and need no dot
    // rule: they are taken from there directly.
    TIdIOHandlerStreamMsg* plain = base64 && !binary && source ? source->MsgHandler() : nullptr;

    std::unique_ptr<TIdMessageDecoder> next;
    std::string qpLine;
    std::string_view line;
    // The line break after the last content line waits for the next line:
    // before a delimiter it belongs to the delimiter (RFC 2046 5.1.1).
    bool pendingBreak = false;
    auto writeBreak = [&] {
        if (pendingBreak) AOutput.WriteBuffer("\r\n", 2);
        pendingBreak = false;
    };
    // Base64 and quoted-printable never fail on their input; the others may,
    // and a text part then keeps the lines as they came.
    TStream* raw = kind == kBinHex ? FRawCopy : nullptr;
    bool rawStarted = false;
    auto rawCopy = [&](std::string_view APiece, bool ALineStart) {
        if (ALineStart && rawStarted) raw->WriteBuffer("\r\n", 2);
        raw->WriteBuffer(APiece.data(), APiece.size());
        rawStarted = true;
    };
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
                if (ALineStart) writeBreak();
                AOutput.WriteBuffer(APiece.data(), APiece.size());
                pendingBreak = ALineEnd;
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
        if (!noBoundary && complete && line.size() > 2 && line[0] == '-' && line[1] == '-') {
            // A delimiter of an enclosing multipart also ends every multipart
            // opened inside it.
            bool closing = false;
            if (const int depth = msg.BoundaryStack.FindDelimiter(line, closing); depth >= 0) {
                for (int k = 0; k < depth; ++k) msg.BoundaryStack.PopBoundary();
                if (closing)
                    msg.BoundaryStack.PopBoundary();
                else
                    next = std::make_unique<TIdMessageDecoderMIME>(msg);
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
            guarded([&] {
                writeBreak();
                pendingBreak = quotedPrintable->DecodeHoldingBreak(qpLine);
            });
            continue;
        }
        if (raw) rawCopy(line, true);
        guarded([&] { content(line, true, complete); });
        while (!complete) {
            source->ReadMessageLineView(line, complete, false, terminator);
            if (raw) rawCopy(line, false);
            guarded([&] { content(line, false, complete); });
        }
    }
    // A single entity keeps its last line break; a part loses it, also when
    // the message end cut it off before its delimiter.
    if (noBoundary) {
        guarded(writeBreak);
    } else {
        FHeldLineBreak = pendingBreak && !binary;
        pendingBreak = false;
    }
    if (kind == kBinHex) guarded([&] { binhex->FinishBlock(); });
    if (decoder) guarded([&] { decoder->EndDecode(); });
    if (failure) {
        FContentFailed = true;
        FNextAfterFailure = std::move(next);
        std::rethrow_exception(failure);
    }
    return next;
}

void TIdMessageEncoderMIME::WriteEncoded(TStream& ASource, TStream& ADest) {
    ASource.SetPosition(0);
    TIdEncoderMIME().WriteLines(ASource, ADest, TIdEncoderMIME::kLineBytes);
}
