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

// A part's output. The line break after the last line written waits for the
// next line: before a delimiter it belongs to the delimiter (RFC 2046 5.1.1).
struct TPartOutput {
    TStream& Stream;
    bool PendingBreak = false;

    void WriteBreak() {
        if (PendingBreak) Stream.WriteBuffer("\r\n", 2);
        PendingBreak = false;
    }
};

// How one transfer encoding turns a part's lines into its content. Lines
// arrive in pieces of at most 16384 bytes.
class TPartContent {
public:
    virtual ~TPartContent() = default;
    // The decoder must see each line whole: its pieces joined, CR LF appended.
    virtual bool WholeLines() const { return false; }
    // Lines that need no dot rule may be taken straight from the reader's block.
    virtual bool TakesPlainLines() const { return false; }
    // The input may be undecodable; a text part then keeps the lines as read.
    virtual bool MayFail() const { return false; }
    virtual void Piece(std::string_view APiece, bool ALineStart, bool ALineEnd) = 0;
    // After the last line; throws what the decoder finds wrong at the end.
    virtual void Finish() {}
};

class TCopyContent final : public TPartContent {
public:
    explicit TCopyContent(TPartOutput& AOut) : FOut(AOut) {}
    void Piece(std::string_view APiece, bool ALineStart, bool ALineEnd) override {
        if (ALineStart) FOut.WriteBreak();
        FOut.Stream.WriteBuffer(APiece.data(), APiece.size());
        FOut.PendingBreak = ALineEnd;
    }

private:
    TPartOutput& FOut;
};

class TBase64Content final : public TPartContent {
public:
    explicit TBase64Content(TPartOutput& AOut) {
        // One decoded line is small; the part's file gets large blocks instead.
        FDecoder.SetCollectOutput(true);
        FDecoder.SetLenient(true);
        FDecoder.BeginDecode(AOut.Stream);
    }
    bool TakesPlainLines() const override { return true; }
    void Piece(std::string_view APiece, bool, bool) override {
        if (!APiece.empty()) FDecoder.DecodeLine(APiece);
    }
    void Finish() override { FDecoder.EndDecode(); }

private:
    TIdDecoderMIMELineByLine FDecoder;
};

class TQuotedPrintableContent final : public TPartContent {
public:
    explicit TQuotedPrintableContent(TPartOutput& AOut) : FOut(AOut) { FDecoder.BeginDecode(AOut.Stream); }
    bool WholeLines() const override { return true; }
    void Piece(std::string_view ALine, bool, bool) override {
        FOut.WriteBreak();
        FOut.PendingBreak = FDecoder.DecodeHoldingBreak(ALine);
    }
    void Finish() override { FDecoder.EndDecode(); }

private:
    TPartOutput& FOut;
    TIdDecoderQuotedPrintable FDecoder;
};

class TBinHexContent final : public TPartContent {
public:
    explicit TBinHexContent(TPartOutput& AOut) { FDecoder.BeginDecode(AOut.Stream); }
    bool MayFail() const override { return true; }
    void Piece(std::string_view APiece, bool, bool) override { FDecoder.DecodeText(APiece); }
    void Finish() override {
        FDecoder.FinishBlock();
        FDecoder.EndDecode();
    }

private:
    TIdDecoderBinHex4 FDecoder;
};

template <typename T>
std::unique_ptr<TPartContent> MakeContent(TPartOutput& AOut) {
    return std::make_unique<T>(AOut);
}

struct TTransferDecoding {
    std::string_view Name;  // compared case-insensitively
    std::unique_ptr<TPartContent> (*Make)(TPartOutput& AOut);
};

// Every other name (none, 7bit, 8bit, binary, unknown ones) copies the lines.
constexpr TTransferDecoding kTransferDecodings[] = {
    {"base64", &MakeContent<TBase64Content>},
    {"quoted-printable", &MakeContent<TQuotedPrintableContent>},
    {"binhex40", &MakeContent<TBinHexContent>},
};

std::unique_ptr<TPartContent> MakePartContent(std::string_view AEncoding, TPartOutput& AOut) {
    for (const TTransferDecoding& d : kTransferDecodings)
        if (Id::TextIsSame(AEncoding, d.Name)) return d.Make(AOut);
    return std::make_unique<TCopyContent>(AOut);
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
    TPartOutput out{AOutput};
    const std::unique_ptr<TPartContent> content = MakePartContent(encoding, out);
    const bool wholeLines = content->WholeLines();
    const bool binary = Id::TextIsSame(encoding, "binary");
    const std::string_view terminator = binary ? "\r\n" : "\n";
    const bool noBoundary = FMIMEBoundary.empty();
    TIdTCPStream* source = SourceStream();
    if (!source && !FFirstLineRead) throw EIdException("Not Connected");
    // Lines that mostly lie whole in the reader's block and need no dot rule
    // are taken from there directly.
    TIdIOHandlerStreamMsg* plain =
        content->TakesPlainLines() && !binary && source ? source->MsgHandler() : nullptr;

    std::unique_ptr<TIdMessageDecoder> next;
    std::string wholeLine;
    std::string_view line;
    TStream* raw = content->MayFail() ? FRawCopy : nullptr;
    bool rawStarted = false;
    auto rawCopy = [&](std::string_view APiece, bool ALineStart) {
        if (ALineStart && rawStarted) raw->WriteBuffer("\r\n", 2);
        raw->WriteBuffer(APiece.data(), APiece.size());
        rawStarted = true;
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
        if (wholeLines) {
            wholeLine = line;
            while (!complete) {
                source->ReadMessageLineView(line, complete, false, terminator);
                wholeLine += line;
            }
            wholeLine += "\r\n";
            guarded([&] { content->Piece(wholeLine, true, true); });
            continue;
        }
        if (raw) rawCopy(line, true);
        guarded([&] { content->Piece(line, true, complete); });
        while (!complete) {
            source->ReadMessageLineView(line, complete, false, terminator);
            if (raw) rawCopy(line, false);
            guarded([&] { content->Piece(line, false, complete); });
        }
    }
    // A single entity keeps its last line break; a part loses it, also when
    // the message end cut it off before its delimiter.
    if (noBoundary) {
        guarded([&] { out.WriteBreak(); });
    } else {
        FHeldLineBreak = out.PendingBreak && !binary;
        out.PendingBreak = false;
    }
    guarded([&] { content->Finish(); });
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
