/*
 * Extends the RFC reply for SMTP with an enhanced status code that follows the reply code on each
 * line. TIdSMTPEnhancedCode keeps that code as three numbers and an availability flag, and
 * converts it to and from its dotted text. TIdReplySMTP takes that text off received lines, writes
 * it into every formatted line and copies it into the error it raises.
 */
#include "Core/IdReplySMTP.h"

#include "Platform/IdGlobal.h"

namespace {

bool IsDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

uint32_t ToNumber(std::string_view s) {
    // Text that does not convert gives 0.
    int64_t v = Id::StrToIntDef(s, 0);
    return static_cast<uint32_t>(v);
}

std::string FirstWord(std::string_view AText) {
    // Without a blank, find returns npos and the whole text is the word.
    return std::string(AText.substr(0, AText.find(' ')));
}

}  // namespace

void TIdSMTPEnhancedCode::SetStatusClass(uint32_t AValue) {
    if (AValue != 2 && AValue != 4 && AValue != 5) throw EIdSMTPReplyInvalidClass();
    FStatusClass = AValue;
}

void TIdSMTPEnhancedCode::SetAvailable(bool AValue) {
    // Only a change from unavailable to available resets the numbers to 2.0.0; setting true again
    // keeps them.
    if (AValue && !FAvailable) {
        FStatusClass = 2;
        FSubject = 0;
        FDetails = 0;
    }
    FAvailable = AValue;
}

std::string TIdSMTPEnhancedCode::ReplyAsStr() const {
    if (!FAvailable) return {};
    // Class 5, subject 7 and detail 1 give "5.7.1"; a subject of 1234 is cut to "123".
    return Id::IntToStr(FStatusClass).substr(0, 1) + "." + Id::IntToStr(FSubject).substr(0, 3) + "." +
           Id::IntToStr(FDetails).substr(0, 3);
}

bool TIdSMTPEnhancedCode::IsValidReplyCode(std::string_view AText) {
    if (Id::Trim(AText).empty()) return true;
    std::string word = FirstWord(AText);
    // cls and subject take the first two dot-separated parts, and after the two Fetch calls word
    // holds the detail part. So "5.7.1 denied" is checked as "5", "7" and "1", and "3.1.1" fails
    // on its class.
    std::string cls = Id::Fetch(word, ".");
    std::string subject = Id::Fetch(word, ".");
    // Whole numbers are plain digits here: a sign or a hex prefix is no status code.
    return !cls.empty() && (cls[0] == '2' || cls[0] == '4' || cls[0] == '5') && IsDigits(subject) &&
           IsDigits(word);
}

void TIdSMTPEnhancedCode::SetReplyAsStr(std::string_view AText) {
    if (!IsValidReplyCode(AText)) throw EIdSMTPReplyInvalidReplyString();
    std::string word = FirstWord(AText);
    // Control characters alone (a stray TAB) are blank text too, not a code 0.0.0.
    if (word.empty() || Id::Trim(AText).empty()) {
        FAvailable = false;
        return;
    }
    FStatusClass = ToNumber(Id::Fetch(word, "."));
    FSubject = ToNumber(Id::Fetch(word, "."));
    FDetails = ToNumber(word);
    FAvailable = true;
}

const TStrings& TIdReplySMTP::FormatReply() {
    // Without an enhanced code, or without a code at all, the plain form applies.
    const int code = NumericCode();
    if (!FEnhancedCode.Available() || code < 1) return TIdReplyRFC::FormatReply();
    TStrings& r = GetFormattedReplyStrings();
    std::string c = Id::IntToStr(code);
    std::string e = FEnhancedCode.ReplyAsStr();
    if (Text().Empty()) {
        r.Add(c + " " + e);
        return r;
    }
    for (int i = 0; i < Text().Count(); ++i)
        r.Add(c + (i + 1 < Text().Count() ? "-" : " ") + e + " " + Text()[i]);
    return r;
}

void TIdReplySMTP::ParseReply(const TStrings& ALines) {
    Clear();
    if (ALines.Empty()) return;
    // Four characters are read so that a "250-" separator can be dropped: both "250-" and "250 "
    // give "250".
    std::string code = Id::Trim(std::string_view(ALines[0]).substr(0, 4));
    if (code.size() == 4 && code[3] == '-') code.pop_back();
    SetCode(code);
    for (const std::string& line : ALines) {
        std::string text = line.size() >= 4 ? line.substr(4) : std::string();
        // Blank text also counts as valid. Its word is empty, nothing is erased, and SetReplyAsStr
        // makes the enhanced code unavailable. Every such line overwrites the code, so the last
        // one wins.
        if (TIdSMTPEnhancedCode::IsValidReplyCode(text)) {
            std::string word = FirstWord(text);
            // Removes the word and the blank after it, so "2.0.0 ok" leaves "ok".
            text.erase(0, std::min(text.size(), word.size() + 1));
            FEnhancedCode.SetReplyAsStr(word);
        }
        Text().Add(text);
    }
}

void TIdReplySMTP::RaiseReplyError() const {
    TIdSMTPEnhancedCode enhanced;
    // Rebuilding the code from its text form gives the error the same cut digits that ReplyAsStr
    // shows, and an unavailable code stays unavailable.
    enhanced.SetReplyAsStr(FEnhancedCode.ReplyAsStr());
    throw EIdSMTPReplyError(NumericCode(), enhanced, Text().Text());
}

void TIdReplySMTP::Assign(const TIdReply& ASource) {
    TIdReplyRFC::Assign(ASource);
    // A source that is not an SMTP reply leaves this reply's enhanced code unchanged.
    if (auto* smtp = dynamic_cast<const TIdReplySMTP*>(&ASource)) FEnhancedCode.Assign(smtp->FEnhancedCode);
}

void TIdReplySMTP::SetEnhReply(int ACode, std::string_view AEnhanced, std::string_view AText) {
    SetEnhReply(Id::IntToStr(ACode), AEnhanced, AText);
}

void TIdReplySMTP::SetEnhReply(std::string_view ACode, std::string_view AEnhanced, std::string_view AText) {
    // AEnhanced is applied last, so an invalid enhanced text throws with the code and text already
    // set.
    SetCodeAndText(ACode, AText);
    FEnhancedCode.SetReplyAsStr(AEnhanced);
}

std::unique_ptr<TIdReply> TIdRepliesSMTP::NewItem() {
    return std::make_unique<TIdReplySMTP>();
}
