#pragma once
// An ordered list of 8-bit text lines, the runtime library's string list:
// name=value access, text joined with CR LF, lookups case-blind unless
// CaseSensitive is set.
#include <string>
#include <string_view>
#include <vector>

class TStream;

class TStrings {
public:
    TStrings() = default;
    TStrings(std::initializer_list<std::string> AItems) : FItems(AItems) {}

    int Count() const { return static_cast<int>(FItems.size()); }
    bool Empty() const { return FItems.empty(); }
    std::string& operator[](int AIndex) { return FItems.at(static_cast<std::size_t>(AIndex)); }
    const std::string& operator[](int AIndex) const { return FItems.at(static_cast<std::size_t>(AIndex)); }

    int Add(std::string AValue);
    void Insert(int AIndex, std::string AValue);
    void Delete(int AIndex);
    void Clear() { FItems.clear(); }
    void AddStrings(const TStrings& AOther);
    void Assign(const TStrings& AOther) { FItems = AOther.FItems; }

    // Index of the first equal line, or -1.
    int IndexOf(std::string_view AValue) const;
    // Index of the first line whose name (text before NameValueSeparator) equals AName, or -1.
    int IndexOfName(std::string_view AName) const;

    std::string Names(int AIndex) const;
    std::string ValueFromIndex(int AIndex) const;
    std::string Values(std::string_view AName) const;
    // Sets name=value; an empty value removes the line.
    void SetValues(std::string_view AName, std::string_view AValue);

    // Every line followed by CR LF.
    std::string Text() const;
    // Splits at CR LF, LF or a lone CR; a trailing line end adds no empty line.
    void SetText(std::string_view AText);

    void LoadFromStream(TStream& AStream);
    void SaveToStream(TStream& AStream) const;
    void LoadFromFile(const std::string& AFileName);
    void SaveToFile(const std::string& AFileName) const;

    std::vector<std::string>& Items() { return FItems; }
    const std::vector<std::string>& Items() const { return FItems; }
    auto begin() { return FItems.begin(); }
    auto end() { return FItems.end(); }
    auto begin() const { return FItems.begin(); }
    auto end() const { return FItems.end(); }

    bool CaseSensitive = false;
    char NameValueSeparator = '=';

    bool operator==(const TStrings& AOther) const { return FItems == AOther.FItems; }

private:
    bool Same(std::string_view a, std::string_view b) const;
    std::vector<std::string> FItems;
};

using TStringList = TStrings;
