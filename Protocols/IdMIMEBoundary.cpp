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
    return FParentParts.empty() ? -1 : int(Id::StrToIntDef(FParentParts.back(), -1));
}

void TIdMIMEBoundary::Clear() {
    FBoundaries.clear();
    FParentParts.clear();
}

std::string TIdMIMEBoundary::FindBoundary(std::string_view AContentType) {
    std::size_t p = Id::TextPos("BOUNDARY", AContentType);
    if (p == std::string_view::npos || p + 8 >= AContentType.size()) return {};
    std::string rest = Id::Trim(AContentType.substr(p + 8));
    if (!rest.empty() && rest[0] == '=') rest = Id::Trim(std::string_view(rest).substr(1));
    if (rest.empty()) return {};
    if (rest[0] == '"')
        return rest.substr(
            1, rest.find('"', 1) == std::string::npos ? std::string::npos : rest.find('"', 1) - 1);
    return rest.substr(0, rest.find(';'));
}
