#pragma once
// An attachment part: a file name and content held by a descendant.
#include <string>

#include "Platform/IdStream.h"
#include "Protocols/IdMessageParts.h"

class TIdAttachment : public TIdMessagePart {
public:
    explicit TIdAttachment(TIdMessageParts* ACollection) : TIdMessagePart(ACollection) {}

    // The attachment's file name without folders.
    std::string Filename;

    // The Content-Type header up to its first ";".
    std::string HeaderContentType() const override;
    TIdMessagePartType PartKind() const override { return AttachmentPart; }
    // Copies the headers and Filename.
    void Assign(const TIdMessagePart& ASource) override;

    // The Content-Disposition header up to its first ";".
    virtual std::string ContentDisposition() const;
    // The NAME= parameter of the Content-Type header.
    virtual std::string ContentTypeName() const;
    virtual void SetContentDisposition(std::string_view AValue);
    // The stored content for reading; the part owns the stream until
    // CloseReadStream. Throws the file error when the content cannot be opened.
    virtual TStream& OpenReadStream() = 0;
    virtual void CloseReadStream() = 0;
    // A new, empty content store to write; owned by the part until CloseStoreStream.
    virtual TStream& OpenStoreStream() = 0;
    virtual void CloseStoreStream() = 0;
    // Writes the content to a new file at APath (an existing file is replaced).
    virtual void StoreToFile(const std::string& APath);
    // Copies the whole content into AStream (the read stream is closed also on failure).
    virtual void StoreToStream(TStream& AStream);
};
