#pragma once
// SMTP replies: RFC replies that may carry an enhanced status code
// (class.subject.detail, RFC 3463) after the code on every line.
#include <cstdint>

#include "Core/IdReplyRFC.h"

class EIdSMTPReply : public EIdException {
public:
    using EIdException::EIdException;
};

class EIdSMTPReplyInvalidReplyString : public EIdSMTPReply {
public:
    EIdSMTPReplyInvalidReplyString() : EIdSMTPReply("Invalid Reply String.") {}
};

class EIdSMTPReplyInvalidClass : public EIdSMTPReply {
public:
    EIdSMTPReplyInvalidClass() : EIdSMTPReply("Invalid Reply Class.") {}
};

// The enhanced status code value: 2.0.0 and not available when created.
class TIdSMTPEnhancedCode {
public:
    uint32_t StatusClass() const { return FStatusClass; }
    // Accepts only 2, 4 or 5; else throws EIdSMTPReplyInvalidClass.
    void SetStatusClass(uint32_t AValue);
    uint32_t Subject() const { return FSubject; }
    void SetSubject(uint32_t AValue) { FSubject = AValue; }
    uint32_t Details() const { return FDetails; }
    void SetDetails(uint32_t AValue) { FDetails = AValue; }
    bool Available() const { return FAvailable; }
    // Changing to true resets the code to 2.0.0.
    void SetAvailable(bool AValue);

    // Empty when not available; else "c.sss.ddd" with the class cut to its first
    // digit and subject and detail to their first three digits.
    std::string ReplyAsStr() const;
    // Throws EIdSMTPReplyInvalidReplyString for an invalid text. An empty first
    // word makes the code unavailable (the numbers stay); otherwise the three
    // numbers are taken from the first word and the code becomes available.
    void SetReplyAsStr(std::string_view AText);

    // Empty after trimming, or a first word (up to the first blank) of the form
    // c.s.d where c starts with 2, 4 or 5 and s and d are whole numbers.
    static bool IsValidReplyCode(std::string_view AText);

    void Assign(const TIdSMTPEnhancedCode& ASource) { *this = ASource; }

private:
    uint32_t FStatusClass = 2;
    uint32_t FSubject = 0;
    uint32_t FDetails = 0;
    bool FAvailable = false;
};

// A reply raised as an error by an SMTP reply: carries a copy of its
// enhanced code besides the RFC error's code and text.
class EIdSMTPReplyError : public EIdReplyRFCError {
public:
    EIdSMTPReplyError(int AErrorCode, const TIdSMTPEnhancedCode& AEnhancedCode, std::string AMessage)
        : EIdReplyRFCError(AErrorCode, std::move(AMessage)), FEnhancedCode(AEnhancedCode) {}
    const TIdSMTPEnhancedCode& EnhancedCode() const noexcept { return FEnhancedCode; }

private:
    TIdSMTPEnhancedCode FEnhancedCode;
};

class TIdReplySMTP : public TIdReplyRFC {
public:
    using TIdReplyRFC::TIdReplyRFC;

    // Owned by the reply; Clear and SetCode leave it as it is.
    TIdSMTPEnhancedCode& EnhancedCode() { return FEnhancedCode; }
    const TIdSMTPEnhancedCode& EnhancedCode() const { return FEnhancedCode; }

    // As the RFC form, with the enhanced code after the separator of every line
    // when it is available ("250-2.0.0 a", "250 2.0.0 b", "250 2.0.0").
    const TStrings& FormatReply() override;
    // As the RFC form; a line whose text starts with a valid enhanced-code text
    // gives its first word to EnhancedCode and the rest to Text.
    void ParseReply(const TStrings& ALines) override;
    // Throws EIdSMTPReplyError.
    [[noreturn]] void RaiseReplyError() const override;
    // Code and text, and the enhanced code when ASource is an SMTP reply.
    void Assign(const TIdReply& ASource) override;
    // SetCodeAndText, then EnhancedCode().SetReplyAsStr(AEnhanced).
    void SetEnhReply(int ACode, std::string_view AEnhanced, std::string_view AText);
    void SetEnhReply(std::string_view ACode, std::string_view AEnhanced, std::string_view AText);

private:
    TIdSMTPEnhancedCode FEnhancedCode;
};

class TIdRepliesSMTP : public TIdRepliesRFC {
protected:
    std::unique_ptr<TIdReply> NewItem() override;
};
