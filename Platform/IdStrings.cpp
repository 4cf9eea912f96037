#include "Platform/IdStrings.h"

#include "Platform/IdGlobal.h"
#include "Platform/IdStream.h"

int TStrings::Add(std::string AValue) {
    FItems.push_back(std::move(AValue));
    return Count() - 1;
}

void TStrings::Insert(int AIndex, std::string AValue) {
    if (AIndex < 0 || AIndex > Count()) throw EIdException("List index out of bounds (" + Id::IntToStr(AIndex) + ")");
    FItems.insert(FItems.begin() + AIndex, std::move(AValue));
}

void TStrings::Delete(int AIndex) {
    if (AIndex < 0 || AIndex >= Count()) throw EIdException("List index out of bounds (" + Id::IntToStr(AIndex) + ")");
    FItems.erase(FItems.begin() + AIndex);
}

void TStrings::AddStrings(const TStrings& AOther) {
    FItems.insert(FItems.end(), AOther.FItems.begin(), AOther.FItems.end());
}

bool TStrings::Same(std::string_view a, std::string_view b) const {
    return CaseSensitive ? a == b : Id::TextIsSame(a, b);
}

int TStrings::IndexOf(std::string_view AValue) const {
    for (int i = 0; i < Count(); ++i)
        if (Same(FItems[std::size_t(i)], AValue)) return i;
    return -1;
}

std::string TStrings::Names(int AIndex) const {
    const std::string& s = (*this)[AIndex];
    auto p = s.find(NameValueSeparator);
    return p == std::string::npos ? std::string() : s.substr(0, p);
}

std::string TStrings::ValueFromIndex(int AIndex) const {
    const std::string& s = (*this)[AIndex];
    auto p = s.find(NameValueSeparator);
    return p == std::string::npos ? std::string() : s.substr(p + 1);
}

int TStrings::IndexOfName(std::string_view AName) const {
    for (int i = 0; i < Count(); ++i) {
        const std::string& s = FItems[std::size_t(i)];
        auto p = s.find(NameValueSeparator);
        if (p != std::string::npos && Same(std::string_view(s).substr(0, p), AName)) return i;
    }
    return -1;
}

std::string TStrings::Values(std::string_view AName) const {
    int i = IndexOfName(AName);
    return i < 0 ? std::string() : ValueFromIndex(i);
}

void TStrings::SetValues(std::string_view AName, std::string_view AValue) {
    int i = IndexOfName(AName);
    std::string line = std::string(AName) + NameValueSeparator + std::string(AValue);
    if (AValue.empty()) {
        if (i >= 0) Delete(i);
    } else if (i >= 0) {
        FItems[std::size_t(i)] = std::move(line);
    } else {
        Add(std::move(line));
    }
}

std::string TStrings::Text() const {
    std::size_t n = 0;
    for (const auto& s : FItems) n += s.size() + 2;
    std::string r;
    r.reserve(n);
    for (const auto& s : FItems) {
        r += s;
        r += "\r\n";
    }
    return r;
}

void TStrings::SetText(std::string_view AText) {
    FItems.clear();
    std::size_t i = 0;
    while (i < AText.size()) {
        std::size_t j = i;
        while (j < AText.size() && AText[j] != '\r' && AText[j] != '\n') ++j;
        FItems.emplace_back(AText.substr(i, j - i));
        if (j < AText.size() && AText[j] == '\r') ++j;
        if (j < AText.size() && AText[j] == '\n') ++j;
        i = j;
    }
}

void TStrings::LoadFromStream(TStream& AStream) {
    int64_t n = AStream.Size() - AStream.Position();
    std::string buf(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (!buf.empty()) AStream.ReadBuffer(buf.data(), buf.size());
    SetText(buf);
}

void TStrings::SaveToStream(TStream& AStream) const { AStream.WriteString(Text()); }

void TStrings::LoadFromFile(const std::string& AFileName) {
    TFileStream f(AFileName, fmOpenRead | fmShareDenyWrite);
    LoadFromStream(f);
}

void TStrings::SaveToFile(const std::string& AFileName) const {
    TFileStream f(AFileName, fmCreate);
    SaveToStream(f);
}
