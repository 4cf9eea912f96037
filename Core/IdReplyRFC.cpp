/*
 * Reads, writes and checks replies of the RFC text protocols, where a reply is a three-digit code
 * followed by text lines. ParseReply fills the code and text from received lines, and FormatReply
 * writes them back as wire lines into the formatted-reply strings. RaiseReplyError turns a reply
 * into an exception. TIdRepliesRFC fills in missing texts and makes TIdReplyRFC items.
 */
#include "Core/IdReplyRFC.h"

#include "Platform/IdGlobal.h"

bool TIdReplyRFC::CheckIfCodeIsValid(std::string_view ACode) const {
    // Blanks around the code are ignored, so " 250 " passes while "99" and "1000" fail. Blank text
    // also passes, standing for no code.
    std::string code = Id::Trim(ACode);
    if (code.empty()) return true;
    int64_t n;
    return Id::TryStrToInt(code, n) && n >= 100 && n <= 999;
}

const TStrings& TIdReplyRFC::FormatReply() {
    TStrings& r = GetFormattedReplyStrings();
    int code = NumericCode();
    if (code < 1) {
        r.AddStrings(Text());
        return r;
    }
    std::string c = Id::IntToStr(code);
    if (Text().Empty()) {
        r.Add(c);
        return r;
    }
    // Code 250 with text "a", "b" gives "250-a" then "250 b"; the blank marks the last line.
    for (int i = 0; i < Text().Count(); ++i) r.Add(c + (i + 1 < Text().Count() ? "-" : " ") + Text()[i]);
    return r;
}

void TIdReplyRFC::ParseReply(const TStrings& ALines) {
    Clear();
    if (ALines.Empty()) return;
    // Only the first line sets the code, so "250-Hello" gives code "250" and text "Hello". A line
    // shorter than four characters gives an empty text line.
    SetCode(Id::Trim(std::string_view(ALines[0]).substr(0, 3)));
    for (const std::string& line : ALines) Text().Add(line.size() >= 4 ? line.substr(4) : std::string());
}

bool TIdReplyRFC::IsEndMarker(std::string_view ALine) const {
    return ALine.size() < 4 || ALine[3] == ' ';
}

void TIdReplyRFC::RaiseReplyError() const {
    throw EIdReplyRFCError(NumericCode(), Text().Text());
}

bool TIdReplyRFC::ReplyExists() const {
    return NumericCode() > 0 || Text().Count() > 0;
}

void TIdRepliesRFC::UpdateText(TIdReply& AReply) const {
    if (!AReply.Text().Empty()) return;
    if (const TIdReply* same = Find(AReply.Code(), &AReply)) AReply.Text().Assign(same->Text());
    if (!AReply.Text().Empty()) return;
    // Integer division drops the last two digits, so 451 becomes 400.
    int hundred = (AReply.NumericCode() / 100) * 100;
    if (const TIdReply* general = FindByNumber(hundred, &AReply)) {
        AReply.Text().Assign(general->Text());
        return;
    }
    switch (hundred) {
        case 100:
            AReply.Text().Add("Information");
            break;
        case 200:
            AReply.Text().Add("Ok");
            break;
        case 300:
            AReply.Text().Add("Temporary Error");
            break;
        case 400:
            AReply.Text().Add("Permanent Error");
            break;
        case 500:
            AReply.Text().Add("Unknown Internal Error");
            break;
        default:
            break;
    }
}

std::unique_ptr<TIdReply> TIdRepliesRFC::NewItem() {
    return std::make_unique<TIdReplyRFC>();
}
