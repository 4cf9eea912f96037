/*
 * Finds, sets up and classifies the parts of a message being read. The base decoder reads lines
 * from the stream it owns and sorts each part into text or attachment from its content type and
 * disposition. The free functions work out the part's file name and reduce it to one path
 * component. A registry built once holds the UUE detector and then the MIME detector, and
 * DetectStart returns the decoder from the first one that recognises a line.
 */
#include "Protocols/IdMessageCoder.h"

#include "Platform/IdCharset.h"
#include "Platform/IdGlobal.h"
#include "Protocols/IdCoderHeader.h"
#include "Protocols/IdGlobalProtocols.h"
#include "Protocols/IdMessageCoderMIME.h"
#include "Protocols/IdMessageCoderUUE.h"
#include "Protocols/IdTCPStream.h"

TIdMessageDecoder::TIdMessageDecoder(TIdMessage& AOwner) : FOwner(AOwner) {}
TIdMessageDecoder::~TIdMessageDecoder() = default;

void TIdMessageDecoder::SetSourceStream(std::unique_ptr<TIdTCPStream> AStream) {
    FSourceStream = std::move(AStream);
}

bool TIdMessageDecoder::ReadLn(std::string& ALine, bool ABinary) {
    if (!FSourceStream) throw EIdException("Not Connected");
    // Binary parts end lines only at CR LF, so a lone LF inside binary content stays part of the
    // line.
    return FSourceStream->ReadMessageLine(ALine, ABinary ? "\r\n" : "\n", 0);
}

void TIdMessageDecoder::ClassifyPart(std::string_view AContentType, std::string_view AContentDisposition) {
    // Without a ";" the substr takes the whole disposition as its type and the parameters stay
    // empty.
    std::size_t semi = AContentDisposition.find(';');
    std::string_view dispType = AContentDisposition.substr(0, semi);
    std::string_view params =
        semi == std::string_view::npos ? std::string_view() : AContentDisposition.substr(semi + 1);
    std::string name = PartFileName(AContentType, params);
    // A file name alone makes an attachment, so "inline; filename=a.txt" on text/plain gives
    // AttachmentPart with Filename "a.txt". Only the first branch sets Filename, so a nameless
    // non-text part keeps whatever Filename held before.
    if (Id::TextIsSame(dispType, "attachment") || !name.empty()) {
        PartType = AttachmentPart;
        Filename = name;
    } else if (Id::TextStartsWith(AContentType, "text/") || Id::TextStartsWith(AContentType, "multipart/")) {
        PartType = TextPart;
    } else {
        PartType = AttachmentPart;
    }
}

namespace {

// One parameter's name: its RFC 2231 form first (what clients write for
// names that are not ASCII), else the plain form; raw bytes that are not
// UTF-8 read as the part's charset, encoded words decoded.
std::string NameParam(const std::vector<TIdHeaderParam>& AParams, std::string_view AName,
                      std::string_view ACharset) {
    // The RFC 2231 form wins whenever it yields anything, so the plain parameter is read only as a
    // fallback.
    std::string n = ExtendedHeaderParam(AParams, AName, ACharset);
    if (!n.empty()) return n;
    n = FindHeaderParam(AParams, AName);
    if (n.empty()) return n;
    std::string text;
    // Raw ISO-2022-JP passes as UTF-8 byte by byte; its escapes say what it is.
    if (n.find('\x1b') == std::string::npos ||
        !Id::CharsetToUtf8(ACharset.empty() ? std::string_view("ISO-2022-JP") : ACharset, n, text))
        text = Id::BytesToUtf8(n, ACharset);
    return DecodeHeaderWords(text);
}

}  // namespace

std::string PartFileName(std::string_view AContentType, std::string_view ADispositionParams) {
    const std::vector<TIdHeaderParam> typeParams = HeaderParams(AContentType);
    const std::string charset = FindHeaderParam(typeParams, "charset");
    // The disposition's filename outranks the content type's name, and both are read with the
    // content type's charset.
    std::string n = NameParam(ParseHeaderParams(ADispositionParams), "filename", charset);
    if (n.empty()) n = NameParam(typeParams, "name", charset);
    return CleanFileName(n);
}

std::string CleanFileName(std::string_view AName) {
    // Only the last component survives, for example "C:\tmp\a.txt" becomes "a.txt", and a name
    // ending in a separator becomes empty.
    std::size_t p = AName.find_last_of("/\\");
    std::string r(p == std::string_view::npos ? AName : AName.substr(p + 1));
    for (char& c : r) {
        const auto b = static_cast<unsigned char>(c);
        // Control bytes would reach the file system and every console that shows the name.
        if (b < 32 || b == 127 || std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) c = '_';
    }
    // "." and ".." name folders, not files: the name must stay one file inside its folder.
    if (r == "." || r == "..") r.assign(r.size(), '_');
    return r;
}

namespace {

class TIdMessageDecoderInfoUUE : public TIdMessageDecoderInfo {
public:
    std::unique_ptr<TIdMessageDecoder> DetectStart(TIdMessage& AMsg, std::string_view ALine) const override {
        // The line needs "begin ", a three-character mode at offsets 6 to 8 and a space at 9. For
        // example "begin 644 x.bin" gives mode 644 and the name "x.bin", while a mode that is zero
        // or not a number rejects the line.
        if (ALine.size() < 10 || !Id::TextStartsWith(ALine, "begin ") || ALine[9] != ' ') return nullptr;
        int64_t mode = 0;
        if (!Id::TryStrToInt(Id::Trim(ALine.substr(6, 3)), mode) || mode <= 0) return nullptr;
        auto d = std::make_unique<TIdMessageDecoderUUE>(AMsg);
        d->PartType = AttachmentPart;
        d->Filename = CleanFileName(Id::BytesToUtf8(ALine.substr(10)));
        return d;
    }
};

class TIdMessageDecoderInfoMIME : public TIdMessageDecoderInfo {
public:
    std::unique_ptr<TIdMessageDecoder> DetectStart(TIdMessage& AMsg, std::string_view ALine) const override {
        return TIdMessageDecoderMIME::DetectStart(AMsg, ALine);
    }
};

}  // namespace

const std::vector<TIdMessageDecoderList::Entry>& TIdMessageDecoderList::Entries() {
    // The static local is built on the first call only. Its order decides which detector wins when
    // both would accept a line.
    static const std::vector<Entry> entries = [] {
        std::vector<Entry> e;
        e.push_back(Entry{"UUE", std::make_unique<TIdMessageDecoderInfoUUE>()});
        e.push_back(Entry{"MIME", std::make_unique<TIdMessageDecoderInfoMIME>()});
        return e;
    }();
    return entries;
}

const TIdMessageDecoderInfo* TIdMessageDecoderList::FindDecoder(std::string_view AName) {
    for (const Entry& e : Entries())
        if (Id::TextIsSame(e.Name, AName)) return e.Info.get();
    return nullptr;
}

std::unique_ptr<TIdMessageDecoder> TIdMessageDecoderList::DetectStart(TIdMessage& AMsg,
                                                                      std::string_view ALine) {
    for (const Entry& e : Entries())
        if (auto d = e.Info->DetectStart(AMsg, ALine)) return d;
    return nullptr;
}
