#include "Protocols/IdMessageCoder.h"

#include "Platform/IdGlobal.h"
#include "Protocols/IdCoderHeader.h"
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
    return FSourceStream->ReadMessageLine(ALine, ABinary ? "\r\n" : "\n", 0);
}

void TIdMessageDecoder::ClassifyPart(std::string_view AContentType, std::string_view AContentDisposition) {
    std::size_t semi = AContentDisposition.find(';');
    std::string_view dispType = AContentDisposition.substr(0, semi);
    std::string_view params =
        semi == std::string_view::npos ? std::string_view() : AContentDisposition.substr(semi + 1);
    std::string name = PartFileName(AContentType, params);
    if (Id::TextIsSame(dispType, "attachment") || !name.empty()) {
        PartType = AttachmentPart;
        Filename = name;
    } else if (Id::TextStartsWith(AContentType, "text/") || Id::TextStartsWith(AContentType, "multipart/")) {
        PartType = TextPart;
    } else {
        PartType = AttachmentPart;
    }
}

std::string PartFileName(std::string_view AContentType, std::string_view ADispositionParams) {
    std::string n;
    std::string up = Id::UpperCase(ADispositionParams);
    if (std::size_t p = up.find("FILENAME="); p != std::string::npos)
        n = Id::Trim(ADispositionParams.substr(p + 9));
    if (n.empty()) {
        up = Id::UpperCase(AContentType);
        if (std::size_t p = up.find("NAME="); p != std::string::npos)
            n = Id::Trim(AContentType.substr(p + 5));
    }
    if (n.empty()) return {};
    if (n[0] == '"') {
        std::size_t q = n.find('"', 1);
        n = n.substr(1, q == std::string::npos ? std::string::npos : q - 1);
    } else {
        n = n.substr(0, n.find(';'));
    }
    return CleanFileName(DecodeHeaderWords(n));
}

std::string CleanFileName(std::string_view AName) {
    std::size_t p = AName.find_last_of("/\\");
    std::string r(p == std::string_view::npos ? AName : AName.substr(p + 1));
    for (char& c : r)
        if (c == '\0' || std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) c = '_';
    // "." and ".." name folders, not files: the name must stay one file inside its folder.
    if (r == "." || r == "..") r.assign(r.size(), '_');
    return r;
}

namespace {

class TIdMessageDecoderInfoUUE : public TIdMessageDecoderInfo {
public:
    std::unique_ptr<TIdMessageDecoder> DetectStart(TIdMessage& AMsg, std::string_view ALine) const override {
        if (ALine.size() < 10 || !Id::TextStartsWith(ALine, "begin ") || ALine[9] != ' ') return nullptr;
        int64_t mode = 0;
        if (!Id::TryStrToInt(Id::Trim(ALine.substr(6, 3)), mode) || mode <= 0) return nullptr;
        auto d = std::make_unique<TIdMessageDecoderUUE>(AMsg);
        d->PartType = AttachmentPart;
        d->Filename = CleanFileName(ALine.substr(10));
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
