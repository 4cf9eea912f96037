#pragma once
// Replies of the Internet text protocols: a three-digit code from 100 to 999
// and lines sent as "250-first" ... "250 last".
#include "Core/IdReply.h"

class EIdReplyError : public EIdException {
public:
    using EIdException::EIdException;
};

// A reply raised as an error: the message is the reply text (every line
// followed by CR LF), ErrorCode the numeric code.
class EIdReplyRFCError : public EIdReplyError {
public:
    EIdReplyRFCError(int AErrorCode, std::string AMessage)
        : EIdReplyError(std::move(AMessage)), FErrorCode(AErrorCode) {}
    int ErrorCode() const noexcept { return FErrorCode; }

private:
    int FErrorCode;
};

class TIdReplyRFC : public TIdReply {
public:
    using TIdReply::TIdReply;

    // Empty (after trimming) or a whole number from 100 to 999.
    bool CheckIfCodeIsValid(std::string_view ACode) const override;
    // Code below 1: the text lines alone; else "C-line" for all but the last
    // line, "C line" for the last, "C" alone without text.
    const TStrings& FormatReply() override;
    // Code from the first three characters of the first line, text from the
    // fifth character of every line.
    void ParseReply(const TStrings& ALines) override;
    // A line shorter than four characters, or with a blank as its fourth.
    bool IsEndMarker(std::string_view ALine) const override;
    // Throws EIdReplyRFCError.
    [[noreturn]] void RaiseReplyError() const override;
    // Numeric code at least 1, or any text line.
    bool ReplyExists() const override;
};

// A reply collection that fills default texts: the text of an item with the
// same code, else of the item for the code's hundred (200, 300, ...), else a
// fixed text for that hundred.
class TIdRepliesRFC : public TIdReplies {
public:
    void UpdateText(TIdReply& AReply) const override;

protected:
    std::unique_ptr<TIdReply> NewItem() override;
};
