/*
 * Builds a fixed table of four named encoder kinds on first use and answers lookups by name
 * against it. Each info object creates its own encoder, and the MIME info also picks a multipart
 * content type when the message has none.
 */
#include "Protocols/IdMessageEncoderList.h"

#include "Platform/IdGlobal.h"
#include "Protocols/IdMessage.h"
#include "Protocols/IdMessageCoderMIME.h"
#include "Protocols/IdMessageCoderQuotedPrintable.h"
#include "Protocols/IdMessageCoderUUE.h"

std::unique_ptr<TIdMessageEncoder> TIdMessageEncoderInfoMIME::CreateEncoder() const {
    return std::make_unique<TIdMessageEncoderMIME>();
}

void TIdMessageEncoderInfoMIME::InitializeHeaders(TIdMessage& AMsg) const {
    // An existing content type always wins; the part counters are read as they stand and are not
    // refreshed here.
    if (!AMsg.ContentType.empty()) return;
    const TIdMessageParts& parts = AMsg.Parts();
    // The order sets priority, so a message with both related parts and attachments gets
    // multipart/related; with all three counts zero ContentType stays empty.
    if (parts.RelatedPartCount() > 0)
        AMsg.ContentType = "multipart/related; type=\"multipart/alternative\"";
    else if (parts.AttachmentCount() > 0)
        AMsg.ContentType = "multipart/mixed";
    else if (parts.TextPartCount() > 0)
        AMsg.ContentType = "multipart/alternative";
}

std::unique_ptr<TIdMessageEncoder> TIdMessageEncoderInfoQuotedPrintable::CreateEncoder() const {
    return std::make_unique<TIdMessageEncoderQuotedPrintable>();
}

std::unique_ptr<TIdMessageEncoder> TIdMessageEncoderInfoUUE::CreateEncoder() const {
    return std::make_unique<TIdMessageEncoderUUE>();
}

std::unique_ptr<TIdMessageEncoder> TIdMessageEncoderInfoXXE::CreateEncoder() const {
    return std::make_unique<TIdMessageEncoderXXE>();
}

const std::vector<TIdMessageEncoderList::Entry>& TIdMessageEncoderList::Entries() {
    // A function-local static is initialized once, even under concurrent first calls, and is never
    // modified afterwards.
    static const std::vector<Entry> entries = [] {
        std::vector<Entry> e;
        e.push_back(Entry{"MIME", std::make_unique<TIdMessageEncoderInfoMIME>()});
        e.push_back(Entry{"QP", std::make_unique<TIdMessageEncoderInfoQuotedPrintable>()});
        e.push_back(Entry{"UUE", std::make_unique<TIdMessageEncoderInfoUUE>()});
        e.push_back(Entry{"XXE", std::make_unique<TIdMessageEncoderInfoXXE>()});
        return e;
    }();
    return entries;
}

// Linear search in registration order; TextIsSame ignores case, so "qp" finds the QP entry.
const TIdMessageEncoderInfo* TIdMessageEncoderList::FindEncoder(std::string_view AName) {
    for (const Entry& e : Entries())
        if (Id::TextIsSame(e.Name, AName)) return e.Info.get();
    return nullptr;
}

std::vector<std::string> TIdMessageEncoderList::EncoderNames() {
    std::vector<std::string> r;
    for (const Entry& e : Entries()) r.push_back(e.Name);
    return r;
}
