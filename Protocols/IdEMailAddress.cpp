/*
 * Parses address header text into display name and mailbox, and prints them back with quoting
 * where needed. The list's Parse splits a header value at top-level commas and group punctuation,
 * tracking quotes and comments with the shared scanner. It hands each piece to AddParsed, which
 * adds an item and runs the item's Parse on it. Item Parse walks the text stop by stop, and the
 * set of stop characters depends on whether it is in the name, inside angle brackets or past the
 * "@". Comments are dropped.
 */
#include "Protocols/IdEMailAddress.h"

#include "Platform/IdGlobal.h"
#include "Protocols/IdCoderHeader.h"

namespace {

// Characters a local part may hold without quotes; "." is not among them and is judged separately
// in FormattedAddress.
constexpr std::string_view kMailboxChars =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890!#$%&'*+-/=?_`{}|~";

bool IsMailboxChar(char c) {
    return kMailboxChars.find(c) != std::string_view::npos;
}
bool IsNameChar(char c) {
    return c == ' ' || IsMailboxChar(c);
}

// Position (from 1) of the leftmost character of AText in ASet, 0 when none.
std::size_t FirstOf(std::string_view ASet, std::string_view AText) {
    std::size_t p = AText.find_first_of(ASet);
    return p == std::string_view::npos ? 0 : p + 1;
}

// AText in double quotes, with a backslash before every backslash and quote.
std::string Quoted(std::string_view AText) {
    std::string r(1, '"');
    r.reserve(AText.size() + 4);
    for (char c : AText) {
        if (c == '\\' || c == '"') r += '\\';
        r += c;
    }
    r += '"';
    return r;
}

// Removes characters 1..ACount (clamped) from the front. The parsers work on
// views, so that taking text off the front costs nothing and a long header
// parses in linear time.
void DeleteFront(std::string_view& AText, std::size_t ACount) {
    AText.remove_prefix(std::min(ACount, AText.size()));
}

std::string_view TrimLeftView(std::string_view AText) {
    while (!AText.empty() && static_cast<unsigned char>(AText.front()) <= 32) AText.remove_prefix(1);
    return AText;
}

// The comment and quote scanner both parsers share: inside a comment (nested
// to Depth) or a quoted string only its end and a backslash stop the scan;
// outside, the caller's own stops.
struct TCommentQuoteScan {
    int Depth = 0;
    bool InQuote = false;
    // Position (from 1) of the next stop in AText, 0 when none.
    std::size_t Next(std::string_view AText, std::string_view AOutside) const {
        if (Depth > 0) return FirstOf("()\\", AText);
        if (InQuote) return FirstOf("\"\\", AText);
        return FirstOf(AOutside, AText);
    }
};

}  // namespace

std::string TIdEMailAddressItem::FormattedAddress() const {
    // With no mailbox, a named item prints "<>" so that the name still has an address part; an
    // unnamed one prints nothing.
    if (FAddress.empty()) return FName.empty() ? std::string() : std::string("<>");
    std::size_t at = FAddress.rfind('@');
    std::string_view addr(FAddress);
    std::string_view local = at == std::string::npos ? addr : addr.substr(0, at);
    std::string_view domain = at == std::string::npos ? std::string_view() : addr.substr(at);
    std::size_t bad = 0;
    while (bad < local.size() && IsMailboxChar(local[bad])) ++bad;
    if (bad < local.size() && local[bad] != '.') {
        std::string r(1, '<');
        r += Quoted(local);
        r += domain;
        r += '>';
        return r;
    }
    if (!FName.empty()) return "<" + FAddress + ">";
    return FAddress;
}

std::string TIdEMailAddressItem::Text() const {
    if (FName.empty() || FName == Id::UpperCase(FAddress)) return FormattedAddress();
    bool plain = true;
    for (char c : FName) {
        if (!IsNameChar(c)) {
            plain = false;
            break;
        }
    }
    // "J. Smith" holds a "." and so goes out quoted.
    if (plain) return FName + " " + FormattedAddress();
    std::string r = Quoted(FName);
    r += ' ';
    r += FormattedAddress();
    return r;
}

void TIdEMailAddressItem::SetText(std::string_view AValue) {
    Parse(AValue, true);
}

void TIdEMailAddressItem::SetHeaderText(std::string_view AValue) {
    Parse(AValue, false);
}

