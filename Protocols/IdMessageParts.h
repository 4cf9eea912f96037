#pragma once
// The MIME parts of a message: the abstract part with its header lists and the
// owning collection with its counters.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/IdException.h"
#include "Protocols/IdHeaderList.h"

class TIdMessage;
class TIdMessageParts;
class TIdMessageEncoderInfo;

// The error for creating the abstract part itself. In C++ the part is
// abstract (PartKind is pure), so the compiler already refuses that; the class
// keeps the error's name and text for callers that report it.
class EIdCanNotCreateMessagePart : public EIdException {
public:
    EIdCanNotCreateMessagePart()
        : EIdException("TIdMessagePart can not be created.  Use descendant classes. ") {}
};

// UnknownPart is only ever the kind of a part decoder whose header ended early.
enum TIdMessagePartType { UnknownPart, TextPart, AttachmentPart };

class TIdMessagePart {
public:
    // ACollection (may be null) is the collection that will own the part; it
    // does not add the part itself: TIdMessageParts::Add does.
    explicit TIdMessagePart(TIdMessageParts* ACollection);
    virtual ~TIdMessagePart() = default;
    TIdMessagePart(const TIdMessagePart&) = delete;
    TIdMessagePart& operator=(const TIdMessagePart&) = delete;

    // The part's own MIME header lines ("Name: value").
    TIdHeaderList PartHeaders;
    // Every further header of the part.
    TIdHeaderList ExtraHeaders;
    // Set directly by whoever builds the part; independent of PartHeaders.
    std::string ContentType;
    std::string CharSet;
    std::string ContentTransfer;
    // Index in Parts of the enclosing multipart part, -1 directly in the message.
    int ParentPart = -1;
    std::string EnclosingBoundary;
    // Kept for the model's completeness; nothing in this system reads them.
    bool IsEncoded = false;
    std::string ContentChecksum;

    // Header-backed values (PartHeaders).
    virtual std::string HeaderContentType() const;
    virtual std::string HeaderContentTransfer() const;
    virtual std::string ContentID() const;
    virtual std::string ContentLocation() const;
    virtual std::string ContentDescription() const;
    virtual void SetHeaderContentType(std::string_view AValue);
    virtual void SetHeaderContentTransfer(std::string_view AValue);
    // An empty value removes the header.
    virtual void SetContentID(std::string_view AValue);
    virtual void SetContentDescription(std::string_view AValue);
    virtual void SetContentLocation(std::string_view AValue);
    virtual TIdMessagePartType PartKind() const = 0;

    // Copies PartHeaders and ExtraHeaders; descendants add their own fields.
    virtual void Assign(const TIdMessagePart& ASource);

    // The media type of a Content-Type value without parameters, trimmed. For an
    // empty value inside a MIME message: "message/rfc822" within a
    // multipart/digest parent, else "text/plain"; otherwise empty.
    std::string EffectiveContentType(std::string_view AValue) const;
    // The charset parameter of a Content-Type value.
    static std::string CharSetParam(std::string_view AValue);

    // The owning collection and its message; null when there is none.
    TIdMessageParts* Collection() const { return FCollection; }
    TIdMessage* OwnerMessage() const;

private:
    TIdMessageParts* FCollection;
};

class TIdMessageParts {
public:
    // AOwner (may be null) is the message that owns the collection.
    explicit TIdMessageParts(TIdMessage* AOwner = nullptr);
    ~TIdMessageParts();
    TIdMessageParts(const TIdMessageParts&) = delete;
    TIdMessageParts& operator=(const TIdMessageParts&) = delete;

    // Creates a part of class T (constructor arguments after the collection)
    // at the end; the collection owns it. The reference stays valid until the
    // part is deleted or the collection emptied.
    template <class T, class... Args>
    T& Add(Args&&... AArgs) {
        auto part = std::make_unique<T>(this, std::forward<Args>(AArgs)...);
        T& ref = *part;
        FItems.push_back(std::move(part));
        return ref;
    }
    // Takes over a part created elsewhere for this collection.
    TIdMessagePart& AddPart(std::unique_ptr<TIdMessagePart> APart);

    int Count() const { return static_cast<int>(FItems.size()); }
    // Throws EIdException for an index out of range.
    TIdMessagePart& operator[](int AIndex) const;
    TIdMessagePart& Items(int AIndex) const { return (*this)[AIndex]; }
    int IndexOf(const TIdMessagePart& APart) const;
    // Destroys the part at AIndex (deleting an owned temporary file).
    void Delete(int AIndex);
    // Destroys every part.
    void Clear();

    // Fills the three counters below.
    void CountParts();
    int AttachmentCount() const { return FAttachmentCount; }
    int TextPartCount() const { return FTextPartCount; }
    int RelatedPartCount() const { return FRelatedPartCount; }

    const std::string& AttachmentEncoding() const { return FAttachmentEncoding; }
    // Throws EIdException "Message encoder not found: <name>" for a kind that
    // is not registered; the collection is then unchanged.
    void SetAttachmentEncoding(std::string_view AValue);
    const TIdMessageEncoderInfo* MessageEncoderInfo() const { return FMessageEncoderInfo; }

    TIdMessage* OwnerMessage() const { return FOwner; }

private:
    TIdMessage* FOwner;
    std::vector<std::unique_ptr<TIdMessagePart>> FItems;
    std::string FAttachmentEncoding;
    const TIdMessageEncoderInfo* FMessageEncoderInfo = nullptr;
    int FAttachmentCount = 0;
    int FTextPartCount = 0;
    int FRelatedPartCount = 0;
};
