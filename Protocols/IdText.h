#pragma once
// A text part: decoded body lines plus the part headers.
#include "Platform/IdStrings.h"
#include "Protocols/IdMessageParts.h"

class TIdText : public TIdMessagePart {
public:
    // ABody (optional) is copied into Body.
    explicit TIdText(TIdMessageParts* ACollection, const TStrings* ABody = nullptr);

    // Kept packed: a body of many short lines costs about its own size.
    TPackedStrings Body;

    // The Content-Type header up to its first ";" (not trimmed).
    std::string HeaderContentType() const override;
    // Content-Type := value; CHARSET="<charset of the current header>".
    void SetHeaderContentType(std::string_view AValue) override;
    TIdMessagePartType PartKind() const override { return TextPart; }
    // Copies the headers and Body.
    void Assign(const TIdMessagePart& ASource) override;

    virtual void SetBody(const TStrings& AValue) { Body.Assign(AValue); }
    // Content-Type := <current media type>; CHARSET="<ACharSet>".
    virtual void SetCharSet(std::string_view ACharSet);
    // True when a Body line holds a byte with the high bit set.
    bool IsBodyEightBit() const;
};