void TIdEMailAddressItem::Parse(std::string_view AValue, bool AStrict) {
    FAddress.clear();
    FName.clear();
    const std::string trimmed = Id::Trim(AValue);
    std::string_view t = trimmed;
    if (t.empty()) return;

    // inAddress means inside brackets, or in a bare address once its "@" is seen; afterAt means
    // past the current address's "@", which narrows the stops to the domain's.
    bool inAddress = false, angleSeen = false, afterAt = false;
    TCommentQuoteScan scan;
    bool& inQuote = scan.InQuote;
    int& depth = scan.Depth;

    // With no stop character the whole text is the address: "postmaster" gives Address
    // "postmaster" and no name.
    std::size_t p = FirstOf("(\"< @\t", t);
    if (p == 0) {
        FAddress = t;
        return;
    }
    while (p > 0) {
        const char c = t[p - 1];
        std::string_view before(t.data(), p - 1);
        switch (c) {
            case ' ':
            case '\t':
                if (p > 1) {
                    if (afterAt)
                        FAddress += Id::Trim(before);
                    else
                        FName.append(t, 0, p);
                }
                DeleteFront(t, p);
                break;
            case '"':
                // A closing quote sends the quoted text to Address once a "<" has been seen,
                // otherwise to Name.
                if (inQuote) {
                    (angleSeen ? FAddress : FName) += Id::Trim(before);
                    DeleteFront(t, p);
                    inQuote = false;
                } else {
                    // Text glued to the opening quote (Dr."Who") is kept rather than lost.
                    if (p > 1) (inAddress ? FAddress : FName) += before;
                    inQuote = true;
                    DeleteFront(t, p);
                }
                break;
            case '(':
                if (p > 1) {
                    if (inAddress)
                        FAddress += Id::Trim(before);
                    else if (depth == 0)
                        FName += before;
                }
                DeleteFront(t, p);
                ++depth;
                break;
            case ')':
                DeleteFront(t, p);
                --depth;
                break;
            case '.':
                if (angleSeen) {
                    FAddress += Id::Trim(before);
                    FAddress += '.';
                    t = TrimLeftView(t.substr(p));
                } else {
                    FAddress.append(t, 0, p);
                    DeleteFront(t, p);
                }
                break;
            case '<':
                if (p > 1) FName += before;
                FName = Id::Trim(FName);
                angleSeen = true;
                inAddress = true;
                DeleteFront(t, p);
                break;
            case '>':
                inAddress = false;
                afterAt = false;
                FAddress += Id::Trim(before);
                DeleteFront(t, p);
                break;
            // An "@" before any "<" starts a bare address, and the text before it becomes the
            // local part; an "@" after the closing ">" ends or fails the parse.
            case '@':
                afterAt = true;
                if (!inAddress) {
                    if (angleSeen && !AStrict) {
                        FName = Id::Trim(FName);
                        return;
                    }
                    if (angleSeen) throw EIdEmailParseError("@ Outside address");
                    inAddress = true;
                }
                FAddress.append(t, 0, p);
                DeleteFront(t, p);
                break;
            // A backslash is a stop only in quotes or comments. In a quote the next character is
            // copied literally; in a comment both are dropped. DeleteFront clamps, so a trailing
            // backslash just empties t.
            case '\\':
                if (inQuote) {
                    std::string& dest = inAddress ? FAddress : FName;
                    dest += before;
                    if (p < t.size()) dest += t[p];
                }
                DeleteFront(t, p + 1);
                break;
            default:
                DeleteFront(t, p);
                break;
        }

        // After a bare address's "@", a blank ends the domain; in brackets, only ".", ">" and "("
        // matter.
        if (afterAt)
            p = scan.Next(t, angleSeen ? ".>(" : ".( ");
        else
            p = scan.Next(t, inAddress ? "\"(@>" : "(\"< @\t");
    }
    if (inAddress && !angleSeen) FAddress += Id::Trim(t);
}

std::string TIdEMailAddressItem::Domain() const {
    std::size_t at = FAddress.rfind('@');
    return at == std::string::npos ? std::string() : FAddress.substr(at + 1);
}

void TIdEMailAddressItem::SetDomain(std::string_view AValue) {
    std::size_t at = FAddress.find('@');
    std::string r = at == std::string::npos ? FAddress : FAddress.substr(0, at);
    r += '@';
    r += AValue;
    FAddress = std::move(r);
}

std::string TIdEMailAddressItem::User() const {
    std::size_t at = FAddress.rfind('@');
    return at == std::string::npos ? std::string() : FAddress.substr(0, at);
}

// ---------------------------------------------------------------------------

TIdEMailAddressItem& TIdEMailAddressList::Add() {
    FItems.push_back(std::make_unique<TIdEMailAddressItem>());
    return *FItems.back();
}

void TIdEMailAddressList::CheckIndex(int AIndex) const {
    if (AIndex < 0 || AIndex >= Count())
        throw EIdException("List index out of bounds (" + Id::IntToStr(AIndex) + ")");
}

