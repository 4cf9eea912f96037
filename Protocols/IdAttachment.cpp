/*
 * Shared behaviour of attachment parts: header fields are read and written through PartHeaders,
 * and saving goes through the descendant's read stream.
 */
#include "Protocols/IdAttachment.h"

#include "Platform/IdScopeExit.h"
#include "Protocols/IdGlobalProtocols.h"

std::string TIdAttachment::HeaderContentType() const {
    std::string v = PartHeaders.ValueOf("Content-Type");
    // find gives npos when there is no ';', and substr then keeps the whole value; "text/plain;
    // charset=x" gives "text/plain".
    return v.substr(0, v.find(';'));
}

void TIdAttachment::Assign(const TIdMessagePart& ASource) {
    TIdMessagePart::Assign(ASource);
    // Filename is copied only when the source is an attachment too; other part kinds leave it
    // unchanged.
    if (auto* a = dynamic_cast<const TIdAttachment*>(&ASource)) Filename = a->Filename;
}

std::string TIdAttachment::ContentDisposition() const {
    std::string v = PartHeaders.ValueOf("Content-Disposition");
    return v.substr(0, v.find(';'));
}

std::string TIdAttachment::ContentTypeName() const {
    return HeaderParam(PartHeaders.ValueOf("Content-Type"), "NAME=");
}

void TIdAttachment::SetContentDisposition(std::string_view AValue) {
    PartHeaders.SetValue("Content-Disposition", AValue);
}

void TIdAttachment::StoreToFile(const std::string& APath) {
    TFileStream f(APath, fmCreate);
    StoreToStream(f);
}

void TIdAttachment::StoreToStream(TStream& AStream) {
    TStream& src = OpenReadStream();
    // Set up only after the open succeeded, so CloseReadStream runs only for an opened stream,
    // including when CopyFrom throws.
    TIdScopeExit close([this] { CloseReadStream(); });
    AStream.CopyFrom(src, 0);
}
