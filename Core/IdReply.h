#pragma once
// Reply objects: a numeric code text and lines of text, formatted into wire
// lines and parsed back from received lines. The protocol-specific rules live
// in TIdReplyRFC and TIdReplySMTP; this unit holds the common base and the
// reply collection.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/IdException.h"
#include "Platform/IdStrings.h"

class TIdReplies;

class TIdReply {
public:
    // AReplyTexts: the table default texts are looked up in; borrowed, may be null.
    explicit TIdReply(TIdReplies* AReplyTexts = nullptr);
    virtual ~TIdReply() = default;
    TIdReply(const TIdReply&) = delete;
    TIdReply& operator=(const TIdReply&) = delete;

    const std::string& Code() const { return FCode; }
    // Does nothing when ACode equals the current code. Otherwise validates it
    // (EIdException "Reply Code is not valid: <code>"), refuses a code another
    // item of the owning collection has (EIdException "Reply already exists for
    // <code>"), clears the reply and stores the code: set the code before the text.
    void SetCode(std::string_view ACode);
    // Code trimmed and converted to a whole number, 0 when that fails.
    int NumericCode() const;
    void SetNumericCode(int ACode);

    // The text lines, without code or line ends.
    TStrings& Text() { return FText; }
    const TStrings& Text() const { return FText; }

    TIdReplies* ReplyTexts() const { return FReplyTexts; }
    void SetReplyTexts(TIdReplies* AReplyTexts) { FReplyTexts = AReplyTexts; }
    // The collection that owns this reply, or null for a free-standing reply.
    TIdReplies* Collection() const { return FCollection; }

    // Validity of a code text; the base accepts any code.
    virtual bool CheckIfCodeIsValid(std::string_view ACode) const;
    // Wire lines without line ends. The list is owned by the reply and
    // rewritten by each call.
    virtual const TStrings& FormatReply();
    // Replaces code and text with those of received reply lines; throws the
    // code validation errors.
    virtual void ParseReply(const TStrings& ALines) = 0;
    // Clears code and text.
    virtual void Clear();
    // True when a received line is the last line of a reply.
    virtual bool IsEndMarker(std::string_view ALine) const;
    // Throws the reply as its error class; never returns.
    [[noreturn]] virtual void RaiseReplyError() const = 0;
    // True when the reply has anything worth sending.
    virtual bool ReplyExists() const;
    // Code (numeric form in decimal), then Text replaced by AText split into lines.
    virtual void SetReply(int ACode, std::string_view AText);
    virtual void SetCodeAndText(std::string_view ACode, std::string_view AText);
    // Copies code and text (and what a subclass adds) from ASource.
    virtual void Assign(const TIdReply& ASource);

    // Fills an empty text from the reply-text table, when there is one.
    void UpdateText();

protected:
    // Scratch list for FormatReply, cleared.
    TStrings& GetFormattedReplyStrings();

private:
    friend class TIdReplies;
    std::string FCode;
    TStrings FText;
    TStrings FFormattedReply;
    TIdReplies* FReplyTexts = nullptr;
    TIdReplies* FCollection = nullptr;
};

// An owned, ordered collection of replies of one class; no two items share a
// code. Items keep their address for the collection's lifetime.
class TIdReplies {
public:
    TIdReplies() = default;
    virtual ~TIdReplies() = default;
    TIdReplies(const TIdReplies&) = delete;
    TIdReplies& operator=(const TIdReplies&) = delete;

    int Count() const { return static_cast<int>(FItems.size()); }
    TIdReply& Items(int AIndex) { return *FItems.at(static_cast<std::size_t>(AIndex)); }
    const TIdReply& Items(int AIndex) const { return *FItems.at(static_cast<std::size_t>(AIndex)); }

    // Appends a new empty reply of the collection's item class.
    TIdReply& Add();
    // Appends a reply with the code and text; throws the code errors of SetCode
    // (the failed item is not kept).
    TIdReply& Add(std::string_view ACode, std::string_view AText);
    TIdReply& Add(int ACode, std::string_view AText);
    void Delete(int AIndex);
    void Clear() { FItems.clear(); }

    // The item whose code text equals ACode (AIgnore skipped), or null.
    TIdReply* Find(std::string_view ACode, const TIdReply* AIgnore = nullptr) const;
    TIdReply* FindByNumber(int ACode, const TIdReply* AIgnore = nullptr) const;

    // Fills the empty text of AReply with this table's default; the base table
    // has no defaults.
    virtual void UpdateText(TIdReply& AReply) const;

protected:
    // A new reply of the item class, not yet in the collection.
    virtual std::unique_ptr<TIdReply> NewItem() = 0;

private:
    std::vector<std::unique_ptr<TIdReply>> FItems;
};