TIdEMailAddressItem& TIdEMailAddressList::Items(int AIndex) {
    CheckIndex(AIndex);
    return *FItems[static_cast<std::size_t>(AIndex)];
}

const TIdEMailAddressItem& TIdEMailAddressList::Items(int AIndex) const {
    CheckIndex(AIndex);
    return *FItems[static_cast<std::size_t>(AIndex)];
}

void TIdEMailAddressList::Delete(int AIndex) {
    CheckIndex(AIndex);
    FItems.erase(FItems.begin() + AIndex);
}

void TIdEMailAddressList::AddItems(const TIdEMailAddressList& ASource) {
    // Copying into itself reads only the items present at the start; items are held through
    // pointers, so the vector's growth does not move the copied items.
    if (&ASource == this) {
        const std::size_t n = FItems.size();
        for (std::size_t i = 0; i < n; ++i) Add().Assign(*FItems[i]);
        return;
    }
    for (const auto& item : ASource.FItems) Add().Assign(*item);
}

void TIdEMailAddressList::Assign(const TIdEMailAddressList& ASource) {
    if (&ASource == this) return;
    Clear();
    AddItems(ASource);
}

void TIdEMailAddressList::AddParsed(const std::string& AText, bool ADropEmpty, bool AStrict) {
    TIdEMailAddressItem& item = Add();
    if (AStrict)
        item.SetText(AText);  // on failure the item stays, as the reader expects
    else
        item.SetHeaderText(AText);
    if (ADropEmpty) {
        // A display name without a mailbox prints as "Name <>", which is no
        // address either; it is dropped like the bare "<>".
        std::string printed = Id::Trim(item.Text());
        if (printed.empty() || printed == "<>" || item.FormattedAddress() == "<>") FItems.pop_back();
    }
}

void TIdEMailAddressList::ParseList(std::string_view AText) {
    Parse(AText, true);
}

void TIdEMailAddressList::ParseHeaderList(std::string_view AText, bool ADecodeNames) {
    Parse(AText, false);
    if (!ADecodeNames) return;
    // Only names containing "=?" are decoded.
    for (auto& item : FItems)
        if (item->Name().find("=?") != std::string::npos) item->SetName(DecodeHeaderWords(item->Name()));
}

void TIdEMailAddressList::Parse(std::string_view AText, bool AStrict) {
    Clear();
    std::string_view w = AText;
    std::string c;
    TCommentQuoteScan scan;

    if (Id::Trim(w).empty()) return;
    // Inside quotes or comments the scanner narrows these stops, so commas there do not split.
    constexpr std::string_view kTop = ":;(\", \t";
    std::size_t p = FirstOf(kTop, w);
    if (p == 0) {
        AddParsed(Id::TrimLeft(w), false, AStrict);
        return;
    }
    while (p > 0) {
        switch (w[p - 1]) {
            case ' ':
            case '\t':
            case '"':
            case '(':
            case ')':
                // These characters only update the scanner state; they stay in the collected text
                // for the item parser.
                if (w[p - 1] == '"') scan.InQuote = !scan.InQuote;
                if (w[p - 1] == '(') ++scan.Depth;
                if (w[p - 1] == ')') --scan.Depth;
                c.append(w, 0, p);
                DeleteFront(w, p);
                break;
            case ',':
                c.append(w, 0, p - 1);
                DeleteFront(w, p);
                {
                    std::string text = std::move(c);
                    c.clear();
                    AddParsed(text, true, AStrict);
                }
                break;
            // A colon opens a group, and the group name collected so far is discarded.
            case ':':
                DeleteFront(w, p);
                c.clear();
                break;
            case ';':
                c.append(w, 0, p - 1);
                DeleteFront(w, p);
                if (!Id::Trim(c).empty()) {
                    std::string text = Id::TrimLeft(c);
                    c.clear();
                    AddParsed(text, false, AStrict);
                }
                break;
            // An escape is copied together with the character after it, so that an escaped quote
            // or parenthesis does not toggle the scanner.
            case '\\':
                c.append(w, 0, std::min(p + 1, w.size()));
                DeleteFront(w, p + 1);
                break;
            default:
                DeleteFront(w, p);
                break;
        }
        p = scan.Next(w, kTop);
    }
    // The text still collected, plus whatever follows the last stop, forms the final item, which
    // is dropped like a comma-ended one when it prints as nothing.
    if (!Id::Trim(c).empty() || !Id::Trim(w).empty())
        AddParsed(Id::TrimLeft(c + std::string(w)), true, AStrict);
}
