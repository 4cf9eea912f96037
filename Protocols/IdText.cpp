/*
 * Text part whose Content-Type header is rebuilt from two halves: the media type before ";" and a
 * CHARSET parameter.
 */
#include "Protocols/IdText.h"

TIdText::TIdText(TIdMessageParts* ACollection, const TStrings* ABody) : TIdMessagePart(ACollection) {
    if (ABody) Body.Assign(*ABody);
}

std::string TIdText::HeaderContentType() const {
    std::string v = PartHeaders.ValueOf("Content-Type");
    // Without a ";" the whole value is returned; "text/plain; charset=x" gives "text/plain".
    return v.substr(0, v.find(';'));
}

void TIdText::SetHeaderContentType(std::string_view AValue) {
    std::string cs = CharSetParam(PartHeaders.ValueOf("Content-Type"));
    // Keeps the charset taken from the current header; all other parameters are dropped.
    PartHeaders.SetValue("Content-Type", std::string(AValue) + "; CHARSET=\"" + cs + "\"");
}

void TIdText::SetCharSet(std::string_view ACharSet) {
    // Rewrites the header from the media type alone, so "text/plain; format=flowed" loses format.
    PartHeaders.SetValue("Content-Type", HeaderContentType() + "; CHARSET=\"" + std::string(ACharSet) + "\"");
}

void TIdText::Assign(const TIdMessagePart& ASource) {
    TIdMessagePart::Assign(ASource);
    // Sources that are not text copy only the headers, and self-assignment leaves Body as it is.
    if (auto* t = dynamic_cast<const TIdText*>(&ASource); t && t != this) Body = t->Body;
}

bool TIdText::IsBodyEightBit() const {
    for (const std::string& line : Body)
        for (char c : line)
            if (static_cast<unsigned char>(c) & 0x80) return true;
    return false;
}
