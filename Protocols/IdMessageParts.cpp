/*
 * Implements message parts and their owning collection. A part keeps its MIME header values in
 * PartHeaders and reaches its message through the collection it was built with. The collection
 * owns parts by unique_ptr, bounds-checks access, counts text, attachment and related parts, and
 * keeps an attachment encoding only once the registry resolves it.
 */
#include "Protocols/IdMessageParts.h"

#include "Platform/IdGlobal.h"
#include "Protocols/IdGlobalProtocols.h"
#include "Protocols/IdMessage.h"
#include "Protocols/IdMessageEncoderList.h"

TIdMessagePart::TIdMessagePart(TIdMessageParts* ACollection) : FCollection(ACollection) {}

TIdMessage* TIdMessagePart::OwnerMessage() const {
    return FCollection ? FCollection->OwnerMessage() : nullptr;
}

std::string TIdMessagePart::HeaderContentType() const {
    return PartHeaders.ValueOf("Content-Type");
}
std::string TIdMessagePart::HeaderContentTransfer() const {
    return PartHeaders.ValueOf("Content-Transfer-Encoding");
}
std::string TIdMessagePart::ContentID() const {
    return PartHeaders.ValueOf("Content-ID");
}
std::string TIdMessagePart::ContentLocation() const {
    return PartHeaders.ValueOf("Content-Location");
}
std::string TIdMessagePart::ContentDescription() const {
    return PartHeaders.ValueOf("Content-Description");
}
void TIdMessagePart::SetHeaderContentType(std::string_view AValue) {
    PartHeaders.SetValue("Content-Type", AValue);
}
void TIdMessagePart::SetHeaderContentTransfer(std::string_view AValue) {
    PartHeaders.SetValue("Content-Transfer-Encoding", AValue);
}
void TIdMessagePart::SetContentID(std::string_view AValue) {
    PartHeaders.SetValue("Content-ID", AValue);
}
void TIdMessagePart::SetContentDescription(std::string_view AValue) {
    PartHeaders.SetValue("Content-Description", AValue);
}
void TIdMessagePart::SetContentLocation(std::string_view AValue) {
    PartHeaders.SetValue("Content-Location", AValue);
}

void TIdMessagePart::Assign(const TIdMessagePart& ASource) {
    if (&ASource == this) return;
    PartHeaders.Assign(ASource.PartHeaders);
    ExtraHeaders.Assign(ASource.ExtraHeaders);
}

// "text/html; charset=utf-8" gives "text/html". FCollection is non-null past the message check,
// since OwnerMessage only finds a message through it; ParentPart is range-checked because it may
// be -1.
std::string TIdMessagePart::EffectiveContentType(std::string_view AValue) const {
    if (!AValue.empty()) return Id::Trim(AValue.substr(0, AValue.find(';')));
    TIdMessage* msg = OwnerMessage();
    if (!msg || msg->Encoding() != meMIME) return {};
    if (ParentPart >= 0 && ParentPart < FCollection->Count() &&
        Id::TextStartsWith((*FCollection)[ParentPart].PartHeaders.ValueOf("Content-Type"),
                           "multipart/digest"))
        return "message/rfc822";
    return "text/plain";
}

std::string TIdMessagePart::CharSetParam(std::string_view AValue) {
    return HeaderParam(AValue, "CHARSET=");
}

TIdMessageParts::TIdMessageParts(TIdMessage* AOwner) : FOwner(AOwner) {
    SetAttachmentEncoding("MIME");
}

TIdMessageParts::~TIdMessageParts() {
    Clear();
}

TIdMessagePart& TIdMessageParts::AddPart(std::unique_ptr<TIdMessagePart> APart) {
    FItems.push_back(std::move(APart));
    return *FItems.back();
}

// The signed index lets -1 from IndexOf or ParentPart throw instead of wrapping to a huge size_t.
TIdMessagePart& TIdMessageParts::operator[](int AIndex) const {
    if (AIndex < 0 || AIndex >= Count())
        throw EIdException("List index out of bounds (" + Id::IntToStr(AIndex) + ")");
    return *FItems[std::size_t(AIndex)];
}

int TIdMessageParts::IndexOf(const TIdMessagePart& APart) const {
    for (int i = 0; i < Count(); ++i)
        if (FItems[std::size_t(i)].get() == &APart) return i;
    return -1;
}

// The checked operator[] runs only for its throw, so a bad index leaves the list unchanged.
void TIdMessageParts::Delete(int AIndex) {
    (void)(*this)[AIndex];
    // Taken out before it is destroyed so that a part never sees itself half removed.
    std::unique_ptr<TIdMessagePart> part = std::move(FItems[std::size_t(AIndex)]);
    FItems.erase(FItems.begin() + AIndex);
}

// Swapping into a local first empties FItems before any part destructor runs.
void TIdMessageParts::Clear() {
    std::vector<std::unique_ptr<TIdMessagePart>> items;
    items.swap(FItems);
    items.clear();
}

// A part with a Content-ID is counted as related on top of its text or attachment count; any kind
// other than TextPart, UnknownPart included, counts as an attachment.
void TIdMessageParts::CountParts() {
    FAttachmentCount = FTextPartCount = FRelatedPartCount = 0;
    for (const auto& p : FItems) {
        if (!p->ContentID().empty()) ++FRelatedPartCount;
        if (p->PartKind() == TextPart)
            ++FTextPartCount;
        else
            ++FAttachmentCount;
    }
}

// The lookup comes before both assignments, so a failure changes neither field; the stored name
// keeps the caller's spelling.
void TIdMessageParts::SetAttachmentEncoding(std::string_view AValue) {
    const TIdMessageEncoderInfo* info = TIdMessageEncoderList::FindEncoder(AValue);
    if (!info) throw EIdException("Message encoder not found: " + std::string(AValue));
    FAttachmentEncoding = std::string(AValue);
    FMessageEncoderInfo = info;
}
