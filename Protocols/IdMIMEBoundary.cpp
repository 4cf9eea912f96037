/*
 * Keeps the boundary stack as two parallel vectors, the boundaries and their parent part indexes
 * as decimal text. Push and pop change both vectors together, so their sizes always match. The
 * static helpers take a boundary out of a Content-Type value and test a line against one boundary;
 * FindDelimiter tests a line against the whole stack from the top down.
 */
#include "Protocols/IdMIMEBoundary.h"

#include "Platform/IdGlobal.h"

void TIdMIMEBoundary::PushBoundary(std::string ABoundary, int AParentPart) {
    FBoundaries.push_back(std::move(ABoundary));
    FParentParts.push_back(Id::IntToStr(AParentPart));
}

void TIdMIMEBoundary::PopBoundary() {
    if (FBoundaries.empty()) return;
    FBoundaries.pop_back();
    FParentParts.pop_back();
}

std::string TIdMIMEBoundary::CurrentBoundary() const {
    return FBoundaries.empty() ? std::string() : FBoundaries.back();
}

int TIdMIMEBoundary::CurrentParentPart() const {
    // A stored text that is not a number also gives -1.
    return FParentParts.empty() ? -1 : int(Id::StrToIntDef(FParentParts.back(), -1));
}

void TIdMIMEBoundary::Clear() {
    FBoundaries.clear();
    FParentParts.clear();
}

std::string TIdMIMEBoundary::FindBoundary(std::string_view AContentType) {
    std::size_t p = Id::TextPos("BOUNDARY", AContentType);
    // p + 8 skips the matched word "BOUNDARY"; a match at the very end of the value leaves nothing
    // to take.
    if (p == std::string_view::npos || p + 8 >= AContentType.size()) return {};
    std::string rest = Id::Trim(AContentType.substr(p + 8));
    if (!rest.empty() && rest[0] == '=') rest = Id::Trim(std::string_view(rest).substr(1));
    if (rest.empty()) return {};
    // For a quoted value the result is the text between the quotes, or everything after the
    // opening quote when no closing quote follows; boundary="a;b" gives a;b.
    if (rest[0] == '"')
        return rest.substr(
            1, rest.find('"', 1) == std::string::npos ? std::string::npos : rest.find('"', 1) - 1);
    return Id::Trim(std::string_view(rest).substr(0, rest.find(';')));
}

bool TIdMIMEBoundary::IsDelimiter(std::string_view ALine, std::string_view ABoundary, bool AClosing) {
    // size is the shortest line that can match: for boundary "xy" it is 4 ("--xy"), or 6 for the
    // closing form "--xy--".
    const std::size_t size = 2 + ABoundary.size() + (AClosing ? 2 : 0);
    if (ABoundary.empty() || ALine.size() < size || ALine.substr(0, 2) != "--" ||
        !Id::TextIsSame(ALine.substr(2, ABoundary.size()), ABoundary))
        return false;
    if (AClosing && ALine.substr(2 + ABoundary.size(), 2) != "--") return false;
    // RFC 2046 lets a delimiter line carry blanks after it (transport padding).
    return ALine.find_first_not_of(" \t", size) == std::string_view::npos;
}

int TIdMIMEBoundary::FindDelimiter(std::string_view ALine, bool& AClosing) const {
    AClosing = false;
    if (ALine.size() < 3 || ALine[0] != '-' || ALine[1] != '-') return -1;
    // k counts down, so the innermost open boundary is tried first. For each entry the part form
    // is tried before the closing form, and "--B--" fails the part form because the "--" after B
    // are not blanks.
    for (std::size_t k = FBoundaries.size(); k-- > 0;) {
        const std::string& b = FBoundaries[k];
        if (IsDelimiter(ALine, b, false)) return int(FBoundaries.size() - 1 - k);
        if (IsDelimiter(ALine, b, true)) {
            AClosing = true;
            return int(FBoundaries.size() - 1 - k);
        }
    }
    return -1;
}
